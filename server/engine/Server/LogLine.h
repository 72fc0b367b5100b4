#pragma once

#include <string>

#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/Timestamp.h>

// Whether a message of `priority` on `logger` reaches a channel. The request path
// builds its log texts only when this holds: formatting a text that is not logged
// costs as much as the request itself.
inline bool logs(const Poco::Logger& logger, int priority)
{
    return logger.is(priority) && !logger.getChannel().isNull();
}

// Logs `text` as Logger::log(text, priority) does. The message is copied from one
// made once per thread: a message made from scratch asks the system for the process
// id, one system call per line on the request path.
inline void logLine(Poco::Logger& logger, Poco::Message::Priority priority, const std::string& text)
{
    thread_local const Poco::Message prototype;
    Poco::Message message(prototype, text);
    message.setSource(logger.name());
    message.setPriority(priority);
    message.setTime(Poco::Timestamp());
    logger.log(message);
}
