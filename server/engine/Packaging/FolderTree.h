#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <sys/types.h>

// Whole folder trees, handled without following symbolic links: the package installer's
// work folders. No state but the test seam; any thread.
class FolderTree
{
public:
    // Gives up to `size` bytes of a file's content at `data` and returns how many; 0 at
    // the end. May throw, which ends the file.
    using Source = std::function<std::size_t(char* data, std::size_t size)>;
    // The system's link(2), or a test's stand-in for it.
    using LinkCall = int (*)(const char* from, const char* to);

    // Removes path and, for a folder, everything below it; never throws.
    static void remove(const std::string& path);

    // Adds to the existing folder `to` whatever of the tree `from` it lacks: folders
    // (with the modes of `from`'s), files as further links to the same files (copied,
    // and flushed, where a link cannot be made), symbolic links as links; other kinds of
    // file are left out. A name that both hold stays as `to` has it when both are
    // folders (then filled in turn, with `from`'s mode) or both regular files; any other
    // pair throws Poco::FileExistsException naming the path in `to`. Throws
    // Poco::FileException when a file or folder cannot be made.
    static void linkMissing(const std::string& from, const std::string& to);

    // Makes the new file `path` (never through a symbolic link) with `mode`, writes what
    // `source` gives in chunks, flushes it to disk and closes it. Throws
    // Poco::FileException on failure, and whatever `source` throws; the file stays.
    static void writeNewFile(const std::string& path, mode_t mode, const Source& source);

    // Flushes the entries of the folder and of every folder below it to disk; never
    // throws.
    static void syncAll(const std::string& root);

    // Test seam: the call that links files (nullptr: link(2) again). Not for use while
    // trees are copied.
    static void setLinkCall(LinkCall link);
};
