#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <Poco/Channel.h>
#include <Poco/Message.h>

#include "Util/AdaptiveMutex.h"

// The in-memory log: the most recent formatted lines, shown by the web manager. Every
// thread logs into it; getMessages may be called from any thread. Bounded: before each
// append a list of more than 1000 messages is cut to its newest 1000.
//
// Loggers take no lock that others hold: each message takes the next place of a ring
// of kKeep + 1 (one atomic addition) and locks only that place.
class BufferChannel : public Poco::Channel
{
public:
    static const std::size_t kKeep = 1000;

    BufferChannel();

    // Keeps a copy of the message (its text is the formatted line): its source, text,
    // priority, time, thread and process, not its parameters. Once the ring is full,
    // the copy reuses the storage of the message it replaces.
    void log(const Poco::Message& message) override;

    // A copy of the kept messages, oldest first (without those still being copied in).
    std::vector<Poco::Message> getMessages() const;

protected:
    ~BufferChannel() override;

private:
    static const std::size_t kPlaces = kKeep + 1;

    // Places of neighbouring positions are filled by different threads at once:
    // each has cache lines of its own.
    struct alignas(64) Place
    {
        AdaptiveMutex mutex;
        // guarded by mutex
        std::uint64_t stored = 0;  // the position held, plus one; 0: none yet
        std::unique_ptr<Poco::Message> message;
    };

    std::unique_ptr<Place[]> _ring;
    std::atomic<std::uint64_t> _next{0};  // the next position to hand out
};
