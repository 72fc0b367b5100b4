#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <Poco/Mutex.h>
#include <Poco/Net/NetworkInterface.h>
#include <Poco/NotificationQueue.h>
#include <Poco/SharedPtr.h>
#include <Poco/Thread.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>

#include "Libs/ScriptHost.h"
#include "Remotes/ScannerHost.h"
#include "Util/LoginLockout.h"

namespace Json { class Value; }
namespace Poco { class Logger; }

class Agent;
class AgentClient;
class AgentServer;
class Engine;
class ExtensionHub;
class IAgentClient;
class IAgentServer;
class InputBuilderFactoryImpl;
class Loader;
class Manager;
class Remotes;
class Router;
class Scanner;
class ServerWorker;
class ConnectionFlow;

// Owns every working part of the server and fixes the order in which they are
// built, started, stopped and destroyed. Its server thread serves asynchronous
// restarts and stops (HTTP system API) one at a time in the order posted.
//
// Threads that enter it: the main thread (construction, first start, final stop,
// destruction), the console, the HTTP server's threads and the server thread.
// start, stop and the server thread's restart are serialised by one lock.
class Server : public ScriptHost, public ScannerHost
{
public:
    // Builds the parts (Manager, Remotes, Loader, Router, ExtensionHub, Scanner,
    // the server thread, Agent, AgentClient, AgentServer) and starts the server thread.
    explicit Server(Engine& engine);
    // Ends the server thread after the requests posted before, then destroys the parts
    // in reverse order. A server still running is stopped first.
    ~Server() override;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Starts every part; does nothing while running. Modes: 0 the agent runs in this
    // process, 1 also the agent link's server end, 2 this process is the agent process.
    void start(int mode);
    // Stops every part; does nothing while stopped.
    void stop();
    // Posts a restart (stop, clear the registry, load everything, start) or a stop to
    // the server thread and returns at once.
    void restartAsync();
    void stopAsync();

    bool isRunning() const;

    // Fills `root` with the status document. Any thread.
    void status(Json::Value& root);
    // The "started" text of the status document: "%dd %H:%M:%S".
    static std::string formatElapsed(const Poco::Timespan& elapsed);

    // The agent interface in use: the agent link's server end while an agent process
    // is connected to it, else the in-process Agent (or the test override).
    IAgentClient& getClient() override;
    // The scanner's reload of a changed folder: Loader::loadFolder, the name taken as it is.
    void reloadFolder(const std::string& folder, LoaderOutput& output) override;
    // The router holds the requests back.
    void holdRequests() override;
    void releaseRequests() override;
    // The way back to client connections: the agent link's agent end while it runs,
    // else the Manager.
    IAgentServer& getServer();

    // Tests only: makes getClient return `client` (null restores the normal choice).
    // The caller keeps ownership and must outlive its use.
    void setClientOverride(IAgentClient* client);
    // Tests only: makes getServer return `server` (null restores the normal choice).
    void setServerOverride(IAgentServer* server);

    // The in-process Agent, through which the script libraries' callbacks fire.
    CallbackSink& callbackSink() override;
    std::string makeExtensionTag() override;
    void queueExtensionRequest(const ExtensionRequest& request) override;
    ExtensionReplyEvent& extensionReplies() override;
    // What the script modules need of the server (ServerScripts.cpp): the input back
    // end of the current start (copied under the state lock), the remotes' settings
    // and Lua layout parsing. See ScriptHost for the contracts.
    Poco::SharedPtr<InputBuilder> inputBuilder() override;
    std::string remoteSetting(const std::string& remoteId, const std::string& key,
                              const std::string& defaultValue) override;
    void setRemoteSetting(const std::string& remoteId, const std::string& key, const std::string& value) override;
    std::unique_ptr<ScriptLayoutParser> newLayoutParser(const Poco::Path& folder, lua_State* state) override;

    Engine& engine() const { return _engine; }
    Manager& manager() const { return *_manager; }
    Remotes& remotes() const { return *_remotes; }
    Loader& loader() const { return *_loader; }
    Router& router() const { return *_router; }
    ExtensionHub& extensionHub() const { return *_extensionHub; }
    Scanner& scanner() const { return *_scanner; }
    Agent& agent() const { return *_agent; }
    AgentClient& agentClient() const { return *_agentClient; }
    AgentServer& agentServer() const { return *_agentServer; }
    // The bytes of each device's requests waiting (router and event loop).
    const std::shared_ptr<ConnectionFlow>& flow() const { return _flow; }
    // The brake on guessing the password of the phone protocol, by device (TCP, UDP and
    // Bluetooth alike).
    LoginLockout& logins() const { return _logins; }
    // The input back-end factory of the latest start; null while stopped.
    Poco::SharedPtr<InputBuilderFactoryImpl> inputFactory() const;

    // Stops every part whatever the running flag says; called by stop and the server thread.
    void stopServices();
    // The server thread's restart: stop, clear the registry, load everything, start.
    void restart();

private:
    // One network adapter as the status document shows it. Plain copies: Poco's adapter
    // objects share reference-counted data that a restart would release under a reader.
    struct AdapterAddress
    {
        std::string name;
        std::string network;
        std::string physical;
    };
    // The adapters that are up, with their first address.
    static std::vector<AdapterAddress> listAdapterAddresses();

    Poco::Logger& _logger;
    Engine& _engine;
    std::atomic<bool> _running{false};
    Poco::Mutex _statusMutex;  // taken by status only

    // Taken by start, stop and restart for their whole run (recursive: restart calls
    // both). Always before any lock of the parts.
    Poco::Mutex _lifecycleMutex;

    mutable Poco::FastMutex _stateMutex;  // guards the three members below
    Poco::Timestamp _startTime;
    std::vector<AdapterAddress> _adapters;
    Poco::SharedPtr<InputBuilderFactoryImpl> _inputFactory;

    std::atomic<IAgentClient*> _clientOverride{nullptr};
    std::atomic<IAgentServer*> _serverOverride{nullptr};

    // Parts in construction order; destroyed in reverse.
    std::shared_ptr<ConnectionFlow> _flow;
    mutable LoginLockout _logins;
    std::unique_ptr<Manager> _manager;
    std::unique_ptr<Remotes> _remotes;
    std::unique_ptr<Loader> _loader;
    std::unique_ptr<Router> _router;
    std::unique_ptr<ExtensionHub> _extensionHub;
    std::unique_ptr<Scanner> _scanner;
    std::unique_ptr<Poco::Thread> _thread;
    std::unique_ptr<Poco::NotificationQueue> _queue;
    std::unique_ptr<ServerWorker> _worker;
    std::unique_ptr<Agent> _agent;
    std::unique_ptr<AgentClient> _agentClient;
    std::unique_ptr<AgentServer> _agentServer;
};
