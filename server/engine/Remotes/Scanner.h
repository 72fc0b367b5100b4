#pragma once

#include <string>
#include <vector>

#include <Poco/Mutex.h>

class Server;

// Reloads a remote when its files change on disk. For now it only keeps its running
// flag and the list of folders of loaded remotes; watching comes with the folder
// watcher. Start and stop are called from the main, console, HTTP and server threads.
class Scanner
{
public:
    explicit Scanner(Server& server);
    ~Scanner();
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    // Marks the scanner running; nothing when it already runs.
    void start();
    // Clears the flag; nothing when it is not running.
    void stop();
    bool isRunning() const;

    // Appends a folder of a loaded remote unless it is listed already.
    void addPath(const std::string& folder);
    std::vector<std::string> getPaths() const;

    // Pause and resume the folder watchers around a load; counted, so nested pauses
    // resume only at the outermost end. Nothing when not running.
    void stopWatchers();
    void startWatchers();

private:
    Server& _server;
    mutable Poco::Mutex _mutex;
    // guarded by _mutex
    bool _running = false;
    std::vector<std::string> _paths;
    int _stopCount = 0;
};
