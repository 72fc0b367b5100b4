#include "App/PidFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <Poco/Exception.h>

#include "Util/AtomicFile.h"
#include "Util/FileDescriptor.h"

PidFile::~PidFile()
{
    remove();
}

void PidFile::write(const std::string& path)
{
    std::lock_guard<std::mutex> lock(_mutex);
    // Not blocking: the open of a pipe without a reader would wait for one.
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
    if (!file.isOpen())
        throwFileError(path, errno);
    struct stat status;
    if (::fstat(file.get(), &status) != 0)
        throwFileError(path, errno);
    if (!S_ISREG(status.st_mode))
        throw Poco::FileException("not a regular file", path);
    const std::string content = std::to_string(::getpid()) + "\n";
    if (::ftruncate(file.get(), 0) != 0)
        throwFileError(path, errno);
    writeFully(file, content, path);
    if (const int error = file.close())
        throwFileError(path, error);
    _path = path;
    _content = content;
}

void PidFile::remove()
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (_path.empty())
        return;
    std::string content;
    if (readWholeFile(_path, content, _content.size() + 1) && content == _content)
        ::unlink(_path.c_str());
    _path.clear();
}
