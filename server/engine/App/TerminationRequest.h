#pragma once

#include <condition_variable>
#include <mutex>

#include "Util/WakeUpEvent.h"

// The one request to end the run in order, with the exit status it ends with: made
// by the console's exit (or the end of its input), a termination signal or a
// script's os.exit. The first request wins; later ones change nothing. The main
// thread waits for it and then stops the server; the console's read of its input
// watches descriptor() so that it ends on a request too.
//
// Any thread may request, including the event-loop thread: a request only records
// and wakes, it never waits and never stops anything itself.
class TerminationRequest
{
public:
    TerminationRequest() = default;
    TerminationRequest(const TerminationRequest&) = delete;
    TerminationRequest& operator=(const TerminationRequest&) = delete;

    // Records the request with `status` when none was made yet; true when this call
    // made it. Never throws.
    bool request(int status) noexcept;
    bool requested() const;
    // The status of the request; 0 while none was made.
    int status() const;
    // Blocks until a request is made and returns its status.
    int wait();
    // Readable from the first request on (for poll; never drained); -1 when no
    // descriptor was left to make it, and then the poll must rely on its own ends.
    int descriptor() const { return _event.descriptor(); }

private:
    mutable std::mutex _mutex;
    std::condition_variable _made;
    bool _requested = false;  // guarded by _mutex
    int _status = 0;          // guarded by _mutex
    WakeUpEvent _event;
};
