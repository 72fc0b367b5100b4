#pragma once

#include <string>

#include <Poco/Notification.h>
#include <Poco/Runnable.h>

namespace Poco {
class Logger;
class NotificationQueue;
}
class Scanner;

// A folder of a loaded remote whose files changed: to be loaded again.
class ScannerEvent : public Poco::Notification
{
public:
    explicit ScannerEvent(const std::string& changedFolder) : folder(changedFolder) {}

    const std::string folder;  // folder path text, ending in "/"
};

// Ends the scanner's worker loop once everything queued before it is handled.
class ScannerStop : public Poco::Notification
{
};

// Body of the scanner's worker thread: takes the scanner's queue in order and reloads
// each changed folder. A failing reload is logged and the loop goes on. Runs on the
// worker thread only.
class ScannerWorker : public Poco::Runnable
{
public:
    ScannerWorker(Scanner& scanner, Poco::NotificationQueue& queue);
    ScannerWorker(const ScannerWorker&) = delete;
    ScannerWorker& operator=(const ScannerWorker&) = delete;

    // Returns on a ScannerStop or when the queue is woken without a notification.
    void run() override;

private:
    Poco::Logger& _logger;
    Scanner& _scanner;
    Poco::NotificationQueue& _queue;
};
