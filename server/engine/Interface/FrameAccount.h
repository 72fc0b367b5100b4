#pragma once

#include <cstddef>

// The account that the bytes of one connection's unfinished frame are charged to while
// its carrier buffers them: its device's, once the connection has authenticated, and its
// address's among all unauthenticated ones before. A stream carrier asks it before each
// read and charges the bytes it keeps before it keeps them. Called only by the thread
// that reads the connection; the host makes it (InterfaceHost::frameAccount).
class FrameAccount
{
public:
    enum class Verdict
    {
        Read,   // charged: read on
        Hold,   // charged, but the device is past its bound: read no more until resumed
        Close,  // not charged: the connection gives way (or was given way), end it
    };

    virtual ~FrameAccount() = default;

    // Whether the connection may read now; false holds it back (it is resumed through
    // Interface::resumeReading, or a waitForRoom ends) because its device is past its
    // bound and its own frame is not the one that may finish.
    virtual bool mayRead() = 0;

    // The connection keeps `bytes` of an unfinished frame from now on (0: none), and
    // `framed` says whether it completed a frame since the last call. Called before the
    // bytes are kept, whenever their number changes or a frame completed while some were
    // kept; a carrier that ends the connection calls it with 0.
    virtual Verdict keep(std::size_t bytes, bool framed) = 0;
};
