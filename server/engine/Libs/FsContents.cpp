// The fs functions that read, write, create, delete, copy, move and list.
#include "Libs/FsModule.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include <Poco/DirectoryIterator.h>
#include <Poco/Exception.h>
#include <Poco/File.h>

#include "Util/BlockingSection.h"
#include "Util/FileDescriptor.h"
#include "Libs/InstanceContext.h"
#include "Libs/LuaValues.h"
#include "Libs/ScriptGuard.h"

namespace {

// The whole file, its bytes charged to `charge` (of the script's state) before they
// are held: a regular file larger than what the memory cap leaves is refused before a
// byte is read; anything else (a pipe, a device) is charged as it grows. Throws the
// file exception of an errno value naming `path`, or MemoryRefused.
std::string readWholeFile(lua_State* state, const std::string& path, MemoryCharge& charge)
{
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) throwFileError(path, errno);
    std::string content;
    struct stat status;
    if (::fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
        const auto size = static_cast<std::size_t>(status.st_size);
        ScriptGuard::charge(state, charge, size);
        content.reserve(size);
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof(buffer));
        if (n > 0) {
            appendCharged(content, charge, buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return content;
        } else if (errno != EINTR) {
            throwFileError(path, errno);
        }
    }
}

// Every write and the close are checked: a full disk or an I/O error found only when
// the data reach the device raises the file error instead of passing for success.
void writeWholeFile(const std::string& path, const std::string& content, bool append)
{
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666));
    if (file.get() < 0) throwFileError(path, errno);
    writeFully(file, content, path);
    const int error = file.close();
    if (error != 0) throwFileError(path, error);
}

// The content argument: the value at index 2 as text ("no value" when absent).
void writeText(lua_State* state, bool append)
{
    InstanceContextPtr context = requireContext(state);
    const Poco::Path path = resolveArgument(state, *context, 1);
    writeWholeFile(path.toString(), luaToString(state, 2), append);
}

// The lines argument: every value of the last argument, when it is a table and not
// the path itself, each followed by a line feed; otherwise nothing.
void writeLines(lua_State* state, bool append)
{
    InstanceContextPtr context = requireContext(state);
    const Poco::Path path = resolveArgument(state, *context, 1);
    const int count = lua_gettop(state);
    std::string content;
    if (count >= 2 && lua_istable(state, count)) {
        lua_pushnil(state);
        while (lua_next(state, count) != 0) {
            content += luaToString(state, -1);
            content += '\n';
            lua_pop(state, 1);
        }
    }
    writeWholeFile(path.toString(), content, append);
}

// The byte as the listing compares it: tolower of the C library (the process's
// locale), where 0xFF, read as a signed char, is EOF and sorts below everything.
int listingKey(unsigned char byte)
{
    return byte == 0xFF ? -1 : std::tolower(byte);
}

bool listingBefore(const std::string& a, const std::string& b)
{
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        const int left = listingKey(static_cast<unsigned char>(a[i]));
        const int right = listingKey(static_cast<unsigned char>(b[i]));
        if (left != right) return left < right;
    }
    return a.size() < b.size();
}

using EntryFilter = bool (*)(const Poco::File&);

bool anyEntry(const Poco::File&)
{
    return true;
}

bool fileEntry(const Poco::File& entry)
{
    return entry.isFile();
}

bool folderEntry(const Poco::File& entry)
{
    return entry.isDirectory();
}

int listEntries(lua_State* state, EntryFilter accept)
{
    InstanceContextPtr context = requireContext(state);
    const bool hidden = lua_gettop(state) >= 2 && lua_toboolean(state, 2);
    Poco::Path folder = resolveArgument(state, *context, 1);
    folder.makeDirectory();
    const std::string prefix = folder.toString();
    std::vector<std::string> paths;
    for (Poco::DirectoryIterator it(folder), end; it != end; ++it) {
        const std::string& name = it.name();
        if (!hidden && !name.empty() && name[0] == '.') continue;
        const Poco::File entry(prefix + name);
        // An entry that cannot be examined (a dangling link) is not listed.
        try {
            if (!entry.exists()) continue;
        } catch (const Poco::FileException&) {
            continue;
        }
        if (accept(entry)) paths.push_back(prefix + name);
    }
    std::sort(paths.begin(), paths.end(), listingBefore);
    lua_createtable(state, static_cast<int>(paths.size()), 0);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        lua_pushlstring(state, paths[i].data(), paths[i].size());
        lua_rawseti(state, -2, static_cast<int>(i + 1));
    }
    return 1;
}

// The source and target path arguments.
void twoPaths(lua_State* state, Poco::Path& source, Poco::Path& target)
{
    InstanceContextPtr context = requireContext(state);
    source = resolveArgument(state, *context, 1);
    target = resolveArgument(state, *context, 2);
}

} // namespace

int fsRead(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    MemoryCharge charge = ScriptGuard::newCharge(state);
    const std::string content = readWholeFile(state, resolveArgument(state, *context, 1).toString(), charge);
    lua_pushlstring(state, content.data(), content.size());
    return 1;
}

int fsReadLines(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    MemoryCharge charge = ScriptGuard::newCharge(state);
    const std::string content = readWholeFile(state, resolveArgument(state, *context, 1).toString(), charge);
    lua_newtable(state);
    if (content.empty()) return 1;
    // CR LF, a lone CR and LF each end one line; after a final break an empty line. Each
    // line goes to Lua straight from the text (no copy of its own: the text alone is
    // charged) and, handed over as a zero-terminated text, ends at a zero byte.
    int index = 0;
    std::size_t begin = 0;
    const auto flush = [&](std::size_t end) {
        const char* line = content.data() + begin;
        lua_pushlstring(state, line, ::strnlen(line, end - begin));
        lua_rawseti(state, -2, ++index);
    };
    for (std::size_t i = 0; i < content.size(); ++i) {
        const char c = content[i];
        if (c == '\r' || c == '\n') {
            flush(i);
            if (c == '\r' && i + 1 < content.size() && content[i + 1] == '\n') ++i;
            begin = i + 1;
        }
    }
    flush(content.size());
    return 1;
}

int fsWrite(lua_State* state)
{
    writeText(state, false);
    return 0;
}

int fsAppend(lua_State* state)
{
    writeText(state, true);
    return 0;
}

int fsWriteLines(lua_State* state)
{
    writeLines(state, false);
    return 0;
}

int fsAppendLines(lua_State* state)
{
    writeLines(state, true);
    return 0;
}

int fsCreateFile(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    Poco::File(resolveArgument(state, *context, 1)).createFile();
    return 0;
}

int fsCreateDir(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    Poco::File(resolveArgument(state, *context, 1)).createDirectory();
    return 0;
}

int fsCreateDirs(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    Poco::File folder(resolveArgument(state, *context, 1));
    if (!folder.exists()) folder.createDirectories();
    return 0;
}

int fsDelete(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    Poco::File file(resolveArgument(state, *context, 1));
    const bool recursive = lua_gettop(state) >= 2 && lua_toboolean(state, 2);
    if (file.exists()) file.remove(recursive);
    return 0;
}

int fsRename(lua_State* state)
{
    Poco::Path source, target;
    twoPaths(state, source, target);
    Poco::File(source).renameTo(target.toString());
    return 0;
}

int fsMove(lua_State* state)
{
    Poco::Path source, target;
    twoPaths(state, source, target);
    // A move to another file system copies: as for fs.copy.
    const BlockingSection copying;
    Poco::File(source).moveTo(target.toString());
    return 0;
}

int fsCopy(lua_State* state)
{
    Poco::Path source, target;
    twoPaths(state, source, target);
    // Its reads and writes are the thread's system time, about 1.7 s per GiB: a large
    // copy is work the script asked for, not a runaway.
    const BlockingSection copying;
    Poco::File(source).copyTo(target.toString());
    return 0;
}

int fsList(lua_State* state)
{
    return listEntries(state, anyEntry);
}

int fsDirs(lua_State* state)
{
    return listEntries(state, folderEntry);
}

int fsFiles(lua_State* state)
{
    return listEntries(state, fileEntry);
}
