#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

// The entries of a zip archive as its central directory lists them, read and checked
// by us before the archive library parses anything: the library trusts the sizes in
// the records it meets (a ZIP64 end record makes it allocate what the record claims),
// so an archive reaches it only when every byte is accounted for. Accepted: one part,
// no ZIP64, local headers that agree with the directory and follow one another with
// nothing between them, the directory right after them and its end record last (an
// archive comment may follow it). Value type; any thread.
class ZipDirectory
{
public:
    struct Entry
    {
        std::string name;                 // as stored; checked with PackageInstaller::isSafeEntryName
        bool isDirectory = false;         // the name ends with "/"
        std::uint64_t uncompressedSize = 0;
        std::uint64_t compressedSize = 0;
    };

    // Reads the archive of `size` bytes from the seekable `in`. Throws
    // Poco::Zip::ZipException when it is no zip archive; PackageRefusedException for
    // ZIP64, several parts, encryption, unknown compression, symbolic links, empty,
    // unsafe or repeated names and records that disagree; PackageTooLargeException when
    // the entries and the folders their names imply are more than maxEntries or the
    // declared sizes add up to more than maxTotalBytes.
    static ZipDirectory read(std::istream& in, std::uint64_t size, std::size_t maxEntries,
                             std::uint64_t maxTotalBytes);

    const std::vector<Entry>& entries() const { return _entries; }
    // The folders that unpacking makes: named by folder entries or on the path of any entry.
    std::size_t folderCount() const { return _folderCount; }
    std::uint64_t totalBytes() const { return _totalBytes; }

private:
    std::vector<Entry> _entries;
    std::size_t _folderCount = 0;
    std::uint64_t _totalBytes = 0;
};
