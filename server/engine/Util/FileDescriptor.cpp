#include "Util/FileDescriptor.h"

#include <fcntl.h>

#include <Poco/Exception.h>
#include <Poco/File.h>

void throwFileError(const std::string& path, int error)
{
    errno = error;
    Poco::File::handleLastError(path);
    throw Poco::FileException(path, error);
}

int writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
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

void syncFolder(const std::string& path)
{
    FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.isOpen())
        ::fsync(folder.get());
}
