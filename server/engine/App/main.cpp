#include "App/MainApplication.h"

int main(int argc, char** argv)
{
    MainApplication application;
    return application.run(argc, argv);
}
