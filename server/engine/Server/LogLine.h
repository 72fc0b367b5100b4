#pragma once

#include <string>

#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/Timestamp.h>

// Whether a message of `priority` on `logger` is to be logged. The request path
// builds its log texts only when this holds: formatting a text that is not logged
// costs as much as the request itself. Only the level is read: asking for the channel
// would change its reference count, which every thread shares. With logging off the
// Engine sets every level to none.
inline bool logs(const Poco::Logger& logger, int priority)
{
    return logger.is(priority);
}

// Logs `text` as Logger::log(text, priority) does. The message is one kept per thread
// and refilled: a message made from scratch asks the system for the process id (one
// system call per line on the request path) and allocates its texts anew.
inline void logLine(Poco::Logger& logger, Poco::Message::Priority priority, const std::string& text)
{
    thread_local Poco::Message kept;
    thread_local bool busy = false;
    if (busy)
    {
        // A channel logs from inside its log on this thread.
        logger.log(Poco::Message(logger.name(), text, priority));
        return;
    }
    busy = true;
    kept.setSource(logger.name());
    kept.setText(text);
    kept.setPriority(priority);
    kept.setTime(Poco::Timestamp());
    try
    {
        logger.log(kept);
    }
    catch (...)
    {
        busy = false;
        throw;
    }
    busy = false;
}
