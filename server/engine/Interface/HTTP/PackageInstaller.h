#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>

#include <Poco/Exception.h>

namespace Poco {
class Path;
namespace Zip { class ZipArchive; }
}

// A package the installer refuses because of what it holds (an unsafe entry name, a
// symbolic link, an encrypted entry); answered 400.
POCO_DECLARE_EXCEPTION(, PackageRefusedException, Poco::DataException)
// A package over one of the installer's bounds; answered 413.
POCO_DECLARE_EXCEPTION(, PackageTooLargeException, PackageRefusedException)

// Unpacks remote packages (zip archives) below the installation folder. Every entry of
// an archive is checked before anything is written: names that are absolute or climb
// out of the target folder ("..", "~", backslashes), symbolic links, encrypted entries
// and archives over the bounds refuse the whole package. Unpacking never follows a
// symbolic link: folders are made one level at a time and checked, files are opened
// without following links. No state; any thread.
class PackageInstaller
{
public:
    struct Limits
    {
        std::uint64_t maxArchiveBytes = 64ull * 1024 * 1024;  // the uploaded archive
        std::size_t maxEntries = 4096;                          // entries, folders included
        std::uint64_t maxTotalBytes = 256ull * 1024 * 1024;    // all entries unpacked
    };

    PackageInstaller() = default;
    explicit PackageInstaller(const Limits& limits) : _limits(limits) {}

    const Limits& limits() const { return _limits; }

    // The folder name of a package given as a file name: its last path component
    // without its last extension ("dir/my.remote.zip" gives "my.remote"). Throws
    // PackageRefusedException unless the result is a plain name of ASCII letters,
    // digits, "-", "." and "_" other than "." and "..".
    static std::string packageName(const std::string& fileName);

    // Copies `in` to the file `path` (created or replaced) and returns the number of
    // bytes; throws PackageTooLargeException past maxArchiveBytes.
    std::uint64_t spool(std::istream& in, const std::string& path) const;

    // Throws Poco::Zip::ZipException unless the file begins as a zip archive does (the
    // archive reader takes anything else for an empty archive).
    static void checkSignature(const std::string& path);

    // The number of file entries whose last name component ends with "meta.prop".
    static std::size_t countMetaFiles(const Poco::Zip::ZipArchive& archive);

    // Checks every entry of the archive against the rules and bounds above; throws
    // PackageRefusedException (or PackageTooLargeException) naming the first fault.
    void check(const Poco::Zip::ZipArchive& archive) const;

    // Unpacks every entry of the checked archive read from `archivePath` below
    // `target` (made when missing; it must not be a symbolic link), keeping the
    // entries' folders and replacing files. An entry that does not unpack completely
    // is removed, and the error passes.
    void unpack(const Poco::Zip::ZipArchive& archive, const std::string& archivePath, const Poco::Path& target) const;

    // Whether an entry name stays below the folder it is unpacked into.
    static bool isSafeEntryName(const std::string& name);

private:
    Limits _limits;
};
