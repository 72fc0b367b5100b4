#pragma once

#include <string>

class IAgentClient;
class LoaderOutput;

// What the scanner needs of the server that owns it. Remotes sits below the Server in
// the link graph, so the Server implements this interface and hands itself to its
// Scanner; tests hand a fake. Called on the scanner's worker thread.
class ScannerHost
{
public:
    virtual ~ScannerHost() = default;

    // The agent interface in use at this moment (it changes while an agent process
    // connects or leaves). Valid while the host lives.
    virtual IAgentClient& getClient() = 0;
    // Loads a changed folder again through the loader's path-list entry, which pauses
    // the watchers around the load; every outcome goes to `output`.
    virtual void reloadFolder(const std::string& folder, LoaderOutput& output) = 0;
    // Bracket a reload: requests of the phones that come between them wait and reach
    // the reloaded remotes. None by default.
    virtual void holdRequests() {}
    virtual void releaseRequests() {}
};
