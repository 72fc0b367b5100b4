#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <string>

#include <Poco/Exception.h>

#include "Packaging/ZipDirectory.h"

namespace Poco {
class Path;
namespace Zip { class ZipArchive; }
}

// A package the installer refuses because of what it holds (an unsafe entry name, a
// symbolic link, an encrypted entry, ZIP64); answered 400.
POCO_DECLARE_EXCEPTION(, PackageRefusedException, Poco::DataException)
// A package over one of the installer's bounds; answered 413.
POCO_DECLARE_EXCEPTION(, PackageTooLargeException, PackageRefusedException)

// Unpacks remote packages (zip archives) below the installation folder. The archive's
// own records are read and checked first (ZipDirectory) and the library's reading of
// it must agree: names that are empty, absolute or climb out of the target folder
// ("..", "~", backslashes), symbolic links, encrypted entries, ZIP64 and archives over
// the bounds refuse the whole package. A package is unpacked into a work folder beside
// its target (which the loader never searches), flushed and moved into place in one
// step, so a crash leaves the old package whole or the new one complete; a refused
// install leaves nothing. A reinstall keeps the old package's other files as they are
// when it ends (the process's atomic writes wait while they are taken). Unpacking never follows a symbolic link. Any thread;
// callers serialise installs into one folder.
class PackageInstaller
{
public:
    struct Limits
    {
        std::uint64_t maxArchiveBytes = 64ull * 1024 * 1024;  // the uploaded archive
        std::size_t maxEntries = 4096;                          // entries and folders
        std::uint64_t maxTotalBytes = 64ull * 1024 * 1024;     // all entries unpacked
    };

    // Test seam: called with each entry's name after it is unpacked into the work
    // folder, before the package is moved into place.
    using EntryHook = std::function<void(const std::string& name)>;

    PackageInstaller() = default;
    explicit PackageInstaller(const Limits& limits, EntryHook hook = EntryHook())
        : _limits(limits), _hook(std::move(hook))
    {
    }

    const Limits& limits() const { return _limits; }

    // The folder name of a package given as a file name: its last path component
    // without its last extension ("dir/my.remote.zip" gives "my.remote"). Throws
    // PackageRefusedException unless the result is a plain name of ASCII letters,
    // digits, "-", "." and "_" other than "." and "..".
    static std::string packageName(const std::string& fileName);

    // Copies `in` to `out` and returns the number of bytes; throws
    // PackageTooLargeException past maxArchiveBytes.
    std::uint64_t spool(std::istream& in, std::ostream& out) const;

    // Reads and checks the records of the archive of `size` bytes in the seekable
    // `archive` with this installer's bounds (see ZipDirectory::read).
    ZipDirectory readDirectory(std::istream& archive, std::uint64_t size) const;

    // The number of file entries whose last name component ends with "meta.prop".
    static std::size_t countMetaFiles(const ZipDirectory& directory);

    // Throws PackageRefusedException unless the library lists exactly the entries of
    // the checked directory, with the same sizes.
    static void check(const Poco::Zip::ZipArchive& archive, const ZipDirectory& directory);

    // Unpacks every entry of the checked archive (read from `data`) as the package
    // folder `target`, adds the files of an existing package there that the archive
    // lacks (linked, not copied byte by byte: a settings file saved during the unpack
    // is kept), then moves it into place in one step. The folder above `target` must exist; `target` must not be a
    // symbolic link. On failure nothing of the install is left and the error passes.
    void install(const Poco::Zip::ZipArchive& archive, std::istream& data, const Poco::Path& target) const;

    // Cleans up after installs that a crash cut short in `folder`: removes their work
    // folders and puts back a package that was moved aside and not replaced. Returns
    // the number of work folders handled; never throws.
    static std::size_t removeUnfinished(const std::string& folder);

    // Whether an entry name stays below the folder it is unpacked into.
    static bool isSafeEntryName(const std::string& name);

private:
    // Links the files of the installed package `old` that the unpacked package lacks
    // into `staging`; a name whose kinds differ refuses the package.
    static void takeOldFiles(const std::string& old, const std::string& staging);
    void unpack(const Poco::Zip::ZipArchive& archive, std::istream& data, const std::string& base) const;

    Limits _limits;
    EntryHook _hook;
};
