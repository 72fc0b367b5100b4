#include "Util/DirectoryWatcher2.h"

#include <Poco/Bugcheck.h>
#include <Poco/Exception.h>

#include "Util/ExceptionText.h"
#include "Util/InotifyWatchStrategy.h"

namespace {

std::vector<Poco::File> filesOf(const std::vector<std::string>& paths)
{
    return std::vector<Poco::File>(paths.begin(), paths.end());
}

}  // namespace

DirectoryWatcher2::DirectoryWatcher2(const std::vector<Poco::File>& directories, int eventMask, int scanInterval)
    : _directories(directories), _eventMask(eventMask), _scanInterval(scanInterval)
{
    init();
}

DirectoryWatcher2::DirectoryWatcher2(const std::vector<std::string>& directories, int eventMask, int scanInterval)
    : DirectoryWatcher2(filesOf(directories), eventMask, scanInterval)
{
}

DirectoryWatcher2::DirectoryWatcher2(const Poco::File& directory, int eventMask, int scanInterval)
    : DirectoryWatcher2(std::vector<Poco::File>{directory}, eventMask, scanInterval)
{
}

DirectoryWatcher2::DirectoryWatcher2(const std::string& directory, int eventMask, int scanInterval)
    : DirectoryWatcher2(Poco::File(directory), eventMask, scanInterval)
{
}

DirectoryWatcher2::~DirectoryWatcher2()
{
    stop();
}

void DirectoryWatcher2::init()
{
    if (_directories.empty())
        throw Poco::InvalidArgumentException("one or more directories must be specified");
    for (const Poco::File& directory : _directories) {
        if (!directory.exists())
            throw Poco::FileNotFoundException(directory.path());
        if (!directory.isDirectory())
            throw Poco::InvalidArgumentException("not a directory", directory.path());
    }
    _strategy = std::make_unique<InotifyWatchStrategy>(*this);
    _thread.start(*this);
}

void DirectoryWatcher2::stop()
{
    if (!_strategy)
        return;
    _strategy->stop();
    _thread.join();
}

void DirectoryWatcher2::run()
{
    _strategy->run();
}

void DirectoryWatcher2::suspendEvents()
{
    ++_eventsSuspended;
}

void DirectoryWatcher2::resumeEvents()
{
    // Checked and changed in one step: two resumes racing for the last suspension must
    // not both pass the check.
    if (--_eventsSuspended < 0) {
        ++_eventsSuspended;
        Poco::Bugcheck::assertion("_eventsSuspended > 0", __FILE__, __LINE__);
    }
}

bool DirectoryWatcher2::eventsSuspended() const
{
    return _eventsSuspended.value() > 0;
}

bool DirectoryWatcher2::supportsMoveEvents() const
{
    return _strategy->supportsMoveEvents();
}

void DirectoryWatcher2::deliver(const Poco::File& item, int kind)
{
    if (!(_eventMask & kind))
        return;
    if (eventsSuspended()) {
        ++_dropped;
        return;
    }
    DirectoryEvent event(item, kind);
    // A failing subscriber must not end the watch thread: every later change would go
    // unreported while the watcher still looked alive.
    try {
        switch (kind) {
        case kItemAdded: added.notify(this, event); break;
        case kItemRemoved: removed.notify(this, event); break;
        case kItemModified: modified.notify(this, event); break;
        case kItemMovedFrom: movedFrom.notify(this, event); break;
        case kItemMovedTo: movedTo.notify(this, event); break;
        default: break;
        }
    } catch (const Poco::Exception& e) {
        deliverError(e);
    } catch (...) {
        deliverError(Poco::RuntimeException(currentExceptionText()));
    }
}

void DirectoryWatcher2::deliverError(const Poco::Exception& error)
{
    try {
        watchError.notify(this, error);
    } catch (...) {
        // Nothing is left to tell: the error subscriber itself failed.
    }
}
