#pragma once

// How a DirectoryWatcher2 learns of changes: the strategy owns the operating system's
// handles and runs the watch loop on the watcher's thread. Built, stopped and destroyed
// by its watcher only.
class DirectoryWatchStrategy
{
public:
    virtual ~DirectoryWatchStrategy() = default;

    // The watch loop; returns once stop has been called. Called on the watcher's thread.
    virtual void run() = 0;
    // Asks the loop to end and wakes it; returns at once. Any thread.
    virtual void stop() = 0;
    // Whether moves are reported as moved-from and moved-to events.
    virtual bool supportsMoveEvents() const = 0;
};
