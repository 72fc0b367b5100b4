#pragma once

#include <mutex>
#include <string>

// The file that names the server's process id (--pidfile), for scripts and service
// managers. Written once the configuration folder's lock is held, so a start that is
// refused never writes over the file of the server that runs; removed when the run
// ends, and only while it still names this process. Written on the main thread;
// removed on it, or on the thread that takes a signal which ends the process at once.
class PidFile
{
public:
    PidFile() = default;
    // remove.
    ~PidFile();
    PidFile(const PidFile&) = delete;
    PidFile& operator=(const PidFile&) = delete;

    // Writes this process's id and a line feed as the whole content of the file at
    // `path`. A symbolic link is not followed and anything but a regular file is
    // refused, so a file planted in a shared folder (a link, a pipe that would block
    // the start) never redirects the write. Throws the Poco file exception naming
    // `path` (a folder that is not there or not writable, a file of another user).
    void write(const std::string& path);

    // Removes the file when it still holds what write put there; never throws.
    void remove();

private:
    std::mutex _mutex;
    std::string _path;     // guarded by _mutex; empty while nothing is written
    std::string _content;  // guarded by _mutex
};
