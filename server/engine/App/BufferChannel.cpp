#include "App/BufferChannel.h"

#include <mutex>

#include "App/LogFanOut.h"

BufferChannel::BufferChannel() : _ring(new Place[kPlaces]) {}

BufferChannel::~BufferChannel() = default;

void BufferChannel::log(const Poco::Message& message)
{
    const std::uint64_t position = _next.fetch_add(1);
    Place& place = _ring[position % kPlaces];
    std::lock_guard<AdaptiveMutex> lock(place.mutex);
    // A logger that took the place one round later may have come first: the newer stays.
    if (place.stored > position)
        return;
    if (!place.message)
        place.message.reset(new Poco::Message(message.getSource(), message.getText(), message.getPriority()));
    copyLogMessage(message, *place.message);
    place.stored = position + 1;
}

std::vector<Poco::Message> BufferChannel::getMessages() const
{
    const std::uint64_t end = _next.load();
    const std::uint64_t begin = end > kPlaces ? end - kPlaces : 0;
    std::vector<Poco::Message> messages;
    messages.reserve(static_cast<std::size_t>(end - begin));
    for (std::uint64_t position = begin; position < end; ++position)
    {
        Place& place = _ring[position % kPlaces];
        std::lock_guard<AdaptiveMutex> lock(place.mutex);
        if (place.stored == position + 1)
            messages.push_back(*place.message);
    }
    return messages;
}
