#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Poco/AtomicCounter.h>
#include <Poco/Mutex.h>
#include <Poco/NotificationQueue.h>
#include <Poco/Thread.h>

#include "Remotes/ScannerWorker.h"

namespace Poco { class Logger; }

class DirectoryWatcher2;
class ScannerHost;
struct DirectoryEvent;

// Reloads a remote when its files change on disk. Keeps the folders of the remotes
// the loader has read, watches them with one DirectoryWatcher2 while running, and
// turns a change of a script (".lua"), a layout (".xml") or "meta.prop" into a reload
// of that folder on its own worker thread: every running instance is stopped through
// the host's agent client, then the host's loader reads the folder again.
//
// Threads that enter it: every thread that loads remotes (start-up, console, HTTP,
// the server's restart, the worker itself: addPath and the watcher brackets), the
// server's start and stop, the watcher's thread (the change handler) and the worker.
// Lock order: _lifecycleMutex (start, stop), then _mutex, then _pendingMutex. The change
// handler takes only _pendingMutex, so releasing a watcher under _mutex (which waits
// for the watcher's thread) cannot deadlock.
class Scanner
{
public:
    // A folder is reloaded once its changes have been quiet this long: an editor's save
    // fires several events, and the reload must read the finished files once.
    static constexpr std::chrono::milliseconds kSettleTime{100};

    explicit Scanner(ScannerHost& host);
    // Stops, then releases the watchers (each joins its thread).
    ~Scanner();
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    // Starts the worker and builds the watcher over every folder added so far; a
    // watcher that cannot be built is logged, and the next load retries. Nothing when
    // already running.
    void start();
    // Lets the worker finish every reload queued so far, then ends it. The watchers
    // stay and keep queuing changes for the next start. Nothing when not running.
    // Never on the worker thread.
    void stop();
    bool isRunning() const;

    // Appends a folder of a loaded remote (a path text ending in "/") unless the same
    // text is listed already; folders stay listed for the scanner's life. Any thread.
    void addPath(const std::string& folder);
    std::vector<std::string> getPaths() const;

    // Pause and resume watching around a load, counted: the first pause releases the
    // watcher, only the outermost resume rebuilds it over the folders that exist then.
    // Nothing when not running. startWatchers passes on the watcher's construction
    // error (the scanner then holds no watcher, and the count is 0).
    void stopWatchers();
    void startWatchers();

    // Whether a change of the file of this name reloads its folder.
    static bool isRelevant(const std::string& fileName);

    // For tests and status: watchers held now (0 or 1), reloads done, changes dropped
    // because a reload of the same folder was already waiting.
    int watcherCount() const;
    int reloadCount() const { return _reloads.value(); }
    int coalescedCount() const { return _coalesced.value(); }

private:
    friend class ScannerWorker;

    void onDirectoryEvent(const void* sender, const DirectoryEvent& event);
    // Waits until the folder has been quiet for kSettleTime, stops every instance and
    // loads the folder again. On the worker thread.
    void reload(const std::string& folder);
    void waitUntilQuiet(const std::string& folder);
    // Require _mutex.
    void releaseWatchers();
    void rebuildWatchers();

    using Clock = std::chrono::steady_clock;

    Poco::Logger& _logger;
    ScannerHost& _host;
    Poco::NotificationQueue _queue;
    ScannerWorker _worker;
    Poco::Thread _thread;

    Poco::FastMutex _lifecycleMutex;  // serialises start and stop

    mutable Poco::Mutex _mutex;  // guards the four members below
    bool _running = false;
    std::vector<std::string> _paths;
    std::vector<std::shared_ptr<DirectoryWatcher2>> _watchers;
    int _stopCount = 0;

    Poco::FastMutex _pendingMutex;                // leaf; guards _pending
    std::map<std::string, Clock::time_point> _pending;  // queued folders, last change

    Poco::AtomicCounter _reloads;
    Poco::AtomicCounter _coalesced;
};
