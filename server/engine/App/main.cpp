#include "App/MainApplication.h"
#include "Libs/Process.h"

int main(int argc, char** argv)
{
    // Before any thread starts: a peer or child that goes away must end a write, not the server.
    ignoreBrokenPipes();
    MainApplication application;
    return application.run(argc, argv);
}
