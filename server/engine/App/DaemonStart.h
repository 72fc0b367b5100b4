#pragma once

#include <optional>

#include "Util/FileDescriptor.h"

// A daemon's start as the command that asked for it sees it. The command forks the
// daemon and waits: it copies what the daemon writes on standard error meanwhile and
// ends with 0 once the daemon says it serves (ready), else with the daemon's own exit
// status. So a start that fails before it serves (the configuration folder's lock, the
// pid file, the configuration, the ports) says why where it was asked for, and never
// ends 0 with no server left running.
//
// Used on the main thread, fork before any thread starts.
class DaemonStart
{
public:
    DaemonStart() = default;
    DaemonStart(const DaemonStart&) = delete;
    DaemonStart& operator=(const DaemonStart&) = delete;

    // Forks. In the command: waits as above and returns the status it ends with (1
    // when the fork fails). In the daemon: a session of its own, umask 027, standard
    // input and output on the null device, standard error to the command until ready;
    // returns nothing.
    std::optional<int> fork();

    // In the daemon, once it serves: tells the command, then sends standard error to
    // the null device. Does nothing in any other process or when called again.
    void ready();

private:
    FileDescriptor _ready;  // the daemon's end of the pipe that carries "ready"
};
