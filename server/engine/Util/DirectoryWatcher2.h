#pragma once

#include <memory>
#include <string>
#include <vector>

#include <Poco/AtomicCounter.h>
#include <Poco/BasicEvent.h>
#include <Poco/File.h>
#include <Poco/Runnable.h>
#include <Poco/Thread.h>

namespace Poco { class Exception; }

class DirectoryWatchStrategy;

// One change reported by a DirectoryWatcher2: the entry (the watched folder joined with
// the entry's name; valid only while the event is delivered) and its kind.
struct DirectoryEvent
{
    DirectoryEvent(const Poco::File& changed, int what) : item(changed), kind(what) {}

    const Poco::File& item;
    int kind;  // one of DirectoryWatcher2::kItemAdded ... kItemMovedTo
};

// Reports changes to the entries directly inside one or more folders (not recursive),
// using Linux inotify on a thread of its own. Subscribers of the events are called on
// that thread, in the order they subscribed; they may subscribe from any thread.
// The owner's thread creates, stops and destroys the watcher; a subscriber must not wait
// for that thread while the owner destroys the watcher.
class DirectoryWatcher2 : private Poco::Runnable
{
public:
    // Kinds of change, as event codes and as bits of the event mask.
    static constexpr int kItemAdded = 1;
    static constexpr int kItemRemoved = 2;
    static constexpr int kItemModified = 4;
    static constexpr int kItemMovedFrom = 8;
    static constexpr int kItemMovedTo = 16;
    static constexpr int kAllEvents = 31;

    // Watches the folders in order. Throws Poco::InvalidArgumentException for an empty
    // list ("one or more directories must be specified") or an entry that is not a
    // folder ("not a directory"), Poco::FileNotFoundException for a missing one, and
    // Poco::IOException ("cannot initialize inotify") when the system refuses; nothing
    // is left running then. Every change made after the constructor returns is seen.
    // The scan interval (seconds) is kept for callers; inotify does not poll.
    DirectoryWatcher2(const std::vector<Poco::File>& directories, int eventMask = kAllEvents, int scanInterval = 5);
    DirectoryWatcher2(const std::vector<std::string>& directories, int eventMask = kAllEvents, int scanInterval = 5);
    explicit DirectoryWatcher2(const Poco::File& directory, int eventMask = kAllEvents, int scanInterval = 5);
    explicit DirectoryWatcher2(const std::string& directory, int eventMask = kAllEvents, int scanInterval = 5);
    // Stops the thread (see stop), then closes the inotify instance.
    ~DirectoryWatcher2() override;
    DirectoryWatcher2(const DirectoryWatcher2&) = delete;
    DirectoryWatcher2& operator=(const DirectoryWatcher2&) = delete;

    // Ends the watch thread and waits for it: at once, or after a delivery in progress.
    // Later calls do nothing. Never from a subscriber.
    void stop();

    // While suspended (counted), changes are read and dropped, never delivered later.
    // Any thread. resumeEvents without a matching suspend fails an assertion and
    // leaves the count as it was.
    void suspendEvents();
    void resumeEvents();
    bool eventsSuspended() const;
    // How many changes were dropped while suspended, since construction.
    int droppedCount() const { return _dropped.value(); }

    bool supportsMoveEvents() const;
    int eventMask() const { return _eventMask; }
    int scanInterval() const { return _scanInterval; }
    const std::vector<Poco::File>& directories() const { return _directories; }

    // How many folders one watcher takes: -1, no limit.
    static int maxDirectories() { return -1; }

    // Delivers one change to the event of its kind, when the kind is in the mask and
    // events are not suspended. Called by the strategy on the watch thread.
    void deliver(const Poco::File& item, int kind);
    // Delivers a folder that could not be watched. Called on the watch thread.
    void deliverError(const Poco::Exception& error);

    Poco::BasicEvent<const DirectoryEvent> added;
    Poco::BasicEvent<const DirectoryEvent> removed;
    Poco::BasicEvent<const DirectoryEvent> modified;
    Poco::BasicEvent<const DirectoryEvent> movedFrom;
    Poco::BasicEvent<const DirectoryEvent> movedTo;
    // A folder that could not be watched: raised on the watch thread soon after
    // construction; the other folders are watched.
    Poco::BasicEvent<const Poco::Exception> watchError;

private:
    void init();
    void run() override;

    std::vector<Poco::File> _directories;
    int _eventMask;
    int _scanInterval;
    Poco::AtomicCounter _eventsSuspended;
    Poco::AtomicCounter _dropped;
    std::unique_ptr<DirectoryWatchStrategy> _strategy;
    Poco::Thread _thread;
};
