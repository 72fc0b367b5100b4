#pragma once

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <sys/types.h>

// Asks writeFileAtomically to give the new file the permission bits of the file it
// replaces (0644 when there is none).
constexpr mode_t kKeepFileMode = static_cast<mode_t>(-1);

// Replaces the file at path with content so that a reader (or a crash) sees either the
// old file or the whole new one: the text goes to a new temporary file in the same
// folder (".<name>.saving-XXXXXX", locked while it is written), is flushed to disk,
// gets the mode and is renamed over path, and the folder is flushed. A path that is a
// symbolic link replaces the file the link leads to. The folder must exist. Throws
// Poco::CreateFileException or Poco::WriteFileException (the temporary file is
// removed) on failure. Safe from any thread; callers serialise writers of the same path.
void writeFileAtomically(const std::string& path, const std::string& content, mode_t mode);

// The same, but never replaces: false (and nothing written) when path already exists,
// so two processes making the same file at once agree on one content.
bool createFileExclusively(const std::string& path, const std::string& content, mode_t mode);

// Removes the temporary files that writers of path left when they were killed: those
// named as above whose lock is free and which are a few seconds old, so a writer at
// work in another process keeps its file. `unmarked` also takes the older form
// ".<name>.XXXXXX" (six letters or digits), for files that were written that way.
// Returns the number removed; never throws.
std::size_t removeLeftoverTemporaries(const std::string& path, bool unmarked = false);
// The same for several files, reading each of their folders once.
std::size_t removeLeftoverTemporaries(const std::vector<std::string>& paths, bool unmarked = false);

// Reads a whole regular file of at most maxBytes into content. False when the file is
// missing, unreadable, not a regular file (a FIFO is never waited on) or larger than
// maxBytes.
bool readWholeFile(const std::string& path, std::string& content, std::size_t maxBytes);

// Holds the writers above back, in this process, while it lives: a write at work is
// waited for, a new one waits. For a caller that takes the files of a folder and must
// see every write made so far (the package installer). Never within a writer's seam.
class AtomicWritesPaused
{
public:
    AtomicWritesPaused();
    AtomicWritesPaused(const AtomicWritesPaused&) = delete;
    AtomicWritesPaused& operator=(const AtomicWritesPaused&) = delete;

private:
    std::unique_lock<std::shared_mutex> _lock;
};

// Test seam: called with the temporary file's path after it is written and flushed,
// just before it is moved into place; an exception it throws fails the write. An
// empty function (the default) does nothing. Not for concurrent use with writers.
void setAtomicFileBeforeRename(std::function<void(const std::string& temporary)> hook);
