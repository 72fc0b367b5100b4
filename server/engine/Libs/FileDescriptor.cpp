#include "Libs/FileDescriptor.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

void throwFileError(const std::string& path, int error)
{
    errno = error;
    Poco::File::handleLastError(path);
    throw Poco::FileException(path, error);
}

void writeFully(const FileDescriptor& file, const std::string& content, const std::string& path)
{
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(file.get(), content.data() + written, content.size() - written);
        if (n > 0)
            written += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EINTR)
            throwFileError(path, errno);
    }
}
