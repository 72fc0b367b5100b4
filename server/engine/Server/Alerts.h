#pragma once

#include <string>

namespace Poco { class Logger; }

// User-facing alerts: the logger "Alerts", which the web manager and the
// console show. Each helper logs only when the logger admits the priority and
// has a channel. Any thread.
Poco::Logger& alertsLogger();
void alertInformation(const std::string& text);
void alertWarning(const std::string& text);
void alertError(const std::string& text);
