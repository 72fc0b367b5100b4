#include "App/MainApplication.h"
#include "App/TerminationSignals.h"
#include "Libs/Process.h"
#include "Util/Graveyard.h"
#include "Util/LargeBlocks.h"

int main(int argc, char** argv)
{
    // Before any thread starts: a peer or child that goes away must end a write, not the server.
    ignoreBrokenPipes();
    // What large frames took goes back to the system once freed.
    mapLargeBlocksAlone();
    // Before any thread starts too, so that every thread inherits the block: the
    // termination signals are taken by one thread of their own.
    TerminationSignals::block(argc, argv);
    MainApplication application;
    const int status = application.launch(argc, argv);
    // A thread given up on (a script of the event loop or of a pre-load, an HTTP request
    // a stop gave up on) may still run and come back at any time: the process ends here
    // rather than destroy what that thread can still reach.
    if (Graveyard::abandoned() > 0)
    {
        application.engine().finishLog();
        Graveyard::endProcess(status);
    }
    return status;
}
