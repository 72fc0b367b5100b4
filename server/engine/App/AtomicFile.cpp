#include "App/AtomicFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Poco/Exception.h>
#include <Poco/Path.h>

namespace
{

std::string errorText(int error)
{
    return std::strerror(error);
}

// Closes and removes the temporary file unless released.
class TempFile
{
public:
    explicit TempFile(std::string path) : _path(std::move(path)) {}
    ~TempFile()
    {
        if (_fd >= 0)
            ::close(_fd);
        if (!_released)
            ::unlink(_path.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int& fd() { return _fd; }
    const std::string& path() const { return _path; }
    void release() { _released = true; }

private:
    std::string _path;
    int _fd = -1;
    bool _released = false;
};

} // namespace

namespace
{

// Writes content to a new temporary file beside path and moves it into place: by
// rename (replacing) or by link (only when path does not exist yet). False only when
// not replacing and path exists.
bool placeFile(const std::string& path, const std::string& content, mode_t mode, bool replace)
{
    Poco::Path target(path);
    Poco::Path folder = target.parent();
    std::string pattern = folder.toString() + "." + target.getFileName() + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');

    // mkstemp creates the file with mode 0600 and O_EXCL: nobody else can have it open.
    int fd = ::mkstemp(name.data());
    if (fd < 0)
        throw Poco::CreateFileException(path, errorText(errno));
    TempFile temp(name.data());
    temp.fd() = fd;

    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0)
    {
        ssize_t written = ::write(fd, data, left);
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            throw Poco::WriteFileException(path, errorText(errno));
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    if (::fchmod(fd, mode) != 0)
        throw Poco::WriteFileException(path, errorText(errno));
    if (::fsync(fd) != 0)
        throw Poco::WriteFileException(path, errorText(errno));
    int closing = fd;
    temp.fd() = -1;
    if (::close(closing) != 0)
        throw Poco::WriteFileException(path, errorText(errno));
    if (replace)
    {
        if (::rename(temp.path().c_str(), path.c_str()) != 0)
            throw Poco::WriteFileException(path, errorText(errno));
        temp.release();
    }
    else if (::link(temp.path().c_str(), path.c_str()) != 0)
    {
        if (errno == EEXIST)
            return false;
        throw Poco::WriteFileException(path, errorText(errno));
    }

    // Make the rename itself durable; a failure here leaves a complete file either way.
    std::string folderText = folder.toString().empty() ? std::string(".") : folder.toString();
    int dirFd = ::open(folderText.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0)
    {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

} // namespace

void writeFileAtomically(const std::string& path, const std::string& content, mode_t mode)
{
    placeFile(path, content, mode, true);
}

bool createFileExclusively(const std::string& path, const std::string& content, mode_t mode)
{
    return placeFile(path, content, mode, false);
}

bool readWholeFile(const std::string& path, std::string& content, std::size_t maxBytes)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::size_t>(info.st_size) > maxBytes)
    {
        ::close(fd);
        return false;
    }
    std::string text;
    char buffer[8192];
    for (;;)
    {
        ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got < 0)
        {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return false;
        }
        if (got == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > maxBytes)
        {
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    content.swap(text);
    return true;
}
