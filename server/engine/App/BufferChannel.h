#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Poco/Channel.h>
#include <Poco/Message.h>
#include <Poco/Timestamp.h>

#include "Util/AdaptiveMutex.h"

// The in-memory log: the most recent formatted lines, shown by the web manager. Every
// thread logs into it; getMessages may be called from any thread. Bounded: before each
// append a list of more than 1000 messages is cut to its newest 1000.
//
// Loggers take no lock that others hold: each message takes the next place of a ring
// of kKeep + 1 (one atomic addition) and locks only that place, whose texts it copies
// into the place's own storage.
class BufferChannel : public Poco::Channel
{
public:
    static const std::size_t kKeep = 1000;

    BufferChannel();

    // Keeps a copy of the message (its text is the formatted line): its source, text,
    // priority, time, thread, thread and process ids and source place; not its
    // parameters.
    void log(const Poco::Message& message) override;

    // A copy of the kept messages, oldest first (without those still being copied in).
    std::vector<Poco::Message> getMessages() const;

protected:
    ~BufferChannel() override;

private:
    static const std::size_t kPlaces = kKeep + 1;

    // Places of neighbouring positions are filled by different threads at once: each
    // has cache lines of its own, and keeps short texts in them.
    struct alignas(64) Place
    {
        static constexpr std::size_t kInline = 200;

        mutable AdaptiveMutex mutex;
        // guarded by mutex
        std::uint64_t stored = 0;  // the position held, plus one; 0: none yet
        Poco::Message::Priority priority = Poco::Message::PRIO_INFORMATION;
        Poco::Timestamp::TimeVal time = 0;
        long tid = 0;
        long pid = 0;
        const char* file = nullptr;
        int line = 0;
        std::uint32_t sourceLength = 0;
        std::uint32_t textLength = 0;
        std::uint32_t threadLength = 0;
        // source, text and thread name one after the other: inline when they fit,
        // else in longTexts
        char texts[kInline];
        std::string longTexts;
    };

    std::unique_ptr<Place[]> _ring;
    std::atomic<std::uint64_t> _next{0};  // the next position to hand out
};
