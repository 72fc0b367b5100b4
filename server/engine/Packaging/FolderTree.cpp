#include "Packaging/FolderTree.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <Poco/Exception.h>

#include "Util/ErrorText.h"
#include "Util/FileDescriptor.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunkBytes = 64 * 1024;

std::atomic<FolderTree::LinkCall> linkCall{&::link};

// A file that cannot be linked (another file system, a file of another user under
// protected hard links) is copied whole and flushed, as an unpacked file is.
void copyFile(const std::string& from, const std::string& to, mode_t mode)
{
    FileDescriptor source(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!source.isOpen())
        throw Poco::OpenFileException(systemErrorText("cannot copy " + from, errno));
    FolderTree::writeNewFile(to, mode, [&](char* data, std::size_t size) {
        for (;;)
        {
            const ssize_t got = ::read(source.get(), data, size);
            if (got >= 0)
                return static_cast<std::size_t>(got);
            if (errno != EINTR)
                throw Poco::ReadFileException(systemErrorText("cannot copy " + from, errno));
        }
    });
}

} // namespace

void FolderTree::remove(const std::string& path)
{
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

void FolderTree::linkMissing(const std::string& from, const std::string& to)
{
    std::error_code error;
    fs::directory_iterator entries(from, error);
    if (error)
        throw Poco::OpenFileException("cannot read folder " + from + ": " + error.message());
    for (; entries != fs::directory_iterator(); entries.increment(error))
    {
        const fs::path source = entries->path();
        const std::string copy = to + "/" + source.filename().string();
        // Both lookups report a missing file as an error: the states alone tell what is there.
        std::error_code ignored;
        const fs::file_status kind = fs::symlink_status(source, ignored);
        const fs::file_status present = fs::symlink_status(copy, ignored);
        if (!fs::exists(kind))
            continue;  // gone meanwhile
        if (fs::exists(present))
        {
            if (fs::is_directory(kind) && fs::is_directory(present))
            {
                linkMissing(source.string(), copy);
                // Only now: a folder without write permission is filled first.
                fs::permissions(copy, kind.permissions(), ignored);
            }
            else if (!(fs::is_regular_file(kind) && fs::is_regular_file(present)))
                throw Poco::FileExistsException("not the same kind of file", copy);
            continue;
        }
        if (fs::is_directory(kind))
        {
            if (!fs::create_directory(copy, error) || error)
                throw Poco::CreateFileException("cannot create folder " + copy + ": " + error.message());
            linkMissing(source.string(), copy);
            fs::permissions(copy, kind.permissions(), ignored);
        }
        else if (fs::is_regular_file(kind))
        {
            if (linkCall.load()(source.c_str(), copy.c_str()) != 0)
                copyFile(source.string(), copy, static_cast<mode_t>(kind.permissions()));
        }
        else if (fs::is_symlink(kind))
        {
            fs::copy_symlink(source, copy, error);
            if (error)
                throw Poco::CreateFileException("cannot copy link " + source.string() + ": " + error.message());
        }
    }
    if (error)
        throw Poco::ReadFileException("cannot read folder " + from + ": " + error.message());
}

void FolderTree::writeNewFile(const std::string& path, mode_t mode, const Source& source)
{
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777));
    if (!file.isOpen())
        throw Poco::CreateFileException(systemErrorText("cannot create " + path, errno));
    std::vector<char> buffer(kChunkBytes);
    while (const std::size_t got = source(buffer.data(), buffer.size()))
    {
        if (const int error = writeAll(file.get(), buffer.data(), got))
            throw Poco::WriteFileException(systemErrorText("cannot write " + path, error));
    }
    if (::fsync(file.get()) != 0)
        throw Poco::WriteFileException(systemErrorText("cannot write " + path, errno));
    if (const int error = file.close())
        throw Poco::WriteFileException(systemErrorText("cannot write " + path, error));
}

void FolderTree::syncAll(const std::string& root)
{
    syncFolder(root);
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error))
    {
        std::error_code ignored;
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            syncFolder(it->path().string());
    }
}

void FolderTree::setLinkCall(LinkCall link)
{
    linkCall = link ? link : &::link;
}
