#include "App/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <Poco/NumberParser.h>
#include <Poco/String.h>

namespace
{

// Room for any process id and its line feed.
const std::size_t kMaxContent = 32;

pid_t readHolder(int fd)
{
    char text[kMaxContent];
    const ssize_t size = ::pread(fd, text, sizeof(text), 0);
    int pid = 0;
    if (size > 0 && Poco::NumberParser::tryParse(Poco::trim(std::string(text, static_cast<std::size_t>(size))), pid)
        && pid > 0)
        return static_cast<pid_t>(pid);
    return 0;
}

} // namespace

bool InstanceLock::acquire(const std::string& path)
{
    FileDescriptor file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file.isOpen())
        throwFileError(path, errno);
    int result;
    do
        result = ::flock(file.get(), LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result != 0)
    {
        if (errno != EWOULDBLOCK)
            throwFileError(path, errno);
        _holder = readHolder(file.get());
        return false;
    }
    // The id is written while the lock is held: a reader that finds the lock taken
    // reads this or, for a moment, nothing.
    const std::string content = std::to_string(::getpid()) + "\n";
    if (::ftruncate(file.get(), 0) != 0 || ::pwrite(file.get(), content.data(), content.size(), 0)
        != static_cast<ssize_t>(content.size()))
        throwFileError(path, errno);
    _holder = 0;
    _file.reset(file.release());
    return true;
}
