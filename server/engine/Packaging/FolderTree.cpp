#include "Packaging/FolderTree.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Poco/Exception.h>

#include "Util/ErrorText.h"
#include "Util/FileDescriptor.h"

namespace {

std::vector<std::string> entriesOf(DIR* dir)
{
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    ::closedir(dir);
    return names;
}

void copyFile(const std::string& from, const std::string& to, mode_t mode)
{
    std::ifstream in(from, std::ios::binary);
    FileDescriptor copy(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777));
    if (!in || !copy.isOpen())
        throw Poco::CreateFileException(systemErrorText("cannot copy " + from, errno));
    std::ostringstream text;
    text << in.rdbuf();
    const std::string content = text.str();
    if (writeAll(copy.get(), content.data(), content.size()) != 0 || copy.close() != 0)
        throw Poco::WriteFileException(systemErrorText("cannot copy " + from, errno));
}

} // namespace

void FolderTree::remove(const std::string& path)
{
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0)
        return;
    if (S_ISDIR(info.st_mode))
    {
        if (DIR* dir = ::opendir(path.c_str()))
            for (const std::string& name : entriesOf(dir))
                remove(path + "/" + name);
        ::rmdir(path.c_str());
    }
    else
        ::unlink(path.c_str());
}

void FolderTree::linkCopy(const std::string& from, const std::string& to)
{
    DIR* dir = ::opendir(from.c_str());
    if (!dir)
        throw Poco::OpenFileException(systemErrorText("cannot read folder " + from, errno));
    for (const std::string& name : entriesOf(dir))
    {
        const std::string source = from + "/" + name;
        const std::string copy = to + "/" + name;
        struct stat info;
        if (::lstat(source.c_str(), &info) != 0)
            continue;
        if (S_ISDIR(info.st_mode))
        {
            if (::mkdir(copy.c_str(), info.st_mode & 07777) != 0)
                throw Poco::CreateFileException(systemErrorText("cannot create folder " + copy, errno));
            linkCopy(source, copy);
        }
        else if (S_ISREG(info.st_mode))
        {
            if (::link(source.c_str(), copy.c_str()) != 0)
                copyFile(source, copy, info.st_mode);
        }
        else if (S_ISLNK(info.st_mode))
        {
            std::vector<char> link(static_cast<std::size_t>(info.st_size) + 1);
            const ssize_t size = ::readlink(source.c_str(), link.data(), link.size());
            if (size < 0 || static_cast<std::size_t>(size) >= link.size() ||
                ::symlink(std::string(link.data(), static_cast<std::size_t>(size)).c_str(), copy.c_str()) != 0)
                throw Poco::CreateFileException(systemErrorText("cannot copy link " + source, errno));
        }
    }
}

void FolderTree::syncAll(const std::string& root)
{
    syncFolder(root);
    DIR* dir = ::opendir(root.c_str());
    if (!dir)
        return;
    for (const std::string& name : entriesOf(dir))
    {
        const std::string path = root + "/" + name;
        struct stat info;
        if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            syncAll(path);
    }
}
