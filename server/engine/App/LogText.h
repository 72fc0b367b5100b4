#pragma once

#include <cstddef>
#include <string>

// Log lines have a bounded length, whatever their source: a text of many megabytes
// (a script's print or error value) must not fill the log file, the in-memory buffer
// or the server's memory.

// The most bytes of text one log message carries, its cut mark included. The log
// fan-out cuts every longer message before it formats or hands it on.
constexpr std::size_t kMaxLogText = 64 * 1024;

// The most bytes of a script's text (a print, a log call, an error value) taken into
// a log message. Such texts are cut where they are read, so that no copy of the whole
// is made on the way, and this leaves room within kMaxLogText for the words a message
// puts around them.
constexpr std::size_t kMaxScriptLogText = kMaxLogText - 4 * 1024;

// The `size` bytes at `data` when they are at most `limit`; otherwise at most `limit`
// bytes: their first bytes, cut before a UTF-8 character that would not fit whole, and
// the mark " [... N bytes cut]" saying how many were left out. `limit` is at least 64.
std::string cutLogText(const char* data, std::size_t size, std::size_t limit = kMaxLogText);
