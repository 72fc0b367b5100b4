#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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

inline std::string makeZip(const std::vector<ZipEntry>& entries)
{
    std::ostringstream out;
    Poco::Zip::Compress compress(out, true);
    for (const ZipEntry& entry : entries)
    {
        const Poco::Path path(entry.name, Poco::Path::PATH_UNIX);
        if (!entry.name.empty() && entry.name.back() == '/')
        {
            compress.addDirectory(path, Poco::DateTime());
            continue;
        }
        std::istringstream in(entry.content);
        compress.addFile(in, Poco::DateTime(), path);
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
