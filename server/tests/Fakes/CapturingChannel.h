#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

// A log channel that keeps every message, for tests that check what was logged.
class CapturingChannel : public Poco::Channel
{
public:
    void log(const Poco::Message& message) override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _messages.push_back(message);
    }

    std::vector<Poco::Message> messages() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _messages;
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _messages.clear();
    }

    // The texts of the messages of one priority (any priority for 0).
    std::vector<std::string> texts(int priority = 0) const
    {
        std::vector<std::string> result;
        for (const Poco::Message& message : messages())
            if (priority == 0 || message.getPriority() == priority)
                result.push_back(message.getText());
        return result;
    }

private:
    mutable std::mutex _mutex;
    std::vector<Poco::Message> _messages;
};

// Routes one logger to a capturing channel at trace level while it lives, and puts
// the logger's channel and level back afterwards.
class LogCapture
{
public:
    explicit LogCapture(const std::string& loggerName)
        : _logger(Poco::Logger::get(loggerName)),
          _oldChannel(_logger.getChannel()),
          _oldLevel(_logger.getLevel()),
          _channel(new CapturingChannel)
    {
        _logger.setChannel(_channel);
        _logger.setLevel(Poco::Message::PRIO_TRACE);
    }
    ~LogCapture()
    {
        _logger.setChannel(_oldChannel);
        _logger.setLevel(_oldLevel);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    CapturingChannel& channel() { return *_channel; }

private:
    Poco::Logger& _logger;
    Poco::AutoPtr<Poco::Channel> _oldChannel;
    int _oldLevel;
    Poco::AutoPtr<CapturingChannel> _channel;
};
