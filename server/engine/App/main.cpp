#include <cstdio>
#include <cstdlib>

#include "App/MainApplication.h"
#include "Interface/HTTP/HTTPWorkers.h"
#include "Libs/Process.h"
#include "Server/EventLoop.h"

int main(int argc, char** argv)
{
    // Before any thread starts: a peer or child that goes away must end a write, not the server.
    ignoreBrokenPipes();
    MainApplication application;
    const int status = application.run(argc, argv);
    // A script the event loop gave up on, or an HTTP request a stop gave up on, may still
    // run and come back at any time: the process ends here rather than destroy what
    // that thread can still reach.
    if (EventLoop::abandonedThreads() > 0 || HTTPWorkers::lateWorkers() > 0)
    {
        application.engine().finishLog();
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
