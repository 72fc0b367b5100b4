#include "Packaging/ZipDirectory.h"

#include <algorithm>
#include <set>

#include <sys/stat.h>

#include <Poco/Format.h>
#include <Poco/StringTokenizer.h>
#include <Poco/Zip/ZipException.h>

#include "Packaging/PackageInstaller.h"

namespace {

// Record layouts (little-endian): the end record is 22 bytes and then its comment; a
// directory record 46 bytes, then name, extra field and comment; a local header 30
// bytes, then name and extra field.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kDirectorySize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kMaxComment = 0xffff;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
constexpr unsigned kHostUnix = 3;

const std::string kEndSignature("PK\x05\x06", 4);
const std::string kDirectorySignature("PK\x01\x02", 4);
const std::string kLocalSignature("PK\x03\x04", 4);
const std::string kDescriptorSignature("PK\x07\x08", 4);
const std::string kZip64EndSignature("PK\x06\x06", 4);
const std::string kZip64LocatorSignature("PK\x06\x07", 4);

std::uint32_t u16(const std::string& bytes, std::size_t at)
{
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
}

std::uint32_t u32(const std::string& bytes, std::size_t at)
{
    return u16(bytes, at) | u16(bytes, at + 2) << 16;
}

std::string readAt(std::istream& in, std::uint64_t offset, std::size_t count)
{
    std::string bytes(count, '\0');
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(&bytes[0], static_cast<std::streamsize>(count));
    if (static_cast<std::size_t>(in.gcount()) != count)
        throw Poco::Zip::ZipException("truncated zip archive");
    return bytes;
}

bool hasZip64Extra(const std::string& extra)
{
    for (std::size_t at = 0; at + 4 <= extra.size(); at += 4 + u16(extra, at + 2))
        if (u16(extra, at) == kZip64ExtraId)
            return true;
    return false;
}

// Whether `pattern` occurs anywhere in the first `size` bytes of `in`.
bool contains(std::istream& in, std::uint64_t size, const std::string& pattern)
{
    constexpr std::size_t kChunk = 64 * 1024;
    std::string window;
    for (std::uint64_t offset = 0; offset < size; offset += kChunk)
    {
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - offset));
        window = window.substr(window.size() < pattern.size() ? 0 : window.size() - (pattern.size() - 1)) +
                 readAt(in, offset, count);
        if (window.find(pattern) != std::string::npos)
            return true;
    }
    return false;
}

struct Record
{
    ZipDirectory::Entry entry;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t localOffset = 0;
};

// The entry's path as unpacking makes it: "." and empty components dropped.
std::vector<std::string> components(const std::string& name)
{
    std::vector<std::string> parts;
    Poco::StringTokenizer tokens(name, "/", Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    for (const std::string& token : tokens)
        if (token != ".")
            parts.push_back(token);
    return parts;
}

Record readDirectoryRecord(const std::string& bytes)
{
    Record record;
    const unsigned host = static_cast<unsigned char>(bytes[5]);
    record.flags = static_cast<std::uint16_t>(u16(bytes, 8));
    record.method = static_cast<std::uint16_t>(u16(bytes, 10));
    record.crc = u32(bytes, 16);
    record.entry.compressedSize = u32(bytes, 20);
    record.entry.uncompressedSize = u32(bytes, 24);
    record.localOffset = u32(bytes, 42);
    const std::string name = bytes.substr(kDirectorySize, u16(bytes, 28));
    const std::string extra = bytes.substr(kDirectorySize + name.size(), u16(bytes, 30));
    record.entry.name = name;
    record.entry.isDirectory = !name.empty() && name.back() == '/';

    if (name.empty())
        throw PackageRefusedException("empty entry name");
    if (!PackageInstaller::isSafeEntryName(name))
        throw PackageRefusedException("unsafe entry name: " + name);
    if (record.entry.compressedSize == 0xffffffffu || record.entry.uncompressedSize == 0xffffffffu ||
        record.localOffset == 0xffffffffu || hasZip64Extra(extra))
        throw PackageRefusedException("ZIP64 archives are not supported: " + name);
    if (u16(bytes, 34) != 0)
        throw PackageRefusedException("archives in several parts are not supported");
    if (record.flags & kFlagEncrypted)
        throw PackageRefusedException("encrypted entry: " + name);
    if (record.method != 0 && record.method != 8)
        throw PackageRefusedException(Poco::format("unsupported compression method %u: %s",
                                                   static_cast<unsigned>(record.method), name));
    if (record.method == 0 && record.entry.compressedSize != record.entry.uncompressedSize)
        throw PackageRefusedException("damaged entry: " + name);
    if (record.entry.isDirectory && record.entry.uncompressedSize != 0)
        throw PackageRefusedException("folder entry with content: " + name);
    if (host == kHostUnix && ((u32(bytes, 38) >> 16) & S_IFMT) == S_IFLNK)
        throw PackageRefusedException("symbolic link entry: " + name);
    return record;
}

// Checks the local header of `record`, which must begin at `offset`; returns where the
// next record begins.
std::uint64_t checkLocalHeader(std::istream& in, std::uint64_t size, const Record& record, std::uint64_t offset)
{
    const std::string& name = record.entry.name;
    if (record.localOffset != offset || offset + kLocalSize > size)
        throw PackageRefusedException("entry does not match the archive directory: " + name);
    const std::string fixed = readAt(in, offset, kLocalSize);
    const std::uint64_t nameSize = u16(fixed, 26);
    const std::uint64_t extraSize = u16(fixed, 28);
    if (fixed.compare(0, 4, kLocalSignature) != 0 || u16(fixed, 6) != record.flags || u16(fixed, 8) != record.method ||
        nameSize != name.size() || offset + kLocalSize + nameSize + extraSize > size ||
        readAt(in, offset + kLocalSize, name.size()) != name)
        throw PackageRefusedException("entry does not match the archive directory: " + name);
    if (hasZip64Extra(readAt(in, offset + kLocalSize + nameSize, static_cast<std::size_t>(extraSize))))
        throw PackageRefusedException("ZIP64 archives are not supported: " + name);
    std::uint64_t end = offset + kLocalSize + nameSize + extraSize + record.entry.compressedSize;
    if (end > size)
        throw PackageRefusedException("entry does not match the archive directory: " + name);
    if (!(record.flags & kFlagDataDescriptor))
    {
        if (u32(fixed, 14) != record.crc || u32(fixed, 18) != record.entry.compressedSize ||
            u32(fixed, 22) != record.entry.uncompressedSize)
            throw PackageRefusedException("entry does not match the archive directory: " + name);
        return end;
    }
    // Sizes and checksum follow the data, with or without a signature of their own.
    if (end + 16 <= size && readAt(in, end, 4) == kDescriptorSignature)
        end += 4;
    if (end + 12 > size)
        throw PackageRefusedException("entry does not match the archive directory: " + name);
    const std::string descriptor = readAt(in, end, 12);
    if (u32(descriptor, 0) != record.crc || u32(descriptor, 4) != record.entry.compressedSize ||
        u32(descriptor, 8) != record.entry.uncompressedSize)
        throw PackageRefusedException("entry does not match the archive directory: " + name);
    return end + 12;
}

} // namespace

ZipDirectory ZipDirectory::read(std::istream& in, std::uint64_t size, std::size_t maxEntries,
                                std::uint64_t maxTotalBytes)
{
    if (size < kEndSize)
        throw Poco::Zip::ZipException("not a zip archive");
    // The end record is the last one whose comment reaches exactly to the end.
    const std::uint64_t tailSize = std::min<std::uint64_t>(size, kEndSize + kMaxComment);
    const std::string tail = readAt(in, size - tailSize, static_cast<std::size_t>(tailSize));
    std::size_t at = tail.size() - kEndSize + 1;
    std::size_t found = std::string::npos;
    while (at > 0 && found == std::string::npos)
    {
        at = tail.rfind(kEndSignature, at - 1);
        if (at == std::string::npos)
            break;
        if (at + kEndSize <= tail.size() && at + kEndSize + u16(tail, at + 20) == tail.size())
            found = at;
    }
    if (found == std::string::npos)
        throw Poco::Zip::ZipException("not a zip archive");
    const std::string end = tail.substr(found, kEndSize);
    const std::uint64_t endOffset = size - tailSize + found;
    const std::uint32_t count = u16(end, 10);
    const std::uint64_t directorySize = u32(end, 12);
    const std::uint64_t directoryOffset = u32(end, 16);
    if ((found >= 20 && tail.compare(found - 20, 4, kZip64LocatorSignature) == 0) || count == 0xffff ||
        directorySize == 0xffffffffu || directoryOffset == 0xffffffffu)
        throw PackageRefusedException("ZIP64 archives are not supported");
    if (u16(end, 4) != 0 || u16(end, 6) != 0 || u16(end, 8) != count)
        throw PackageRefusedException("archives in several parts are not supported");
    if (count > maxEntries)
        throw PackageTooLargeException(Poco::format("more than %z entries", maxEntries));
    if (directoryOffset + directorySize != endOffset)
        throw PackageRefusedException("the archive directory is not where its end record says");

    ZipDirectory directory;
    std::vector<Record> records;
    std::set<std::string> names;
    std::set<std::string> files;
    std::set<std::string> folders;
    bool descriptors = false;
    const std::string listing = readAt(in, directoryOffset, static_cast<std::size_t>(directorySize));
    std::size_t offset = 0;
    for (std::uint32_t i = 0; i < count; ++i)
    {
        if (offset + kDirectorySize > listing.size() || listing.compare(offset, 4, kDirectorySignature) != 0)
            throw PackageRefusedException("damaged archive directory");
        const std::size_t recordSize = kDirectorySize + u16(listing, offset + 28) + u16(listing, offset + 30) +
                                       u16(listing, offset + 32);
        if (offset + recordSize > listing.size())
            throw PackageRefusedException("damaged archive directory");
        Record record = readDirectoryRecord(listing.substr(offset, recordSize));
        offset += recordSize;
        if (!names.insert(record.entry.name).second)
            throw PackageRefusedException("repeated entry name: " + record.entry.name);

        // Every folder on an entry's path is made when it unpacks: they count as entries.
        const std::vector<std::string> parts = components(record.entry.name);
        std::string path;
        for (std::size_t part = 0; part < parts.size(); ++part)
        {
            path += (part ? "/" : "") + parts[part];
            if (part + 1 < parts.size() || record.entry.isDirectory)
                folders.insert(path);
            else if (!files.insert(path).second)
                throw PackageRefusedException("repeated entry name: " + record.entry.name);
        }
        if (files.size() + folders.size() > maxEntries)
            throw PackageTooLargeException(Poco::format("more than %z entries and folders", maxEntries));
        directory._totalBytes += record.entry.uncompressedSize;
        if (directory._totalBytes > maxTotalBytes)
            throw PackageTooLargeException(Poco::format("entries over %Lu bytes", maxTotalBytes));
        descriptors = descriptors || (record.flags & kFlagDataDescriptor);
        records.push_back(std::move(record));
    }
    if (offset != listing.size())
        throw PackageRefusedException("damaged archive directory");
    for (const std::string& file : files)
        if (folders.count(file))
            throw PackageRefusedException("entry is both a file and a folder: " + file);

    // The library walks the archive from its first byte: every byte must be where the
    // directory says, with nothing between the records.
    std::vector<const Record*> byOffset;
    for (const Record& record : records)
        byOffset.push_back(&record);
    std::sort(byOffset.begin(), byOffset.end(),
              [](const Record* a, const Record* b) { return a->localOffset < b->localOffset; });
    std::uint64_t next = 0;
    for (const Record* record : byOffset)
        next = checkLocalHeader(in, size, *record, next);
    if (next != directoryOffset)
        throw PackageRefusedException("the archive holds data outside its entries");
    // The library finds sizes that follow the data by searching for them, so there it
    // could meet a record hidden in an entry's data; the only one that costs memory
    // before any check is the ZIP64 end record.
    if (descriptors && contains(in, size, kZip64EndSignature))
        throw PackageRefusedException("ZIP64 archives are not supported");

    for (Record& record : records)
        directory._entries.push_back(std::move(record.entry));
    directory._folderCount = folders.size();
    return directory;
}
