#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

// Owns one file descriptor (or none, -1) and closes it when it goes. Used by the
// thread that made it.
class FileDescriptor
{
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : _fd(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return _fd; }
    bool isOpen() const { return _fd >= 0; }

    // Closes the descriptor held (if any) and takes `fd`.
    void reset(int fd = -1)
    {
        if (_fd >= 0) ::close(_fd);
        _fd = fd;
    }

    // Gives the descriptor up without closing it; returns it (-1 for none).
    int release()
    {
        const int fd = _fd;
        _fd = -1;
        return fd;
    }

    // Closes now; returns 0, or the error number of a failed close (for writers
    // whose data may fail only there).
    int close()
    {
        if (_fd < 0) return 0;
        const int result = ::close(_fd);
        _fd = -1;
        return result == 0 || errno == EINTR ? 0 : errno;
    }

private:
    int _fd = -1;
};

// The two ends of a pipe.
struct PipeEnds
{
    FileDescriptor read;
    FileDescriptor write;
};

// Makes a pipe whose ends close on exec and lie above the standard streams, so that a
// child's dup2 onto 0, 1 and 2 never overwrites another pipe end. Throws
// Poco::SystemException ("Cannot create pipe").
void makePipe(PipeEnds& ends);

// Marks `fd` close-on-exec, for descriptors made by code that cannot ask for it (Poco's
// sockets): no program the server starts inherits it. Ignores a descriptor of -1.
void setCloseOnExec(int fd);

// Marks every descriptor of the process above 2 close-on-exec, for those that a
// library makes without the flag and keeps to itself (the poll set of Poco's
// reactor). Harmless to any other: the server hands no descriptor to a program.
// Any thread.
void setCloseOnExecEverywhere();

// Throws the file exception (Poco's kind for `error`, an errno value) naming `path`.
[[noreturn]] void throwFileError(const std::string& path, int error);

// The system's write(2), or a test's stand-in for it.
using WriteCall = ssize_t (*)(int fd, const void* data, std::size_t size);

// Writes all `size` bytes of `data` to `fd` with `write`, retrying short and
// interrupted writes. Returns 0, or the error number of the write that failed (errno
// keeps it too); a write that takes no byte and reports no error gives EIO.
int writeAll(int fd, const char* data, std::size_t size, WriteCall write = ::write);

// Writes all of `content` to `file`, retrying short writes; a failed write raises the
// file error naming `path`.
void writeFully(const FileDescriptor& file, const std::string& content, const std::string& path);

// Flushes the entries of the folder at `path` to disk, so that a file just made or
// renamed in it survives a crash; errors are ignored (the files themselves are whole).
void syncFolder(const std::string& path);

// The soft limit of the descriptors this process may open (RLIMIT_NOFILE).
std::size_t descriptorLimit();

// Raises the soft limit of descriptors to the hard limit; returns the soft limit it had.
// The first call records that soft limit for startingDescriptorLimit.
std::size_t raiseDescriptorLimit();

// The soft limit of descriptors the process had before raiseDescriptorLimit first
// raised it, or the current one while nothing was raised: the limit the programs the
// server starts get back (select() and many programs break past 1024). Any thread.
rlim_t startingDescriptorLimit();
