#pragma once

#include <string>

#include "Util/FileDescriptor.h"

// The console's reader of its input descriptor. It waits with poll and reads with
// read, so no lock of the C library's streams is held while it waits (anything that
// flushes every stream, as the C library's exit does, would wait for it). What it has read
// beyond a line stays for the next call: a character read alone leaves the rest of
// its line. Used by one thread at a time.
class ConsoleInput
{
public:
    // Reads from `descriptor` and closes it when it goes; -1 reads as an input that
    // has ended.
    explicit ConsoleInput(int descriptor);
    ConsoleInput(const ConsoleInput&) = delete;
    ConsoleInput& operator=(const ConsoleInput&) = delete;

    // Gives standard input to the console alone: returns a private copy of descriptor
    // 0 (closed on exec) and puts /dev/null in its place, so neither a script's
    // io.read nor a program a script starts reads the console's lines (they see the
    // end of input at once). -1 when there is no standard input. Main thread, before
    // any script runs.
    static int takeStandardInput();

    // Reads the next line, without its line feed, into `line`. False at the end of
    // the input (a last line without a line feed is still a line), on a read error,
    // or once `wakeDescriptor` (when not -1) is readable: a line typed only in part
    // is then dropped.
    bool readLine(std::string& line, int wakeDescriptor = -1);
    // Reads exactly one character; false as readLine.
    bool readChar(char& character, int wakeDescriptor = -1);

private:
    // Waits for input or the wake descriptor and appends what one read gives; false
    // when the input ended, failed or the wake descriptor is readable.
    bool fill(int wakeDescriptor);

    FileDescriptor _input;
    std::string _pending;  // read and not handed out yet
    bool _ended = false;   // the end of input or a read error was met
};
