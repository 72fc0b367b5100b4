#include "App/BufferChannel.h"

#include <utility>

BufferChannel::BufferChannel() = default;

BufferChannel::~BufferChannel() = default;

void BufferChannel::log(const Poco::Message& message)
{
    // Cutting to kKeep before each append keeps kKeep + 1 at most.
    const std::size_t capacity = kKeep + 1;
    Poco::Message copy(message);
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_messages.size() < capacity)
        {
            if (_messages.capacity() < capacity)
                _messages.reserve(capacity);
            _messages.push_back(std::move(copy));
            return;
        }
        // Full: the newest takes the oldest's place, which leaves here in `copy`.
        _messages[_first].swap(copy);
        _first = (_first + 1) % capacity;
    }
}

std::vector<Poco::Message> BufferChannel::getMessages() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    std::vector<Poco::Message> messages;
    messages.reserve(_messages.size());
    for (std::size_t i = 0; i < _messages.size(); ++i)
        messages.push_back(_messages[(_first + i) % _messages.size()]);
    return messages;
}
