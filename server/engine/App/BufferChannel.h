#pragma once

#include <deque>
#include <vector>

#include <Poco/Channel.h>
#include <Poco/Message.h>
#include <Poco/Mutex.h>

// The in-memory log: the most recent formatted lines, shown by the web manager. Every
// thread logs into it; getMessages may be called from any thread. Bounded: before each
// append a list of more than 1000 messages is cut to its newest 1000.
class BufferChannel : public Poco::Channel
{
public:
    static const std::size_t kKeep = 1000;

    BufferChannel();

    // Keeps a copy of the message (its text is the formatted line).
    void log(const Poco::Message& message) override;

    // A copy of the kept messages, oldest first.
    std::vector<Poco::Message> getMessages() const;

protected:
    ~BufferChannel() override;

private:
    mutable Poco::Mutex _mutex;
    std::deque<Poco::Message> _messages;  // guarded by _mutex
};
