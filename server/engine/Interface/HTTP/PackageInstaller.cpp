#include "Interface/HTTP/PackageInstaller.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Poco/File.h>
#include <Poco/Format.h>
#include <Poco/Path.h>
#include <Poco/StringTokenizer.h>
#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipCommon.h>
#include <Poco/Zip/ZipException.h>
#include <Poco/Zip/ZipStream.h>

POCO_IMPLEMENT_EXCEPTION(PackageRefusedException, Poco::DataException, "Package refused")
POCO_IMPLEMENT_EXCEPTION(PackageTooLargeException, PackageRefusedException, "Package too large")

namespace {

bool isPlainNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// The library keeps the external attributes to itself (and its getHostSystem reads the
// wrong byte), so both are read from the directory record it writes back: the system
// that made the entry in byte 5, the attributes in bytes 38 to 41 (little-endian; a
// Unix mode in the upper half).
bool isSymbolicLink(const Poco::Zip::ZipFileInfo& info)
{
    const std::string record = info.createHeader();
    if (record.size() < 42 || static_cast<unsigned char>(record[5]) != Poco::Zip::ZipCommon::HS_UNIX)
        return false;
    std::uint32_t attributes = 0;
    for (int i = 3; i >= 0; --i)
        attributes = attributes << 8 | static_cast<unsigned char>(record[38 + static_cast<std::size_t>(i)]);
    return ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

std::string systemError(const std::string& what, const std::string& path)
{
    return Poco::format("%s %s: %s", what, path, std::string(std::strerror(errno)));
}

// Makes `path` a folder unless it is one; refuses anything else in its place, a
// symbolic link included.
void makeFolder(const std::string& path)
{
    if (::mkdir(path.c_str(), 0755) == 0)
        return;
    if (errno != EEXIST)
        throw Poco::CreateFileException(systemError("cannot create folder", path));
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0)
        throw Poco::FileException(systemError("cannot inspect", path));
    if (!S_ISDIR(info.st_mode))
        throw PackageRefusedException("not a folder (or a symbolic link): " + path);
}

// The folders of a checked entry name, made one level at a time below `target`;
// returns the entry's full path.
std::string prepareEntry(const std::string& target, const std::string& name, bool isDirectory)
{
    Poco::StringTokenizer parts(name, "/", Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    std::string path = target;
    const std::size_t folders = isDirectory ? parts.count() : parts.count() - 1;
    for (std::size_t i = 0; i < folders; ++i)
    {
        if (parts[i] == ".")
            continue;
        path += "/" + parts[i];
        makeFolder(path);
    }
    if (!isDirectory)
        path += "/" + parts[parts.count() - 1];
    return path;
}

class FileDescriptor
{
public:
    explicit FileDescriptor(int fd) : _fd(fd) {}
    ~FileDescriptor()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return _fd; }
    // Closes now; false when the close reports an error.
    bool close()
    {
        const int fd = _fd;
        _fd = -1;
        return ::close(fd) == 0;
    }

private:
    int _fd;
};

void writeAll(int fd, const char* data, std::size_t size, const std::string& path)
{
    while (size > 0)
    {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            throw Poco::WriteFileException(systemError("cannot write", path));
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

} // namespace

std::string PackageInstaller::packageName(const std::string& fileName)
{
    std::string name = fileName;
    const std::size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos)
        name.erase(0, slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos)
        name.erase(dot);
    bool plain = !name.empty() && name != "." && name != "..";
    for (char c : name)
        plain = plain && isPlainNameChar(c);
    if (!plain)
        throw PackageRefusedException("invalid package name: " + fileName);
    return name;
}

std::uint64_t PackageInstaller::spool(std::istream& in, const std::string& path) const
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw Poco::CreateFileException(path);
    char buffer[8192];
    std::uint64_t total = 0;
    while (in)
    {
        in.read(buffer, sizeof(buffer));
        const std::streamsize got = in.gcount();
        total += static_cast<std::uint64_t>(got);
        if (total > _limits.maxArchiveBytes)
            throw PackageTooLargeException(Poco::format("archive over %Lu bytes", _limits.maxArchiveBytes));
        out.write(buffer, got);
    }
    out.flush();
    if (!out)
        throw Poco::WriteFileException(path);
    return total;
}

void PackageInstaller::checkSignature(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    char start[4] = {};
    in.read(start, sizeof(start));
    const std::string signature(start, static_cast<std::size_t>(in.gcount()));
    // A local file header, or the end record of an archive without entries.
    if (signature != std::string("PK\x03\x04", 4) && signature != std::string("PK\x05\x06", 4))
        throw Poco::Zip::ZipException("not a zip archive");
}

std::size_t PackageInstaller::countMetaFiles(const Poco::Zip::ZipArchive& archive)
{
    static const std::string kMeta = "meta.prop";
    std::size_t count = 0;
    for (auto it = archive.headerBegin(); it != archive.headerEnd(); ++it)
    {
        if (it->second.isDirectory())
            continue;
        const std::string& name = it->first;
        const std::size_t slash = name.rfind('/');
        const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
        if (last.size() >= kMeta.size() && last.compare(last.size() - kMeta.size(), kMeta.size(), kMeta) == 0)
            ++count;
    }
    return count;
}

bool PackageInstaller::isSafeEntryName(const std::string& name)
{
    if (name.empty() || name.front() == '/' || name.front() == '~')
        return false;
    if (name.find('\\') != std::string::npos || name.find('\0') != std::string::npos)
        return false;
    // A drive letter ("C:") means an absolute name elsewhere; refuse it too.
    if (name.size() >= 2 && name[1] == ':')
        return false;
    bool hasComponent = false;
    Poco::StringTokenizer parts(name, "/", Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    for (const std::string& part : parts)
    {
        if (part == "..")
            return false;
        if (part != ".")
            hasComponent = true;
    }
    return hasComponent;
}

void PackageInstaller::check(const Poco::Zip::ZipArchive& archive) const
{
    std::size_t entries = 0;
    std::uint64_t total = 0;
    // The local headers are what gets unpacked; the central directory tells the kind
    // of each entry. Both must agree and both are checked.
    for (auto it = archive.headerBegin(); it != archive.headerEnd(); ++it)
    {
        const Poco::Zip::ZipLocalFileHeader& header = it->second;
        if (++entries > _limits.maxEntries)
            throw PackageTooLargeException(Poco::format("more than %z entries", _limits.maxEntries));
        if (!isSafeEntryName(it->first))
            throw PackageRefusedException("unsafe entry name: " + it->first);
        if (header.isEncrypted())
            throw PackageRefusedException("encrypted entry: " + it->first);
        total += header.getUncompressedSize();
        if (total > _limits.maxTotalBytes)
            throw PackageTooLargeException(Poco::format("entries over %Lu bytes", _limits.maxTotalBytes));
    }
    std::size_t listed = 0;
    for (auto it = archive.fileInfoBegin(); it != archive.fileInfoEnd(); ++it)
    {
        ++listed;
        if (!isSafeEntryName(it->first))
            throw PackageRefusedException("unsafe entry name: " + it->first);
        if (isSymbolicLink(it->second))
            throw PackageRefusedException("symbolic link entry: " + it->first);
        auto header = archive.findHeader(it->first);
        if (header == archive.headerEnd() || header->second.getUncompressedSize() != it->second.getUncompressedSize())
            throw PackageRefusedException("entry does not match the archive directory: " + it->first);
    }
    if (listed != entries)
        throw PackageRefusedException("entries do not match the archive directory");
}

void PackageInstaller::unpack(const Poco::Zip::ZipArchive& archive, const std::string& archivePath,
                              const Poco::Path& target) const
{
    const std::string root = Poco::Path(target).makeDirectory().toString();
    const std::string base = root.substr(0, root.size() - 1);  // without the final "/"
    makeFolder(base);
    std::ifstream in(archivePath, std::ios::binary);
    if (!in)
        throw Poco::OpenFileException(archivePath);
    std::uint64_t total = 0;
    char buffer[8192];
    for (auto it = archive.headerBegin(); it != archive.headerEnd(); ++it)
    {
        const Poco::Zip::ZipLocalFileHeader& header = it->second;
        if (header.isDirectory())
        {
            prepareEntry(base, it->first, true);
            continue;
        }
        const std::string path = prepareEntry(base, it->first, false);
        FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (fd.get() < 0)
            throw Poco::CreateFileException(systemError("cannot create", path));
        try
        {
            in.clear();
            Poco::Zip::ZipInputStream entry(in, header, true);
            std::uint64_t written = 0;
            while (entry)
            {
                entry.read(buffer, sizeof(buffer));
                const std::size_t got = static_cast<std::size_t>(entry.gcount());
                written += got;
                total += got;
                // The sizes in the headers are claims: count what really comes out.
                if (written > header.getUncompressedSize() || total > _limits.maxTotalBytes)
                    throw PackageTooLargeException("entry larger than declared: " + it->first);
                writeAll(fd.get(), buffer, got, path);
            }
            if (written != header.getUncompressedSize() || !entry.crcValid())
                throw PackageRefusedException("damaged entry: " + it->first);
            if (!fd.close())
                throw Poco::WriteFileException(systemError("cannot write", path));
        }
        catch (...)
        {
            ::unlink(path.c_str());
            throw;
        }
    }
}
