#pragma once

#include <Poco/Runnable.h>
#include <Poco/Thread.h>

// SIGINT and SIGTERM of an interactive run: while an object lives, either one asks
// the console to end, so that the run goes on to the orderly stop that the console's
// own exit takes, instead of ending the process on the spot. When the object goes,
// the default actions come back: a second signal during the stop ends the process
// at once. One object at a time, made and used on the main thread.
class TerminationSignals
{
public:
    // Installs the handlers. Throws Poco::SystemException when it cannot.
    TerminationSignals();
    ~TerminationSignals();

    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // Runs `console` on `thread` and waits for it to end. A signal meanwhile, or one
    // that came since the object was made, makes the console's waiting read of
    // standard input fail, as at the end of its input:
    // the signal is sent to the console's thread again every 100 ms until it ends (a
    // command that is running finishes first). True when a signal came.
    bool runConsole(Poco::Thread& thread, Poco::Runnable& console);
};
