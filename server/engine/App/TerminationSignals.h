#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "Util/FileDescriptor.h"
#include "Util/WakeUpEvent.h"

class TerminationRequest;

// The termination signals of the process, taken in one place. main blocks them
// before any thread starts, so every thread inherits the block and no I/O of any
// thread is cut short by one; a thread of this object's own reads them from a
// signalfd and never sends a signal to another thread.
//
// Until arm, and once a termination has been requested (by a signal, the console or a
// script), a signal ends the process at once, as its default action does: a Ctrl-C
// while the remotes load, or a second one while the server stops. While armed, the
// first one requests the orderly stop with status 0.
//
// Made, armed and destroyed on the main thread.
class TerminationSignals
{
public:
    // Blocks SIGINT and SIGTERM in the calling thread; for a daemon run ("--daemon"
    // among the arguments, as the framework decides) SIGQUIT too, and SIGINT is left
    // to a debugger when POCO_ENABLE_DEBUGGER is set. main only, before any thread.
    static void block(int argc, char** argv);

    // Starts the signal thread. Never throws: when the signalfd or the thread cannot
    // be made, the signals are unblocked in the calling thread and keep their default
    // actions (arm then does nothing). `beforeEnd`, when given, runs on the signal
    // thread right before a signal ends the process at once (it removes what must not
    // outlive the process, such as the pid file); it must not throw. Call after a
    // daemon's fork.
    explicit TerminationSignals(TerminationRequest& request, std::function<void()> beforeEnd = {});
    // Stops and joins the thread, then unblocks the signals in the calling thread:
    // from then on a signal ends the process at once.
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // From now on the first signal requests the orderly stop with status 0.
    void arm() { _armed = true; }

private:
    void run();

    TerminationRequest& _request;
    const std::function<void()> _beforeEnd;
    FileDescriptor _signals;  // the signalfd
    WakeUpEvent _stop;
    std::atomic<bool> _armed{false};
    std::thread _thread;
};
