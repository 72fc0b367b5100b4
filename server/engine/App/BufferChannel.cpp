#include "App/BufferChannel.h"

#include <mutex>

namespace
{

// A place keeps heap storage this long for the next message.
const std::size_t kKeptCapacity = 1024;

} // namespace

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
    const std::string& source = message.getSource();
    const std::string& text = message.getText();
    const std::string& thread = message.getThread();
    const std::size_t length = source.size() + text.size() + thread.size();
    char* to = place.texts;
    if (length > Place::kInline)
    {
        place.longTexts.resize(length);
        to = &place.longTexts[0];
    }
    else if (place.longTexts.capacity() > kKeptCapacity)
    {
        std::string().swap(place.longTexts);
    }
    to += source.copy(to, source.size());
    to += text.copy(to, text.size());
    thread.copy(to, thread.size());
    place.sourceLength = static_cast<std::uint32_t>(source.size());
    place.textLength = static_cast<std::uint32_t>(text.size());
    place.threadLength = static_cast<std::uint32_t>(thread.size());
    place.priority = message.getPriority();
    place.time = message.getTime().epochMicroseconds();
    place.tid = message.getTid();
    place.pid = message.getPid();
    place.file = message.getSourceFile();
    place.line = message.getSourceLine();
    place.stored = position + 1;
}

std::vector<Poco::Message> BufferChannel::getMessages() const
{
    const std::uint64_t end = _next.load();
    const std::uint64_t begin = end > kPlaces ? end - kPlaces : 0;
    std::vector<Poco::Message> messages;
    messages.reserve(static_cast<std::size_t>(end - begin));
    // Copies of one message: making each anew would ask the system for the process id.
    const Poco::Message blank(std::string(), std::string(), Poco::Message::PRIO_INFORMATION);
    for (std::uint64_t position = begin; position < end; ++position)
    {
        const Place& place = _ring[position % kPlaces];
        std::lock_guard<AdaptiveMutex> lock(place.mutex);
        if (place.stored != position + 1)
            continue;
        const std::size_t length = place.sourceLength + place.textLength + place.threadLength;
        const char* from = length > Place::kInline ? place.longTexts.data() : place.texts;
        messages.push_back(blank);
        Poco::Message& message = messages.back();
        message.setSource(std::string(from, place.sourceLength));
        message.setText(std::string(from + place.sourceLength, place.textLength));
        message.setThread(std::string(from + place.sourceLength + place.textLength, place.threadLength));
        message.setPriority(place.priority);
        message.setTime(Poco::Timestamp(place.time));
        message.setTid(place.tid);
        message.setPid(place.pid);
        message.setSourceFile(place.file);
        message.setSourceLine(place.line);
    }
    return messages;
}
