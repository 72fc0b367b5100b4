#include "App/BufferChannel.h"

BufferChannel::BufferChannel() = default;

BufferChannel::~BufferChannel() = default;

void BufferChannel::log(const Poco::Message& message)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    while (_messages.size() > kKeep)
        _messages.pop_front();
    _messages.push_back(message);
}

std::vector<Poco::Message> BufferChannel::getMessages() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return std::vector<Poco::Message>(_messages.begin(), _messages.end());
}
