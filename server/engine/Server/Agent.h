#pragma once

#include <atomic>
#include <map>
#include <string>

#include <Poco/Logger.h>
#include <Poco/Mutex.h>
#include <Poco/UUID.h>

#include "Remotes/Remotes.h"
#include "Server/IAgentClient.h"

namespace Json { class Value; }
class Server;

// The in-process agent: keeps which connection runs an instance of which remote,
// answers "@" actions straight back to the client, and reports the instances in the
// status document. This build runs no scripts yet: an instance is only its entry in
// the tables, and the events it would receive (create, focus, blur, run, destroy) are
// not delivered anywhere.
//
// Entered by the router thread, the console, the Manager's threads (stopSession),
// the scanner (stopAll) and the thread that starts and stops the server. One
// recursive mutex guards the tables; it is taken before the Manager's.
class Agent : public IAgentClient
{
public:
    explicit Agent(Server& server);
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // Marks the agent running, then loads every enabled remote that starts
    // automatically under the null connection id.
    void start();
    // Forgets every instance and marks the agent stopped.
    void stop();
    bool isRunning() const { return _running; }

    // Sets "instances" of `root`: one {"id", "remote", "type"} per instance entry.
    void status(Json::Value& root);

    void loadRemote(const AgentRequest& request) override;
    void unloadRemote(const AgentRequest& request) override;
    void runAction(const AgentRequest& request, const Action& action) override;
    void stateRemote(const AgentRequest& request) override;
    void sendUpdate(const AgentRequest& request, const Layout& layout) override;
    void stopSession(const AgentRequest& request) override;
    void stopRemote(const std::string& remoteId) override;
    void stopAll() override;

private:
    using SessionMap = std::map<std::string, Poco::UUID, RemoteIdLess>;

    // The following run with _mutex held.
    bool findSessionInstance(const AgentRequest& request, Poco::UUID& id) const;
    void routeToClients(const AgentRequest& request, const Packet& packet);
    void answerAction(const AgentRequest& request, const Action& action);
    void queueRun(const AgentRequest& request, const Action& action);
    void clear();

    Poco::Logger& _logger;
    Server& _server;
    Poco::Mutex _mutex;  // recursive
    // guarded by _mutex
    std::map<Poco::UUID, std::string> _instances;  // instance id -> remote id
    std::map<Poco::UUID, SessionMap> _sessions;    // connection id -> remote id -> instance id
    std::map<std::string, Poco::UUID> _sharedInstances;
    std::atomic<bool> _running{false};
};
