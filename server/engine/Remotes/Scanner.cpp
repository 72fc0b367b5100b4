#include "Remotes/Scanner.h"

#include <algorithm>

#include <Poco/Delegate.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>

#include "Libs/IAgentClient.h"
#include "Remotes/LoaderOutput.h"
#include "Remotes/ScannerHost.h"
#include "Util/DirectoryWatcher2.h"
#include "Util/ExceptionText.h"

Scanner::Scanner(ScannerHost& host)
    : _logger(Poco::Logger::get("Scanner")), _host(host), _worker(*this, _queue)
{
}

Scanner::~Scanner()
{
    try {
        stop();
    } catch (...) {
        _logger.error(currentExceptionText());
    }
    Poco::Mutex::ScopedLock lock(_mutex);
    _watchers.clear();
}

void Scanner::start()
{
    Poco::FastMutex::ScopedLock lifecycle(_lifecycleMutex);
    Poco::Mutex::ScopedLock lock(_mutex);
    if (_running)
        return;
    _running = true;
    _thread.start(_worker);
    // Brackets left open across a stop cannot close any more (their ends found the
    // scanner stopped): the count starts afresh.
    _stopCount = 0;
    try {
        rebuildWatchers();
    } catch (...) {
        _logger.error("could not start watchers: " + currentExceptionText());
    }
}

void Scanner::stop()
{
    Poco::FastMutex::ScopedLock lifecycle(_lifecycleMutex);
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        if (!_running)
            return;
        _running = false;
        _queue.enqueueNotification(new ScannerStop);
    }
    // Joined without _mutex: the reloads still queued call back into the brackets.
    _thread.join();
}

bool Scanner::isRunning() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _running;
}

void Scanner::addPath(const std::string& folder)
{
    if (folder.empty())
        return;
    Poco::Mutex::ScopedLock lock(_mutex);
    if (std::find(_paths.begin(), _paths.end(), folder) == _paths.end())
        _paths.push_back(folder);
}

std::vector<std::string> Scanner::getPaths() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _paths;
}

int Scanner::watcherCount() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return static_cast<int>(_watchers.size());
}

void Scanner::stopWatchers()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    if (!_running)
        return;
    _logger.trace(Poco::format("stopping watchers (%d)", static_cast<int>(_watchers.size())));
    releaseWatchers();
    ++_stopCount;
}

void Scanner::startWatchers()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    if (!_running)
        return;
    // A resume without its pause (a load that paused while the scanner was stopped)
    // leaves the count at 0: below it, the next pause would leave no watcher behind.
    if (_stopCount > 0)
        --_stopCount;
    if (_stopCount > 0)
        return;
    rebuildWatchers();
}

void Scanner::releaseWatchers()
{
    _watchers.clear();
}

void Scanner::rebuildWatchers()
{
    releaseWatchers();
    std::vector<std::string> batch;
    auto flush = [this, &batch] {
        auto watcher = std::make_shared<DirectoryWatcher2>(batch, DirectoryWatcher2::kAllEvents, 5);
        watcher->added += Poco::delegate(this, &Scanner::onDirectoryEvent);
        watcher->removed += Poco::delegate(this, &Scanner::onDirectoryEvent);
        watcher->modified += Poco::delegate(this, &Scanner::onDirectoryEvent);
        watcher->movedFrom += Poco::delegate(this, &Scanner::onDirectoryEvent);
        watcher->movedTo += Poco::delegate(this, &Scanner::onDirectoryEvent);
        _watchers.push_back(std::move(watcher));
        batch.clear();
    };
    const int limit = DirectoryWatcher2::maxDirectories();
    for (const std::string& folder : _paths) {
        // A folder that is gone, or is no folder any more, waits for a later rebuild;
        // handing it to the watcher would leave every other folder unwatched.
        Poco::File file(folder);
        try {
            if (!file.exists() || !file.isDirectory())
                continue;
        } catch (const Poco::Exception&) {
            continue;
        }
        batch.push_back(folder);
        if (limit > 0 && static_cast<int>(batch.size()) >= limit)
            flush();
    }
    try {
        if (!batch.empty())
            flush();
    } catch (...) {
        releaseWatchers();
        throw;
    }
    _logger.trace(Poco::format("started watchers (%d)", static_cast<int>(_watchers.size())));
}

bool Scanner::isRelevant(const std::string& fileName)
{
    if (fileName == "meta.prop")
        return true;
    const std::string::size_type dot = fileName.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return false;
    const std::string extension = fileName.substr(dot + 1);
    return extension == "lua" || extension == "xml";
}

void Scanner::onDirectoryEvent(const void*, const DirectoryEvent& event)
{
    Poco::Path item(event.item.path());
    if (!isRelevant(item.getFileName()))
        return;
    const std::string folder = item.parent().toString();
    _logger.trace("event: " + folder);
    {
        Poco::FastMutex::ScopedLock lock(_pendingMutex);
        auto pending = _pending.find(folder);
        if (pending != _pending.end()) {
            // A reload of this folder is waiting already and will read this change too.
            pending->second = Clock::now();
            ++_coalesced;
            return;
        }
        _pending.emplace(folder, Clock::now());
    }
    _queue.enqueueNotification(new ScannerEvent(folder));
}

void Scanner::waitUntilQuiet(const std::string& folder)
{
    for (;;) {
        Clock::duration wait;
        {
            Poco::FastMutex::ScopedLock lock(_pendingMutex);
            auto pending = _pending.find(folder);
            if (pending == _pending.end())
                return;
            const Clock::duration quiet = Clock::now() - pending->second;
            if (quiet >= kSettleTime) {
                // From here on a change queues a reload of its own: it may come after
                // the loader has read the file.
                _pending.erase(pending);
                return;
            }
            wait = kSettleTime - quiet;
        }
        Poco::Thread::sleep(
            static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) + 1);
    }
}

void Scanner::reload(const std::string& folder)
{
    waitUntilQuiet(folder);
    // An action that reached a stopped instance would be dropped without a word, and
    // one that made an instance before the load would run the old script: both wait.
    struct Held
    {
        explicit Held(ScannerHost& host) : host(host) { host.holdRequests(); }
        ~Held() { host.releaseRequests(); }
        ScannerHost& host;
    } held(_host);
    _host.getClient().stopAll();
    ConsoleLoaderOutput output;
    _host.reloadFolder(folder, output);
    ++_reloads;
}
