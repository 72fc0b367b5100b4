#include "Server/Alerts.h"

#include <Poco/Logger.h>
#include <Poco/Message.h>

namespace {

void alert(const std::string& text, Poco::Message::Priority priority)
{
    Poco::Logger& logger = alertsLogger();
    if (logger.is(priority) && logger.getChannel())
        logger.log(Poco::Message(logger.name(), text, priority));
}

} // namespace

Poco::Logger& alertsLogger()
{
    return Poco::Logger::get("Alerts");
}

void alertInformation(const std::string& text)
{
    alert(text, Poco::Message::PRIO_INFORMATION);
}

void alertWarning(const std::string& text)
{
    alert(text, Poco::Message::PRIO_WARNING);
}

void alertError(const std::string& text)
{
    alert(text, Poco::Message::PRIO_ERROR);
}
