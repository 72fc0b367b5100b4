#include "Util/FileDescriptor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <limits>

#include <Poco/Exception.h>
#include <Poco/File.h>

#include "Util/ErrorText.h"

void throwFileError(const std::string& path, int error)
{
    switch (error) {
    // The errors the file classes raise as kinds of their own, with texts of their own:
    // the same kinds and texts as the file functions that report through them.
    case EIO:
    case EPERM:
    case EACCES:
    case ENOENT:
    case ENOTDIR:
    case EISDIR:
    case EROFS:
    case EEXIST:
    case ENOSPC:
    case EDQUOT:
    case ENOTEMPTY:
    case ENAMETOOLONG:
    case ENFILE:
    case EMFILE:
        errno = error;
        Poco::File::handleLastError(path);
        break;
    default:
        break;
    }
    throw Poco::FileException(systemErrorText(error), path, error);
}

int writeAll(int fd, const char* data, std::size_t size, WriteCall write)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
        } else if (n == 0) {
            // Nothing written and no error: trying again would never end.
            errno = EIO;
            return EIO;
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

void writeFully(const FileDescriptor& file, const std::string& content, const std::string& path)
{
    if (const int error = writeAll(file.get(), content.data(), content.size()))
        throwFileError(path, error);
}

void setCloseOnExec(int fd)
{
    if (fd < 0)
        return;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC))
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void setCloseOnExecEverywhere()
{
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr)
        return;
    while (const dirent* entry = ::readdir(folder))
    {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && fd > 2 && fd != ::dirfd(folder))
            setCloseOnExec(static_cast<int>(fd));
    }
    ::closedir(folder);
}

void makePipe(PipeEnds& ends)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw Poco::SystemException("Cannot create pipe");
    for (int& fd : fds)
    {
        if (fd > 2)
            continue;
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        ::close(fd);
        fd = moved;
    }
    ends.read.reset(fds[0]);
    ends.write.reset(fds[1]);
    if (!ends.read.isOpen() || !ends.write.isOpen())
        throw Poco::SystemException("Cannot create pipe");
}

void syncFolder(const std::string& path)
{
    FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.isOpen())
        ::fsync(folder.get());
}

namespace {

// An unlimited limit is not one a process can set for descriptors (the kernel's own
// bound is far below): this stands for it.
const rlim_t kUnlimitedDescriptors = 1 << 20;
// What a limit that cannot be read is taken to be: Linux's usual soft limit.
const std::size_t kUsualDescriptors = 1024;

// The soft limit before the first raise; valid once `startingRecorded` is set.
std::atomic<rlim_t> startingSoftLimit{0};
std::atomic<bool> startingRecorded{false};

std::size_t asSize(rlim_t value)
{
    if (value == RLIM_INFINITY)
        value = kUnlimitedDescriptors;
    return static_cast<std::size_t>(std::min<rlim_t>(value, std::numeric_limits<std::size_t>::max()));
}

} // namespace

std::size_t descriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return kUsualDescriptors;
    return asSize(limit.rlim_cur);
}

std::size_t raiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return kUsualDescriptors;
    const rlim_t before = limit.rlim_cur;
    if (!startingRecorded.load())
    {
        startingSoftLimit.store(before);
        startingRecorded.store(true);
    }
    if (limit.rlim_cur != limit.rlim_max)
    {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 && limit.rlim_max == RLIM_INFINITY)
        {
            limit.rlim_cur = kUnlimitedDescriptors;
            (void)::setrlimit(RLIMIT_NOFILE, &limit);
        }
    }
    return asSize(before);
}

rlim_t startingDescriptorLimit()
{
    if (startingRecorded.load())
        return startingSoftLimit.load();
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return kUsualDescriptors;
    return limit.rlim_cur;
}
