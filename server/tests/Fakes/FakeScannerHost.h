#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Fakes/RecordingAgentClient.h"
#include "Remotes/LoaderOutput.h"
#include "Remotes/ScannerHost.h"

// A ScannerHost for tests: its agent client records every call (stopAll among them),
// and each reload is recorded and then handed to the reload hook, which a test points
// at a real loader or at the scanner's own pause and resume (as the loader does).
class FakeScannerHost : public ScannerHost
{
public:
    using ReloadHook = std::function<void(const std::string& folder, LoaderOutput& output)>;

    void setReloadHook(ReloadHook hook)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _hook = std::move(hook);
    }

    IAgentClient& getClient() override { return client; }

    void reloadFolder(const std::string& folder, LoaderOutput& output) override
    {
        ReloadHook hook;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            hook = _hook;
        }
        if (hook)
            hook(folder, output);
        std::lock_guard<std::mutex> lock(_mutex);
        _reloads.push_back(folder);
    }

    std::vector<std::string> reloads() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _reloads;
    }
    int reloadsOf(const std::string& folder) const
    {
        int count = 0;
        for (const std::string& reloaded : reloads())
            count += reloaded == folder;
        return count;
    }
    int stopAllCount() const
    {
        int count = 0;
        for (const std::string& operation : client.operations())
            count += operation == "stopAll";
        return count;
    }

    RecordingAgentClient client;

private:
    mutable std::mutex _mutex;
    ReloadHook _hook;                  // guarded by _mutex
    std::vector<std::string> _reloads;  // guarded by _mutex
};
