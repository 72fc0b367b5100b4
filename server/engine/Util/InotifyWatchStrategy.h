#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <vector>

#include <Poco/File.h>

#include "Util/DirectoryWatchStrategy.h"
#include "Util/WakeUpEvent.h"

namespace Poco { class Exception; }

class DirectoryWatcher2;

// The Linux watch strategy: one inotify instance with one watch per folder, and an
// event descriptor that wakes the loop when it is asked to stop. The watches are
// registered by the constructor, so nothing that happens after it returns is missed.
class InotifyWatchStrategy : public DirectoryWatchStrategy
{
public:
    // Throws Poco::IOException "cannot initialize inotify" (the system error number as
    // its code) when the instance cannot be made. A folder that cannot be watched is
    // kept and reported on the watcher's error event when the loop starts.
    explicit InotifyWatchStrategy(DirectoryWatcher2& owner);
    // Closes the descriptors; the loop must have ended.
    ~InotifyWatchStrategy() override;
    InotifyWatchStrategy(const InotifyWatchStrategy&) = delete;
    InotifyWatchStrategy& operator=(const InotifyWatchStrategy&) = delete;

    void run() override;
    void stop() override;
    bool supportsMoveEvents() const override { return true; }

    // The inotify mask for a watcher's event mask (all five kinds give 0x3C2).
    static unsigned inotifyMask(int eventMask);

private:
    void addWatches();
    // Walks the records of one read and delivers them.
    void dispatch(const char* data, long length);

    DirectoryWatcher2& _owner;
    int _fd = -1;
    WakeUpEvent _wakeUp;  // woken by stop; never drained
    std::atomic<bool> _stopped{false};
    std::map<int, Poco::File> _watches;                      // watch descriptor -> folder
    std::vector<std::unique_ptr<Poco::Exception>> _failures;  // folders not watched
};
