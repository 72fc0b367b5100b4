#include "App/LogFanOut.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

namespace
{

// Logs to one output and keeps the first failure for the caller to throw.
void deliver(Poco::Channel& channel, const Poco::Message& message, std::exception_ptr& failure)
{
    try
    {
        channel.log(message);
    }
    catch (...)
    {
        if (!failure)
            failure = std::current_exception();
    }
}

void removeFrom(std::vector<Poco::AutoPtr<Poco::Channel>>& channels, Poco::Channel* channel)
{
    channels.erase(std::remove_if(channels.begin(), channels.end(),
                                  [channel](const Poco::AutoPtr<Poco::Channel>& entry) { return entry.get() == channel; }),
                   channels.end());
}

} // namespace

LogFanOut::LogFanOut(Poco::AutoPtr<Poco::Formatter> formatter) : _formatter(std::move(formatter)) {}

LogFanOut::~LogFanOut() = default;

void LogFanOut::addFormattedChannel(Poco::AutoPtr<Poco::Channel> channel)
{
    if (channel.isNull())
        return;
    std::unique_lock<std::shared_mutex> lock(_mutex);
    _formatted.push_back(std::move(channel));
}

void LogFanOut::addChannel(Poco::AutoPtr<Poco::Channel> channel)
{
    if (channel.isNull())
        return;
    std::unique_lock<std::shared_mutex> lock(_mutex);
    _raw.push_back(std::move(channel));
}

void LogFanOut::removeChannel(Poco::Channel* channel)
{
    // Released after the lock: the last reference may close a file.
    std::vector<Poco::AutoPtr<Poco::Channel>> formatted;
    std::vector<Poco::AutoPtr<Poco::Channel>> raw;
    {
        std::unique_lock<std::shared_mutex> lock(_mutex);
        formatted = _formatted;
        raw = _raw;
        removeFrom(_formatted, channel);
        removeFrom(_raw, channel);
    }
}

int LogFanOut::count() const
{
    std::shared_lock<std::shared_mutex> lock(_mutex);
    return static_cast<int>(_formatted.size() + _raw.size());
}

void LogFanOut::log(const Poco::Message& message)
{
    std::exception_ptr failure;
    {
        // Shared: every logging thread is inside at once; only adding and removing
        // outputs waits for them.
        std::shared_lock<std::shared_mutex> lock(_mutex);
        if (!_formatted.empty())
        {
            if (_formatter.isNull())
            {
                for (Poco::AutoPtr<Poco::Channel>& channel : _formatted)
                    deliver(*channel, message, failure);
            }
            else
            {
                std::string text;
                _formatter->format(message, text);
                const Poco::Message line(message, text);
                for (Poco::AutoPtr<Poco::Channel>& channel : _formatted)
                    deliver(*channel, line, failure);
            }
        }
        for (Poco::AutoPtr<Poco::Channel>& channel : _raw)
            deliver(*channel, message, failure);
    }
    if (failure)
        std::rethrow_exception(failure);
}

void LogFanOut::open()
{
    std::shared_lock<std::shared_mutex> lock(_mutex);
    for (Poco::AutoPtr<Poco::Channel>& channel : _formatted)
        channel->open();
    for (Poco::AutoPtr<Poco::Channel>& channel : _raw)
        channel->open();
}

void LogFanOut::close()
{
    std::shared_lock<std::shared_mutex> lock(_mutex);
    for (Poco::AutoPtr<Poco::Channel>& channel : _formatted)
        channel->close();
    for (Poco::AutoPtr<Poco::Channel>& channel : _raw)
        channel->close();
}
