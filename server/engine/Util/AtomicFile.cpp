#include "Util/AtomicFile.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <cstdio>
#include <map>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Poco/Exception.h>
#include <Poco/Path.h>

#include "Util/ErrorText.h"
#include "Util/FileDescriptor.h"

namespace
{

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

const char* const kMarker = ".saving-";
constexpr std::size_t kRandomLength = 6;  // the XXXXXX of mkstemp
// A temporary file younger than this may belong to a writer that has made it but not
// yet locked it.
constexpr time_t kLeftoverAgeSeconds = 2;

// Writers share it; AtomicWritesPaused holds it alone.
std::shared_mutex& writersMutex()
{
    static std::shared_mutex mutex;
    return mutex;
}

std::function<void(const std::string&)>& beforeRenameHook()
{
    static std::function<void(const std::string&)> hook;
    return hook;
}

// The file a write of path really replaces: the end of a symbolic link, so that the
// link stays a link.
std::string resolvedTarget(const std::string& path)
{
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
        return path;
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real)
        return path;
    std::string text(real);
    std::free(real);
    return text;
}

mode_t modeFor(const std::string& path, mode_t mode)
{
    if (mode != kKeepFileMode)
        return mode;
    struct stat info;
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
        return info.st_mode & 07777;
    return 0644;
}

// Writes content to a new temporary file beside path and moves it into place: by
// rename (replacing) or by link (only when path does not exist yet). False only when
// not replacing and path exists.
bool placeFile(const std::string& path, const std::string& content, mode_t mode, bool replace)
{
    const std::shared_lock<std::shared_mutex> writing(writersMutex());
    Poco::Path target(path);
    Poco::Path folder = target.parent();
    std::string pattern = folder.toString() + "." + target.getFileName() + kMarker + "XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');

    // mkostemp creates the file with mode 0600 and O_EXCL: nobody else can have it open.
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        throw Poco::CreateFileException(path, systemErrorText(errno));
    TempFile temp(name.data());
    temp.fd() = fd;
    // Held until the file is closed: tells removeLeftoverTemporaries that its writer lives.
    ::flock(fd, LOCK_EX | LOCK_NB);

    if (const int error = writeAll(fd, content.data(), content.size()))
        throw Poco::WriteFileException(path, systemErrorText(error));
    if (::fchmod(fd, mode) != 0)
        throw Poco::WriteFileException(path, systemErrorText(errno));
    if (::fsync(fd) != 0)
        throw Poco::WriteFileException(path, systemErrorText(errno));
    if (beforeRenameHook())
        beforeRenameHook()(temp.path());
    if (replace)
    {
        if (::rename(temp.path().c_str(), path.c_str()) != 0)
            throw Poco::WriteFileException(path, systemErrorText(errno));
        temp.release();
    }
    else if (::link(temp.path().c_str(), path.c_str()) != 0)
    {
        if (errno == EEXIST)
            return false;
        throw Poco::WriteFileException(path, systemErrorText(errno));
    }
    int closing = fd;
    temp.fd() = -1;
    if (::close(closing) != 0)
        throw Poco::WriteFileException(path, systemErrorText(errno));

    // Make the rename itself durable; a failure here leaves a complete file either way.
    syncFolder(folder.toString().empty() ? std::string(".") : folder.toString());
    return true;
}

bool isRandomPart(const std::string& text)
{
    if (text.size() != kRandomLength)
        return false;
    for (char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// Removes the file `name` of `folder` when it is a regular file that nobody holds
// locked and that is old enough.
bool removeIfAbandoned(const std::string& folder, const std::string& name)
{
    const std::string path = folder + name;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info;
    bool removed = false;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_mtime + kLeftoverAgeSeconds <= ::time(nullptr) &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0)
        removed = ::unlink(path.c_str()) == 0;
    ::close(fd);
    return removed;
}

} // namespace

void writeFileAtomically(const std::string& path, const std::string& content, mode_t mode)
{
    const std::string target = resolvedTarget(path);
    placeFile(target, content, modeFor(target, mode), true);
}

bool createFileExclusively(const std::string& path, const std::string& content, mode_t mode)
{
    return placeFile(path, content, mode == kKeepFileMode ? 0644 : mode, false);
}

AtomicWritesPaused::AtomicWritesPaused() : _lock(writersMutex())
{
}

void setAtomicFileBeforeRename(std::function<void(const std::string& temporary)> hook)
{
    beforeRenameHook() = std::move(hook);
}

std::size_t removeLeftoverTemporaries(const std::vector<std::string>& paths, bool unmarked)
{
    // The leftover prefixes of each folder, so that each folder is read once.
    std::map<std::string, std::vector<std::string>> prefixes;
    for (const std::string& path : paths)
    {
        const Poco::Path target(path);
        std::string folder = target.parent().toString();
        if (folder.empty())
            folder = "./";
        prefixes[folder].push_back("." + target.getFileName());
    }
    const std::string marker(kMarker);
    std::size_t removed = 0;
    for (const auto& entry : prefixes)
    {
        const std::string& folder = entry.first;
        DIR* dir = ::opendir(folder.c_str());
        if (!dir)
            continue;
        std::vector<std::string> candidates;
        while (const dirent* found = ::readdir(dir))
        {
            const std::string name = found->d_name;
            for (const std::string& prefix : entry.second)
            {
                if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
                    continue;
                const std::string rest = name.substr(prefix.size());
                if ((rest.compare(0, marker.size(), marker) == 0 && isRandomPart(rest.substr(marker.size()))) ||
                    (unmarked && rest[0] == '.' && isRandomPart(rest.substr(1))))
                {
                    candidates.push_back(name);
                    break;
                }
            }
        }
        ::closedir(dir);
        for (const std::string& name : candidates)
            removed += removeIfAbandoned(folder, name) ? 1 : 0;
    }
    return removed;
}

std::size_t removeLeftoverTemporaries(const std::string& path, bool unmarked)
{
    return removeLeftoverTemporaries(std::vector<std::string>{path}, unmarked);
}

bool readWholeFile(const std::string& path, std::string& content, std::size_t maxBytes)
{
    // Without O_NONBLOCK the open of a FIFO waits for a writer, for good; a regular
    // file reads the same with it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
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
