#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include <Poco/Channel.h>
#include <Poco/Message.h>

// The in-memory log: the most recent formatted lines, shown by the web manager. Every
// thread logs into it; getMessages may be called from any thread. Bounded: before each
// append a list of more than 1000 messages is cut to its newest 1000.
class BufferChannel : public Poco::Channel
{
public:
    static const std::size_t kKeep = 1000;

    BufferChannel();

    // Keeps a copy of the message (its text is the formatted line). The copy is made,
    // and the message it replaces let go of, outside the lock.
    void log(const Poco::Message& message) override;

    // A copy of the kept messages, oldest first.
    std::vector<Poco::Message> getMessages() const;

protected:
    ~BufferChannel() override;

private:
    mutable std::mutex _mutex;
    // guarded by _mutex: a ring of at most kKeep + 1 messages, the oldest at _first
    std::vector<Poco::Message> _messages;
    std::size_t _first = 0;
};
