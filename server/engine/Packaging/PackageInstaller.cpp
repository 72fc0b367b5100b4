#include "Packaging/PackageInstaller.h"

#include <cerrno>
#include <map>
#include <memory>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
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

#include "Packaging/FolderTree.h"
#include "Remotes/Loader.h"
#include "Util/AtomicFile.h"
#include "Util/ErrorText.h"
#include "Util/FileDescriptor.h"

POCO_IMPLEMENT_EXCEPTION(PackageRefusedException, Poco::DataException, "Package refused")
POCO_IMPLEMENT_EXCEPTION(PackageTooLargeException, PackageRefusedException, "Package too large")

namespace {

bool isPlainNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// Makes `path` a folder unless it is one; refuses anything else in its place, a
// symbolic link included.
void makeFolder(const std::string& path)
{
    if (::mkdir(path.c_str(), 0755) == 0)
        return;
    if (errno != EEXIST)
        throw Poco::CreateFileException(systemErrorText("cannot create folder " + path, errno));
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0)
        throw Poco::FileException(systemErrorText("cannot inspect " + path, errno));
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

// A new empty work folder `<folder>/.zrserver-<kind><name>-XXXXXX`.
std::string makeWorkFolder(const std::string& folder, const std::string& kind, const std::string& name)
{
    std::string pattern = folder + "/" + Loader::kWorkFolderPrefix + kind + name + "-XXXXXX";
    std::vector<char> text(pattern.begin(), pattern.end());
    text.push_back('\0');
    if (!::mkdtemp(text.data()))
        throw Poco::CreateFileException(systemErrorText("cannot create folder " + pattern, errno));
    return text.data();
}

const char* const kStagingKind = "package-";
const char* const kRetiredKind = "retired-";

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

std::uint64_t PackageInstaller::spool(std::istream& in, std::ostream& out) const
{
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
        throw Poco::WriteFileException("cannot spool the upload");
    return total;
}

ZipDirectory PackageInstaller::readDirectory(std::istream& archive, std::uint64_t size) const
{
    return ZipDirectory::read(archive, size, _limits.maxEntries, _limits.maxTotalBytes);
}

std::size_t PackageInstaller::countMetaFiles(const ZipDirectory& directory)
{
    static const std::string kMeta = "meta.prop";
    std::size_t count = 0;
    for (const ZipDirectory::Entry& entry : directory.entries())
    {
        if (entry.isDirectory)
            continue;
        const std::string& name = entry.name;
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

void PackageInstaller::check(const Poco::Zip::ZipArchive& archive, const ZipDirectory& directory)
{
    std::map<std::string, const ZipDirectory::Entry*> checked;
    for (const ZipDirectory::Entry& entry : directory.entries())
        checked[entry.name] = &entry;
    // The local headers are what gets unpacked, the library's directory tells the kind
    // of each entry: both must be what was checked.
    std::size_t headers = 0;
    for (auto it = archive.headerBegin(); it != archive.headerEnd(); ++it, ++headers)
    {
        const auto found = checked.find(it->first);
        if (found == checked.end() || found->second->uncompressedSize != it->second.getUncompressedSize() ||
            found->second->compressedSize != it->second.getCompressedSize())
            throw PackageRefusedException("entry does not match the archive directory: " + it->first);
    }
    std::size_t listed = 0;
    for (auto it = archive.fileInfoBegin(); it != archive.fileInfoEnd(); ++it, ++listed)
    {
        const auto found = checked.find(it->first);
        if (found == checked.end() || found->second->uncompressedSize != it->second.getUncompressedSize())
            throw PackageRefusedException("entry does not match the archive directory: " + it->first);
    }
    if (headers != checked.size() || listed != checked.size())
        throw PackageRefusedException("entries do not match the archive directory");
}

void PackageInstaller::install(const Poco::Zip::ZipArchive& archive, std::istream& data,
                               const Poco::Path& target) const
{
    const Poco::Path file = Poco::Path(target).makeFile();
    const std::string base = file.toString();
    const std::string name = file.getFileName();
    std::string parent = file.parent().toString();
    if (parent.size() > 1 && parent.back() == '/')
        parent.pop_back();
    std::string staging = makeWorkFolder(parent, kStagingKind, name);
    try
    {
        struct stat info;
        const bool replacing = ::lstat(base.c_str(), &info) == 0;
        if (replacing && !S_ISDIR(info.st_mode))
            throw PackageRefusedException("not a folder (or a symbolic link): " + base);
        unpack(archive, data, staging);
        // The old package's other files (settings among them) are taken only now, and
        // saves wait until the new package is in place, so that none is lost.
        std::unique_ptr<AtomicWritesPaused> paused;
        if (replacing)
        {
            paused = std::make_unique<AtomicWritesPaused>();
            takeOldFiles(base, staging);
        }
        // The folders' entries must be on disk before the package is moved into place.
        FolderTree::syncAll(staging);

        // One rename puts the complete package in place; the old one stays whole until then.
        if (!replacing)
        {
            if (::rename(staging.c_str(), base.c_str()) != 0)
                throw Poco::CreateFileException(systemErrorText("cannot move into place " + base, errno));
            staging.clear();
        }
        else if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, base.c_str(), RENAME_EXCHANGE) != 0)
        {
            if (errno != EINVAL && errno != ENOSYS)
                throw Poco::CreateFileException(systemErrorText("cannot move into place " + base, errno));
            // A file system that cannot swap two names: the old package goes aside first,
            // and removeUnfinished puts it back if a crash comes between the two renames.
            const std::string retired = makeWorkFolder(parent, kRetiredKind, name);
            if (::rename(base.c_str(), retired.c_str()) != 0)
            {
                ::rmdir(retired.c_str());
                throw Poco::CreateFileException(systemErrorText("cannot move aside " + base, errno));
            }
            if (::rename(staging.c_str(), base.c_str()) != 0)
            {
                const std::string error = systemErrorText("cannot move into place " + base, errno);
                ::rename(retired.c_str(), base.c_str());
                throw Poco::CreateFileException(error);
            }
            FolderTree::remove(staging);
            staging = retired;
        }
        syncFolder(parent);
    }
    catch (...)
    {
        if (!staging.empty())
            FolderTree::remove(staging);
        throw;
    }
    // The work folder now holds the old package, if there was one.
    if (!staging.empty())
        FolderTree::remove(staging);
}

void PackageInstaller::takeOldFiles(const std::string& old, const std::string& staging)
{
    try
    {
        FolderTree::linkMissing(old, staging);
    }
    catch (const Poco::FileExistsException& e)
    {
        // A file of the package where the old one has a folder or a symbolic link, or
        // the other way round.
        throw PackageRefusedException("not the kind of file the installed package has: " + e.message());
    }
}

void PackageInstaller::unpack(const Poco::Zip::ZipArchive& archive, std::istream& data, const std::string& base) const
{
    std::uint64_t total = 0;
    for (auto it = archive.headerBegin(); it != archive.headerEnd(); ++it)
    {
        const Poco::Zip::ZipLocalFileHeader& header = it->second;
        if (header.isDirectory())
        {
            prepareEntry(base, it->first, true);
            if (_hook)
                _hook(it->first);
            continue;
        }
        const std::string path = prepareEntry(base, it->first, false);
        data.clear();
        Poco::Zip::ZipInputStream entry(data, header, true);
        std::uint64_t written = 0;
        FolderTree::writeNewFile(path, 0644, [&](char* buffer, std::size_t size) -> std::size_t {
            std::size_t got = 0;
            if (entry)
            {
                entry.read(buffer, static_cast<std::streamsize>(size));
                got = static_cast<std::size_t>(entry.gcount());
            }
            written += got;
            total += got;
            // The sizes in the headers are claims: count what really comes out.
            if (written > header.getUncompressedSize() || total > _limits.maxTotalBytes)
                throw PackageTooLargeException("entry larger than declared: " + it->first);
            if (got == 0 && (written != header.getUncompressedSize() || !entry.crcValid()))
                throw PackageRefusedException("damaged entry: " + it->first);
            return got;
        });
        if (_hook)
            _hook(it->first);
    }
}

std::size_t PackageInstaller::removeUnfinished(const std::string& folder)
{
    const std::string staging = std::string(Loader::kWorkFolderPrefix) + kStagingKind;
    const std::string retired = std::string(Loader::kWorkFolderPrefix) + kRetiredKind;
    constexpr std::size_t kSuffix = 7;  // "-XXXXXX"
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str()))
    {
        while (const dirent* entry = ::readdir(dir))
        {
            const std::string name = entry->d_name;
            if (name.rfind(staging, 0) == 0 || name.rfind(retired, 0) == 0)
                names.push_back(name);
        }
        ::closedir(dir);
    }
    for (const std::string& name : names)
    {
        const std::string path = folder + "/" + name;
        if (name.rfind(retired, 0) == 0 && name.size() > retired.size() + kSuffix)
        {
            const std::string package = name.substr(retired.size(), name.size() - retired.size() - kSuffix);
            const std::string home = folder + "/" + package;
            struct stat info;
            if (package.find('/') == std::string::npos && ::lstat(home.c_str(), &info) != 0 &&
                ::rename(path.c_str(), home.c_str()) == 0)
                continue;
        }
        FolderTree::remove(path);
    }
    return names.size();
}
