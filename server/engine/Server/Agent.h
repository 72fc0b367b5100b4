#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <Poco/Mutex.h>
#include <Poco/SharedPtr.h>
#include <Poco/Timestamp.h>
#include <Poco/UUID.h>

#include "Libs/Callback.h"
#include "Libs/Instance.h"
#include "Remotes/Remotes.h"
#include "Server/EventLoop.h"
#include "Server/IAgentClient.h"

namespace Json { class Value; }
namespace Poco { class Logger; }
class EventHandler;
class Server;

// The in-process agent: owns every running instance of a remote, ties connections
// and remote ids to them, and turns each request into one handler queued on its
// event loop, which calls the instance later on the "EventLoop" thread. Actions whose
// target or name begins with "@" go straight back to the client as a packet.
//
// Entered by the router thread, the event loop itself (scripts call back into it),
// the Manager's threads (stopSession), the scanner and the console (stopAll), the
// thread that starts and stops the server, status readers, and the threads of the
// script libraries (fireCallback, cancelCallback). Lock order: _lifecycleMutex (start,
// stop, stopAll), then _mutex (recursive, guards the tables), then the event loop's and
// the Manager's mutexes. No thread waits for the event loop while it holds _mutex, and
// no instance is destroyed while _mutex is held. The destructor first revokes the
// callbacks' link to it, so a library thread that outlives it fires into nothing.
//
// Only the full stops wait for the event loop: a disconnect or the stop of one remote
// queues the end of its instances and returns, and the instances are forgotten on the
// event loop once their destroy event has run. A connection whose session stop has
// begun gets no new instance. A handler that runs longer than the script budget
// ("advanced.script-timeout") plus a few seconds, at any time, makes the loop give up
// on its thread: its instance is forgotten without blur or destroy (the loop keeps it
// for the stuck thread), and the other instances go on.
class Agent : public IAgentClient, public CallbackSink
{
public:
    explicit Agent(Server& server);
    ~Agent() override;
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // Starts the event loop, then loads every enabled remote that starts automatically
    // under the null connection id (the server itself).
    void start();
    // Blurs and destroys every instance, waits for them, ends the event loop and
    // forgets what it ended. Gives up on a handler that runs longer than stopLimit
    // (error line), leaving it to its thread; every other one runs. Never on the
    // event-loop thread.
    void stop();
    bool isRunning() const { return _running; }

    // Sets "instances" of `root`: one {"id", "remote", "type"} per entry, the private
    // entries of every connection first, then the shared ones.
    void status(Json::Value& root);

    void loadRemote(const AgentRequest& request) override;
    void unloadRemote(const AgentRequest& request) override;
    void runAction(const AgentRequest& request, const Action& action) override;
    void stateRemote(const AgentRequest& request) override;
    void sendUpdate(const AgentRequest& request, const Layout& layout) override;
    // Queue blur and destroy of the instances of the connection (of the remote) and
    // return at once; each instance is forgotten on the event loop after its destroy
    // event. After stopSession the connection gets no new instance. Any thread.
    void stopSession(const AgentRequest& request) override;
    void stopRemote(const std::string& remoteId) override;
    // As stop, then starts the event loop again. Never on the event-loop thread.
    void stopAll() override;

    // How long one handler may run during a full stop: the script budget plus a few
    // seconds, or a few seconds when the budget is off.
    std::chrono::milliseconds stopLimit() const;
    // How long one handler may run at other times: the script budget plus a few
    // seconds; 0 (no limit) when the budget is off.
    static std::chrono::milliseconds handlerLimit();

    // How long a full stop waits for the instances as a whole (kStopBound unless a
    // test set another): past it, what is still pending is skipped with one error line
    // naming the instances, and a handler still running is given up on. Any thread.
    std::chrono::milliseconds stopBound() const;
    void setStopBound(std::chrono::milliseconds bound);
    // A backstop for waits that never end, not a share of legitimate work: every
    // queued destroy runs well within it (eight that each wait 5 s), and it stays under
    // the 90 s a service supervisor waits for a stop, with room for the rest of the
    // server's.
    static constexpr std::chrono::milliseconds kStopBound{75000};

    // Queue the callback's fire (cancel) on its instance; nothing when the instance is
    // gone. Throw Poco::NullPointerException for an empty callback. Any thread.
    void fireCallback(Poco::SharedPtr<Callback> callback, Poco::SharedPtr<CallbackArgs> args) override;
    void cancelCallback(Poco::SharedPtr<Callback> callback) override;

    EventLoop& eventLoop() { return _eventLoop; }

private:
    using SessionMap = std::map<std::string, Poco::UUID, RemoteIdLess>;
    using Ids = std::vector<Poco::UUID>;

    // All below: _mutex held.
    Poco::SharedPtr<Instance> findInstance(const Poco::UUID& id) const;
    bool findSessionInstance(const AgentRequest& request, Poco::UUID& id) const;
    Poco::SharedPtr<Instance> getSessionInstance(const AgentRequest& request) const;
    bool isShared(const Poco::UUID& id) const;
    void queue(const Poco::UUID& id, EventHandler* handler);
    void routeToClients(const AgentRequest& request, const Packet& packet);
    void answerAction(const AgentRequest& request, const Action& action);
    void queueRun(const AgentRequest& request, const Action& action);
    // Takes _mutex: queues a fire handler with `*args`, or a cancel handler when null.
    void queueCallback(const Poco::SharedPtr<Callback>& callback, const Poco::SharedPtr<CallbackArgs>* args);
    // Queues blur, destroy and the instance's forgetting under the empty request and
    // refuses later work.
    void endInstance(const Poco::UUID& id, const char* message = "stopping instance: %s");
    // Ends every instance not in `ended` and appends their ids; false when none was left.
    bool endRemaining(Ids& ended);
    // Drops the ids from every table (and connections left without an entry, when
    // asked); the instances go to `released`, to be let go of once _mutex is free.
    void forget(const Ids& ids, std::vector<Poco::SharedPtr<Instance>>& released, bool dropEmptySessions = true);

    // Connections whose session stop has begun, kept for a while (bounded): a request
    // of one that the router hands over late must not make an instance nobody stops.
    bool isClosed(const Poco::UUID& connectionId) const;
    void noteClosed(const Poco::UUID& connectionId);

    class ForgetHandler;
    // On the event loop, after the destroy event of a stopped instance: drops it from
    // the tables and releases it, without _mutex.
    void forgetStopped(const Poco::UUID& id);
    // Agent::stop and stopAll; `restart` starts the loop again when the agent runs.
    void stopEverything(bool restart);
    // A full stop passed its bound: skips what is pending of the ended instances and
    // logs them in one line. Without _mutex.
    void skipLate(const Ids& ended, std::chrono::milliseconds bound);
    // The event loop gave up on a handler of the instance: drops it from the tables
    // (without blur or destroy), queues the actions left behind the stuck one for the
    // instance that replaces it (made as for any action, unless the agent stops or the
    // phone left), abandons it (Instance::abandon, after _mutex is let go) and returns
    // its remote id. Watchdog thread.
    std::string forgetAbandoned(const Poco::UUID& id);

    // guarded by _mutex
    std::map<Poco::UUID, Poco::SharedPtr<Instance>> _instances;
    std::map<Poco::UUID, std::string> _remoteIds;  // the remote id each instance was loaded as
    std::map<Poco::UUID, SessionMap> _sessions;  // connection id -> remote id -> instance id
    // Keyed by the registered remote's own id, compared as the registry does, so one
    // single-instance remote has one instance whatever spelling loads it.
    SessionMap _sharedInstances;
    std::set<Poco::UUID> _closedSessions;
    std::deque<std::pair<Poco::Timestamp, Poco::UUID>> _closedOrder;  // oldest first
    bool _stopping = false;  // a full stop runs: the loop keeps the stop's handler limit

    Server& _server;
    Poco::Logger& _logger;
    Poco::FastMutex _lifecycleMutex;
    mutable Poco::Mutex _mutex;
    std::atomic<bool> _running{false};
    std::atomic<std::int64_t> _stopBoundMs{kStopBound.count()};
    // Last, so it is destroyed first: handlers it still runs may call the agent.
    EventLoop _eventLoop;
};
