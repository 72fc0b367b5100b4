#pragma once

#include <string>

#include <sys/types.h>

// Replaces the file at path with content so that a reader (or a crash) sees either the
// old file or the whole new one: the text goes to a new temporary file in the same
// folder, is flushed to disk, gets the mode and is renamed over path. The folder must
// exist. Throws Poco::CreateFileException or Poco::WriteFileException (the temporary
// file is removed) on failure. Safe from any thread; callers serialise writers of the
// same path.
void writeFileAtomically(const std::string& path, const std::string& content, mode_t mode);

// The same, but never replaces: false (and nothing written) when path already exists,
// so two processes making the same file at once agree on one content.
bool createFileExclusively(const std::string& path, const std::string& content, mode_t mode);

// Reads a whole regular file of at most maxBytes into content. False when the file is
// missing, unreadable, not a regular file or larger than maxBytes.
bool readWholeFile(const std::string& path, std::string& content, std::size_t maxBytes);
