#include "Remotes/ScannerWorker.h"

#include <Poco/AutoPtr.h>
#include <Poco/Logger.h>
#include <Poco/NotificationQueue.h>

#include "Remotes/Scanner.h"
#include "Util/ExceptionText.h"

ScannerWorker::ScannerWorker(Scanner& scanner, Poco::NotificationQueue& queue)
    : _logger(Poco::Logger::get("Scanner")), _scanner(scanner), _queue(queue)
{
}

void ScannerWorker::run()
{
    for (;;) {
        Poco::AutoPtr<Poco::Notification> notification(_queue.waitDequeueNotification());
        if (notification.isNull() || dynamic_cast<ScannerStop*>(notification.get()))
            return;
        auto* event = dynamic_cast<ScannerEvent*>(notification.get());
        if (!event)
            continue;
        // One failing reload (the agent's stop, a watcher that cannot be rebuilt) must
        // not end the loop: every later change would be queued and never handled.
        try {
            _scanner.reload(event->folder);
        } catch (...) {
            _logger.error(currentExceptionText());
        }
    }
}
