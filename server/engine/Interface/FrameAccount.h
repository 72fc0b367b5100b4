#pragma once

#include <cstddef>

// The account that the bytes of one connection's unfinished frame are charged to while
// its carrier buffers them: its address's among all unauthenticated connections before
// authentication, its device's rule after. A carrier says what it will keep before it
// keeps it (charge), how much of the frame has arrived (arrived), and tells every frame
// it completes (completed), on every road:
// whole frames, a failing handler, a dropped stream. Called only by the thread that reads
// the connection; the host makes it (InterfaceHost::frameAccount).
class FrameAccount
{
public:
    enum class Verdict
    {
        Read,   // charged: read on
        Hold,   // charged, but read no more until resumed (Interface::resumeReading, or
                // the end of a waitForRoom): its frame waits its turn
        Close,  // not charged: the connection gives way (or was given way), end it
    };

    virtual ~FrameAccount() = default;

    // The connection keeps `bytes` of an unfinished frame from now on (0: none). Called
    // before the bytes are kept, whenever their number changes or after a completed
    // frame while some are kept; a carrier that ends the connection calls it with 0.
    virtual Verdict charge(std::size_t bytes) = 0;

    // `bytes` of the connection's unfinished frame have arrived so far (its progress,
    // apart from what it keeps): told after each read that adds to an unfinished frame.
    // A connection that keeps sending a frame is not silent.
    virtual void arrived(std::size_t bytes) = 0;

    // The connection completed a frame (before the charge of what it keeps after it).
    virtual void completed() = 0;
};
