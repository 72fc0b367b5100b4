#include "Util/InotifyWatchStrategy.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <Poco/Exception.h>
#include <Poco/Path.h>

#include "Util/DirectoryWatcher2.h"
#include "Util/ErrorText.h"

namespace {

// The loop looks at the stop flag at least this often, even if a wake-up were lost.
constexpr int kPollMillis = 200;
constexpr std::size_t kReadBufferSize = 4096;

// The exception the file classes raise for a system error number, naming the folder.
std::unique_ptr<Poco::Exception> fileError(int error, const std::string& path)
{
    switch (error) {
    case ENOENT:
        return std::make_unique<Poco::FileNotFoundException>(path, error);
    case EACCES:
    case EPERM:
        return std::make_unique<Poco::FileAccessDeniedException>(path, error);
    case ENOTDIR:
        return std::make_unique<Poco::OpenFileException>("not a directory: " + path, error);
    case ENOSPC:
        return std::make_unique<Poco::FileException>("too many watches: " + path, error);
    default:
        return std::make_unique<Poco::FileException>(systemErrorText(path, error), error);
    }
}

}  // namespace

InotifyWatchStrategy::InotifyWatchStrategy(DirectoryWatcher2& owner) : _owner(owner)
{
    if (!_wakeUp.isOpen())
        throw Poco::IOException("cannot initialize inotify", _wakeUp.error());
    _fd = inotify_init1(IN_CLOEXEC);
    if (_fd == -1)
        throw Poco::IOException("cannot initialize inotify", errno);
    addWatches();
}

InotifyWatchStrategy::~InotifyWatchStrategy()
{
    ::close(_fd);
}

unsigned InotifyWatchStrategy::inotifyMask(int eventMask)
{
    unsigned mask = 0;
    if (eventMask & DirectoryWatcher2::kItemAdded)
        mask |= IN_CREATE;
    if (eventMask & DirectoryWatcher2::kItemRemoved)
        mask |= IN_DELETE;
    if (eventMask & DirectoryWatcher2::kItemModified)
        mask |= IN_MODIFY;
    if (eventMask & DirectoryWatcher2::kItemMovedFrom)
        mask |= IN_MOVED_FROM;
    if (eventMask & DirectoryWatcher2::kItemMovedTo)
        mask |= IN_MOVED_TO;
    return mask;
}

void InotifyWatchStrategy::addWatches()
{
    const unsigned mask = inotifyMask(_owner.eventMask());
    for (const Poco::File& directory : _owner.directories()) {
        // A folder listed twice gets the same descriptor back and keeps one entry.
        const int wd = inotify_add_watch(_fd, directory.path().c_str(), mask);
        if (wd == -1)
            _failures.push_back(fileError(errno, directory.path()));
        else
            _watches[wd] = directory;
    }
}

void InotifyWatchStrategy::run()
{
    for (const auto& failure : _failures)
        _owner.deliverError(*failure);
    _failures.clear();

    alignas(inotify_event) char buffer[kReadBufferSize];
    while (!_stopped) {
        pollfd fds[2] = {{_fd, POLLIN, 0}, {_wakeUp.descriptor(), POLLIN, 0}};
        if (::poll(fds, 2, kPollMillis) <= 0 || !(fds[0].revents & POLLIN))
            continue;
        const ssize_t length = ::read(_fd, buffer, sizeof(buffer));
        if (length > 0)
            dispatch(buffer, length);
    }
}

void InotifyWatchStrategy::dispatch(const char* data, long length)
{
    static const struct
    {
        std::uint32_t bit;
        int kind;
    } kKinds[] = {
        {IN_CREATE, DirectoryWatcher2::kItemAdded},         {IN_DELETE, DirectoryWatcher2::kItemRemoved},
        {IN_MODIFY, DirectoryWatcher2::kItemModified},      {IN_MOVED_FROM, DirectoryWatcher2::kItemMovedFrom},
        {IN_MOVED_TO, DirectoryWatcher2::kItemMovedTo},
    };
    long offset = 0;
    while (length - offset >= static_cast<long>(sizeof(inotify_event))) {
        inotify_event record;
        std::memcpy(&record, data + offset, sizeof(record));
        const char* name = data + offset + sizeof(inotify_event);
        offset += sizeof(inotify_event) + record.len;
        // A record without a name concerns a watched folder itself (its removal, the
        // end of its watch): only entries inside the folders are reported.
        if (record.len == 0 || offset > length)
            continue;
        auto watch = _watches.find(record.wd);
        if (watch == _watches.end())
            continue;
        Poco::Path path(watch->second.path());
        path.makeDirectory();
        path.setFileName(std::string(name, strnlen(name, record.len)));
        const Poco::File item(path);
        for (const auto& kind : kKinds) {
            if (record.mask & kind.bit)
                _owner.deliver(item, kind.kind);
        }
    }
}

void InotifyWatchStrategy::stop()
{
    _stopped = true;
    _wakeUp.wake();
}
