#pragma once

#include <sys/types.h>

#include <string>

#include "Util/FileDescriptor.h"

// One server per configuration folder: an exclusive lock (flock) on a file of the
// folder, held until the process ends, whichever way it ends (the system lets go of it
// with the last descriptor). The file holds the holder's process id, so a start that
// is refused can name the server that runs. The descriptor closes on exec: no program
// the server starts keeps the lock. Main thread only.
class InstanceLock
{
public:
    InstanceLock() = default;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the lock on the file at `path` (made with mode 0600 when missing; a
    // symbolic link is not followed) and writes this process's id into it. True once
    // held; false when another process holds it, whose id holder() then gives. Throws
    // the Poco file exception naming `path` when the file cannot be opened or locked.
    bool acquire(const std::string& path);

    // The id the holder wrote into the file after a refused acquire; 0 when it has
    // not written one yet.
    pid_t holder() const { return _holder; }

    bool held() const { return _file.isOpen(); }

private:
    FileDescriptor _file;
    pid_t _holder = 0;
};
