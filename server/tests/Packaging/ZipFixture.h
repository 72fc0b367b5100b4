#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <Poco/Checksum.h>
#include <Poco/DateTime.h>
#include <Poco/Path.h>
#include <Poco/Zip/Compress.h>

// Zip archives made in memory for the package tests. Names a well-behaved writer
// refuses ("../x", "/tmp/x") are made by writing a harmless name of the same length
// and replacing its bytes afterwards (names are not covered by the checksums).
struct ZipEntry
{
    std::string name;     // ends with "/" for a folder
    std::string content;
};

// `seekable` false writes the sizes after each entry's data (as streaming writers
// do); `stored` leaves the content uncompressed.
inline std::string makeZip(const std::vector<ZipEntry>& entries, bool seekable = true, bool stored = false)
{
    std::ostringstream out;
    Poco::Zip::Compress compress(out, seekable);
    for (const ZipEntry& entry : entries)
    {
        const Poco::Path path(entry.name, Poco::Path::PATH_UNIX);
        if (!entry.name.empty() && entry.name.back() == '/')
        {
            compress.addDirectory(path, Poco::DateTime());
            continue;
        }
        std::istringstream in(entry.content);
        compress.addFile(in, Poco::DateTime(), path,
                         stored ? Poco::Zip::ZipCommon::CM_STORE : Poco::Zip::ZipCommon::CM_DEFLATE);
    }
    compress.close();
    return out.str();
}

// Every occurrence of `from` replaced by `to` (same length).
inline std::string patchZip(std::string zip, const std::string& from, const std::string& to)
{
    for (std::size_t at = zip.find(from); at != std::string::npos; at = zip.find(from, at + to.size()))
        zip.replace(at, from.size(), to);
    return zip;
}

// Marks the central directory entry `name` as a symbolic link made on Unix.
inline std::string markSymbolicLink(std::string zip, const std::string& name)
{
    const std::string signature("PK\x01\x02", 4);
    for (std::size_t at = zip.find(signature); at != std::string::npos; at = zip.find(signature, at + 4))
    {
        const auto u16 = [&](std::size_t offset) {
            return static_cast<std::size_t>(static_cast<unsigned char>(zip[at + offset])) |
                   static_cast<std::size_t>(static_cast<unsigned char>(zip[at + offset + 1])) << 8;
        };
        if (zip.compare(at + 46, u16(28), name) != 0 || u16(28) != name.size())
            continue;
        zip[at + 5] = 3;  // made by: Unix
        const std::uint32_t attributes = 0120777u << 16;  // S_IFLNK | 0777
        for (int i = 0; i < 4; ++i)
            zip[at + 38 + i] = static_cast<char>((attributes >> (8 * i)) & 0xff);
    }
    return zip;
}

// A remote package: meta.prop, a script and a layout below `folder`.
inline std::string remotePackage(const std::string& folder, const std::string& id, const std::string& script)
{
    return makeZip({{folder + "/meta.prop", "meta.id=" + id + "\nmeta.name=" + id + " name\nmeta.author=Tests\n"},
                    {folder + "/remote.lua", script},
                    {folder + "/layout.xml", "<layout><button text='Go' onclick='go'/></layout>"}});
}

// An archive written byte by byte, for shapes no well-behaved writer makes: every
// entry stored, its uncompressed size declared as `declared` when that is set, and
// `beforeEnd` placed between the directory and its end record (whose offsets stay
// those of the directory).
struct RawEntry
{
    std::string name;
    std::string data;
    std::uint32_t declared = 0xfffffffeu;  // unset: the size of data
};

inline void putLittle(std::string& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

inline std::string rawZip(const std::vector<RawEntry>& entries, const std::string& beforeEnd = std::string())
{
    std::string out;
    std::string directory;
    for (const RawEntry& entry : entries)
    {
        Poco::Checksum crc(Poco::Checksum::TYPE_CRC32);
        crc.update(entry.data);
        const std::uint32_t declared =
            entry.declared == 0xfffffffeu ? static_cast<std::uint32_t>(entry.data.size()) : entry.declared;
        std::string common;
        putLittle(common, 20, 2);  // version needed
        putLittle(common, 0, 2);   // flags
        putLittle(common, 0, 2);   // stored
        putLittle(common, 0, 4);   // time and date
        putLittle(common, crc.checksum(), 4);
        putLittle(common, entry.data.size(), 4);
        putLittle(common, declared, 4);
        putLittle(common, entry.name.size(), 2);
        putLittle(common, 0, 2);  // extra field
        const std::size_t offset = out.size();
        out += std::string("PK\x03\x04", 4) + common + entry.name + entry.data;
        directory += std::string("PK\x01\x02", 4);
        putLittle(directory, 20, 2);  // made by
        directory += common;
        putLittle(directory, 0, 2);   // comment
        putLittle(directory, 0, 2);   // disk
        putLittle(directory, 0, 2);   // internal attributes
        putLittle(directory, 0, 4);   // external attributes
        putLittle(directory, offset, 4);
        directory += entry.name;
    }
    const std::size_t directoryOffset = out.size();
    out += directory + beforeEnd + std::string("PK\x05\x06", 4);
    putLittle(out, 0, 4);  // disks
    putLittle(out, entries.size(), 2);
    putLittle(out, entries.size(), 2);
    putLittle(out, directory.size(), 4);
    putLittle(out, directoryOffset, 4);
    putLittle(out, 0, 2);
    return out;
}

// A ZIP64 end record claiming `claimed` bytes of its own, and its locator, as they
// stand before the end record.
inline std::string zip64EndRecords(std::uint64_t claimed, std::uint64_t at)
{
    std::string out("PK\x06\x06", 4);
    putLittle(out, claimed, 8);
    putLittle(out, 45, 2);
    putLittle(out, 45, 2);
    putLittle(out, 0, 8);   // disks
    putLittle(out, 1, 8);   // entries here
    putLittle(out, 1, 8);   // entries in all
    putLittle(out, 0, 8);   // directory size
    putLittle(out, 0, 8);   // directory offset
    out += std::string("PK\x06\x07", 4);
    putLittle(out, 0, 4);
    putLittle(out, at, 8);
    putLittle(out, 1, 4);
    return out;
}

// Declares `size` as the uncompressed size of the entry `name` in its local header and
// its directory record.
inline std::string declareSize(std::string zip, const std::string& name, std::uint32_t size)
{
    for (std::size_t at = zip.find(name); at != std::string::npos; at = zip.find(name, at + 1))
    {
        std::size_t field = std::string::npos;
        if (at >= 30 && zip.compare(at - 30, 4, std::string("PK\x03\x04", 4)) == 0)
            field = at - 30 + 22;
        else if (at >= 46 && zip.compare(at - 46, 4, std::string("PK\x01\x02", 4)) == 0)
            field = at - 46 + 24;
        if (field == std::string::npos)
            continue;
        for (int i = 0; i < 4; ++i)
            zip[field + i] = static_cast<char>((size >> (8 * i)) & 0xff);
    }
    return zip;
}
