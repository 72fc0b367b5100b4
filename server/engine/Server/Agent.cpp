#include "Server/Agent.h"

#include <algorithm>
#include <set>

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <Poco/UUIDGenerator.h>
#include <json/json.h>

#include "App/Engine.h"
#include "Libs/ScriptGuard.h"
#include "Remotes/Factory.h"
#include "Server/EventHandler.h"
#include "Server/IAgentServer.h"
#include "Server/Server.h"
#include "Util/PeerText.h"

namespace {

const char kActionRequest = 7;
const char kUpdateRequest = 5;
const char kActionControl = 8;
const char* const kInputRemote = "Core.Input";
// Rounds of ending what the destroy events of a full stop loaded meanwhile.
const int kMaxStopRounds = 16;

// How long one blur or destroy of a full stop may run when the script budget is off.
const std::chrono::milliseconds kUnbudgetedStopLimit(5000);

// Closed connections remembered: the latest ones, for so long.
const std::size_t kClosedSessionsKept = 16384;
const Poco::Timestamp::TimeDiff kClosedSessionMemory = Poco::Timestamp::TimeDiff(600) * 1000000;

bool beginsWithAt(const std::string& text)
{
    return !text.empty() && text[0] == '@';
}

}  // namespace

// Runs after the destroy event of a stopped instance, on the event loop.
class Agent::ForgetHandler : public EventHandler
{
public:
    ForgetHandler(Agent& agent, const Poco::UUID& id) : EventHandler(nullptr, AgentRequest()), _agent(agent), _id(id)
    {
    }
    void handle() override { _agent.forgetStopped(_id); }

private:
    Agent& _agent;
    const Poco::UUID _id;
};

Agent::Agent(Server& server) : _server(server), _logger(Poco::Logger::get("Agent"))
{
    _eventLoop.setGiveUpListener([this](const Poco::UUID& id) { return forgetAbandoned(id); });
    _eventLoop.setFlow(server.flow());
}

Agent::~Agent()
{
    // Library threads may outlive the agent (an HTTP task left to its reaper): their
    // fires from now on do nothing, and one in progress is waited for.
    revokeCallbacks();
}

void Agent::start()
{
    _logger.trace("starting");
    Poco::FastMutex::ScopedLock lifecycle(_lifecycleMutex);
    Poco::Mutex::ScopedLock lock(_mutex);
    _eventLoop.setHandlerLimit(handlerLimit());
    _eventLoop.start();
    _running = true;
    Remotes& remotes = _server.remotes();
    for (const std::string& id : remotes.getIds()) {
        ConstRemotePtr remote = remotes.find(id);
        if (remote.isNull())
            throw Poco::NullPointerException("remote " + id);
        if (!remote->meta.enabled || remote->meta.startMode != 0)
            continue;
        _logger.information("starting automatic: " + id);
        loadRemote(AgentRequest(Poco::UUID::null(), id));
    }
}

void Agent::stop()
{
    _logger.trace("stopping");
    stopEverything(false);
}

void Agent::stopAll()
{
    _logger.trace("stopping all remotes");
    stopEverything(true);
}

std::chrono::milliseconds Agent::handlerLimit()
{
    return std::chrono::milliseconds(ScriptLimits::configured().watchLimitMs());
}

std::chrono::milliseconds Agent::stopLimit() const
{
    const std::chrono::milliseconds limit = handlerLimit();
    return limit.count() > 0 ? limit : kUnbudgetedStopLimit;
}

void Agent::stopEverything(bool restart)
{
    Poco::FastMutex::ScopedLock lifecycle(_lifecycleMutex);
    // Each blur and destroy gets the limit, and the stop as a whole its own bound: slow
    // but legal work runs, stuck work one after another does not hold a supervisor's
    // stop past its patience.
    const std::chrono::milliseconds limit = stopLimit();
    const std::chrono::milliseconds bound = stopBound();
    const auto deadline = std::chrono::steady_clock::now() + bound;
    auto remaining = [&deadline] {
        return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          deadline - std::chrono::steady_clock::now()));
    };
    Ids ended;
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        _stopping = true;
        _eventLoop.setHandlerLimit(limit);
        if (!restart)
            _running = false;
        _logger.trace("stopping all instances");
        endRemaining(ended);
    }
    // A destroy event may load another remote: what appeared while this stop waited is
    // ended too, so no instance is forgotten without its blur and destroy. A handler that
    // outlasts the limit is given up on by the loop's watchdog, and the rest run on.
    bool late = false;
    for (int round = 0, waited = 0; round < kMaxStopRounds && !late; ++round) {
        for (; waited < static_cast<int>(ended.size()) && !late; ++waited)
            late = !_eventLoop.waitInstance(ended[waited], remaining());
        Poco::Mutex::ScopedLock lock(_mutex);
        if (!late && !endRemaining(ended))
            break;
    }
    if (late)
        skipLate(ended, bound);
    // The loop's own stop within what is left of the bound: past it the handler still
    // running is given up on, whatever it waits for.
    _eventLoop.stop(limit, late ? std::chrono::milliseconds(0) : remaining());
    std::vector<Poco::SharedPtr<Instance>> released;
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        forget(ended, released);
        _stopping = false;
        if (restart && _running) {
            _eventLoop.setHandlerLimit(handlerLimit());
            _eventLoop.start();
        }
    }
    released.clear();
}

void Agent::skipLate(const Ids& ended, std::chrono::milliseconds bound)
{
    const Ids skipped = _eventLoop.skipPending(ended);
    if (skipped.empty())
        return;
    std::string names;
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        for (const Poco::UUID& id : skipped) {
            auto it = _remoteIds.find(id);
            names += (names.empty() ? "" : ", ") + id.toString() +
                     (it == _remoteIds.end() ? std::string() : " (" + it->second + ")");
        }
    }
    _logger.error(Poco::format("the stop of the remotes passed %d ms: what is still pending of %z instance(s) is "
                               "skipped: %s",
                               static_cast<int>(bound.count()), skipped.size(), names));
}

std::chrono::milliseconds Agent::stopBound() const
{
    return std::chrono::milliseconds(_stopBoundMs.load());
}

void Agent::setStopBound(std::chrono::milliseconds bound)
{
    _stopBoundMs = bound.count();
}

std::string Agent::forgetAbandoned(const Poco::UUID& id)
{
    std::vector<Poco::SharedPtr<Instance>> released;
    std::string remote;
    Poco::SharedPtr<Instance> abandoned;
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        auto it = _remoteIds.find(id);
        if (it != _remoteIds.end())
            remote = it->second;
        abandoned = findInstance(id);
        forget(Ids{id}, released, false);
        // The actions queued behind the stuck one reach the instance that replaces it, in
        // order and before anything the phones send from now on (which waits for _mutex);
        // not while the agent stops, and not for a phone that left.
        const std::vector<Poco::SharedPtr<EventHandler>> left = _eventLoop.takeLeftOver(id);
        if (_running && !_stopping) {
            for (const Poco::SharedPtr<EventHandler>& handler : left)
                if (const auto* run = dynamic_cast<const AgentRunHandler*>(handler.get()))
                    queueRun(run->request(), run->action());
        }
    }
    // Its thread may still run the script: from now on the script acts no more, and what
    // its modules run on threads of their own ends now. Outside _mutex: a timer thread
    // that fires into the agent holds its timer's lock while it waits for _mutex.
    if (!abandoned.isNull())
        abandoned->abandon();
    // Only the tables' references: the loop keeps the instance for its stuck thread.
    abandoned = nullptr;
    released.clear();
    return remote;
}

bool Agent::endRemaining(Ids& ended)
{
    std::set<Poco::UUID> known(ended.begin(), ended.end());
    bool any = false;
    for (const auto& instance : _instances) {
        if (known.count(instance.first))
            continue;
        endInstance(instance.first);
        ended.push_back(instance.first);
        any = true;
    }
    return any;
}

void Agent::endInstance(const Poco::UUID& id, const char* message)
{
    if (_logger.trace())
        _logger.trace(Poco::format(message, id.toString()));
    const Poco::SharedPtr<Instance> instance = findInstance(id);
    queue(id, new AgentBlurHandler(instance, AgentRequest()));
    queue(id, new AgentDestroyHandler(instance, AgentRequest()));
    queue(id, new ForgetHandler(*this, id));
    _eventLoop.stopInstance(id);
}

void Agent::forgetStopped(const Poco::UUID& id)
{
    std::vector<Poco::SharedPtr<Instance>> released;
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        // A connection keeps its entry: only the stops remove connections.
        forget(Ids{id}, released, false);
    }
    // Destroying an instance joins its library threads, which may be waiting for _mutex.
    released.clear();
}

bool Agent::isClosed(const Poco::UUID& connectionId) const
{
    return !connectionId.isNull() && _closedSessions.count(connectionId) != 0;
}

void Agent::noteClosed(const Poco::UUID& connectionId)
{
    if (connectionId.isNull())
        return;
    if (_closedSessions.insert(connectionId).second)
        _closedOrder.emplace_back(Poco::Timestamp(), connectionId);
    while (!_closedOrder.empty() && (_closedOrder.size() > kClosedSessionsKept ||
                                     _closedOrder.front().first.isElapsed(kClosedSessionMemory))) {
        _closedSessions.erase(_closedOrder.front().second);
        _closedOrder.pop_front();
    }
}

void Agent::forget(const Ids& ids, std::vector<Poco::SharedPtr<Instance>>& released, bool dropEmptySessions)
{
    const std::set<Poco::UUID> gone(ids.begin(), ids.end());
    for (const Poco::UUID& id : gone) {
        auto it = _instances.find(id);
        if (it == _instances.end())
            continue;
        released.push_back(it->second);
        _instances.erase(it);
        _remoteIds.erase(id);
    }
    for (auto session = _sessions.begin(); session != _sessions.end();) {
        for (auto entry = session->second.begin(); entry != session->second.end();)
            entry = gone.count(entry->second) ? session->second.erase(entry) : std::next(entry);
        session = dropEmptySessions && session->second.empty() ? _sessions.erase(session) : std::next(session);
    }
    for (auto shared = _sharedInstances.begin(); shared != _sharedInstances.end();)
        shared = gone.count(shared->second) ? _sharedInstances.erase(shared) : std::next(shared);
}

void Agent::stopSession(const AgentRequest& request)
{
    if (_logger.trace())
        _logger.trace(Poco::format("stopping session: %s", request.connectionId.toString()));
    Poco::Mutex::ScopedLock lock(_mutex);
    _logger.trace("stopping all instances for session");
    // Noted even without a session here: a load of this connection may still be on its
    // way through the router.
    noteClosed(request.connectionId);
    auto session = _sessions.find(request.connectionId);
    if (session == _sessions.end())
        return;
    // A shared instance keeps running for the other connections and for the server
    // itself: the connection only leaves it.
    for (const auto& entry : session->second) {
        if (!isShared(entry.second))
            endInstance(entry.second);
    }
    _sessions.erase(session);
}

void Agent::stopRemote(const std::string& remoteId)
{
    if (_logger.trace())
        _logger.trace(Poco::format("stopping remote: %s", remoteId));
    Poco::Mutex::ScopedLock lock(_mutex);
    _logger.trace("stopping all instances of remote");
    for (auto& session : _sessions) {
        auto entry = session.second.find(remoteId);
        if (entry == session.second.end())
            continue;
        endInstance(entry->second);
        session.second.erase(entry);
    }
    auto shared = _sharedInstances.find(remoteId);
    if (shared != _sharedInstances.end()) {
        endInstance(shared->second, "stopping shared instance: %s");
        _sharedInstances.erase(shared);
    }
}

void Agent::status(Json::Value& root)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    Json::Value instances(Json::arrayValue);
    auto add = [&instances](const Poco::UUID& id, const std::string& remote, const char* type) {
        Json::Value entry(Json::objectValue);
        entry["id"] = id.toString();
        entry["remote"] = remote;
        entry["type"] = type;
        instances.append(entry);
    };
    for (const auto& session : _sessions)
        for (const auto& entry : session.second)
            add(entry.second, entry.first, "Private");
    for (const auto& shared : _sharedInstances)
        add(shared.second, shared.first, "Shared");
    root["instances"] = instances;
}

void Agent::loadRemote(const AgentRequest& request)
{
    if (_logger.information())
        _logger.information(Poco::format("loading: %s", shownText(request.remoteId)));
    Poco::Mutex::ScopedLock lock(_mutex);
    if (isClosed(request.connectionId)) {
        if (_logger.trace())
            _logger.trace(Poco::format("session closed, not loading: %s", shownText(request.remoteId)));
        return;
    }
    ConstRemotePtr remote = _server.remotes().find(request.remoteId);
    if (remote.isNull()) {
        _logger.error("could not find remote: " + shownText(request.remoteId));
        return;
    }
    if (!remote->meta.enabled) {
        _logger.error("remote is disabled: " + shownText(request.remoteId));
        return;
    }
    if (!getSessionInstance(request).isNull())
        return;
    Poco::UUID id;
    auto shared = _sharedInstances.find(remote->id);
    if (shared != _sharedInstances.end()) {
        id = shared->second;
    } else {
        Poco::SharedPtr<Factory> factory = remote->factory;
        if (factory.isNull())
            throw Poco::NullPointerException("remote without factory: " + shownText(request.remoteId));
        id = Poco::UUIDGenerator::defaultGenerator().create();
        // The budget a new instance gets is the one in force now: so is its handlers' limit.
        if (_running && !_stopping)
            _eventLoop.setHandlerLimit(handlerLimit());
        Poco::SharedPtr<Instance> instance = factory->create(_server, id, request.remoteId);
        _instances[id] = instance;
        _remoteIds[id] = request.remoteId;
        if (_logger.trace())
            _logger.trace(Poco::format("starting session: %s", id.toString()));
        if (remote->meta.instanceMode == 0)
            _sharedInstances.emplace(remote->id, id);
        queue(id, new AgentCreateHandler(instance, request));
    }
    _sessions[request.connectionId].emplace(request.remoteId, id);
}

void Agent::unloadRemote(const AgentRequest& request)
{
    if (_logger.trace())
        _logger.trace(Poco::format("unloading: %s", shownText(request.remoteId)));
    Poco::Mutex::ScopedLock lock(_mutex);
    Poco::UUID id;
    if (findSessionInstance(request, id))
        queue(id, new AgentBlurHandler(findInstance(id), request));
}

void Agent::stateRemote(const AgentRequest& request)
{
    if (_logger.trace())
        _logger.trace(Poco::format("received update: %s", shownText(request.remoteId)));
    Poco::Mutex::ScopedLock lock(_mutex);
    Poco::UUID id;
    if (findSessionInstance(request, id))
        queue(id, new AgentFocusHandler(findInstance(id), request));
}

void Agent::runAction(const AgentRequest& request, const Action& action)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    const std::string& given = action.getTarget();
    const std::string& target = action.hasTarget() && !given.empty() && given != "." ? given : request.remoteId;
    if (target != kInputRemote && _logger.trace())
        _logger.trace(Poco::format("action: %s.%s", shownText(target), shownText(action.getName())));
    AgentRequest resolved(request.connectionId, target);
    resolved.cost = request.cost;
    if (beginsWithAt(target) || beginsWithAt(action.getName()))
        answerAction(resolved, action);
    else
        queueRun(resolved, action);
}

void Agent::queueRun(const AgentRequest& request, const Action& action)
{
    Poco::UUID id;
    if (!findSessionInstance(request, id)) {
        if (isClosed(request.connectionId)) {
            if (_logger.trace())
                _logger.trace(Poco::format("session closed, not running: %s.%s", shownText(request.remoteId), shownText(action.getName())));
            return;
        }
        loadRemote(request);
        stateRemote(request);
        if (!findSessionInstance(request, id)) {
            _logger.error("could not run action: " + shownText(action.getTarget()) + "." + shownText(action.getName()));
            return;
        }
    }
    queue(id, new AgentRunHandler(findInstance(id), request, action));
}

void Agent::answerAction(const AgentRequest& request, const Action& action)
{
    Control control;
    control.setType(kActionControl);
    control.setOnAction(action);
    Layout layout;
    layout.setControls(std::vector<Control>{std::move(control)});
    Packet packet;
    packet.setAction(kActionRequest);
    packet.setResponse(kActionRequest);
    packet.setID(request.remoteId);
    packet.setLayout(std::move(layout));
    packet.setRun(action);
    routeToClients(request, packet);
}

void Agent::sendUpdate(const AgentRequest& request, const Layout& layout)
{
    if (_logger.trace())
        _logger.trace(Poco::format("sending update: %s", shownText(request.remoteId)));
    Poco::Mutex::ScopedLock lock(_mutex);
    Packet packet;
    packet.setAction(kUpdateRequest);
    packet.setResponse(kUpdateRequest);
    packet.setID(request.remoteId);
    packet.setLayout(layout);
    routeToClients(request, packet);
}

void Agent::routeToClients(const AgentRequest& request, const Packet& packet)
{
    if (_sharedInstances.find(request.remoteId) == _sharedInstances.end()) {
        _server.getServer().sendFromConnection(request.connectionId, packet);
        return;
    }
    for (const auto& session : _sessions)
        if (session.second.count(request.remoteId))
            _server.getServer().sendFromConnection(session.first, packet);
}

void Agent::fireCallback(Poco::SharedPtr<Callback> callback, Poco::SharedPtr<CallbackArgs> args)
{
    _logger.trace("firing callback");
    queueCallback(callback, &args);
}

void Agent::cancelCallback(Poco::SharedPtr<Callback> callback)
{
    _logger.trace("canceling callback");
    queueCallback(callback, nullptr);
}

void Agent::queueCallback(const Poco::SharedPtr<Callback>& callback, const Poco::SharedPtr<CallbackArgs>* args)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    if (callback.isNull())
        throw Poco::NullPointerException("callback");
    const Poco::UUID& id = callback->instanceId();
    Poco::SharedPtr<Instance> instance = findInstance(id);
    if (instance.isNull())
        return;
    if (args)
        queue(id, new AgentFireHandler(instance, AgentRequest(), callback, *args));
    else
        queue(id, new AgentCancelHandler(instance, AgentRequest(), callback));
}

void Agent::queue(const Poco::UUID& id, EventHandler* handler)
{
    // The instance a handler holds is also held by _instances while _mutex is, so a
    // handler the loop refuses never releases the last reference here.
    _eventLoop.enqueue(id, Poco::SharedPtr<EventHandler>(handler));
}

Poco::SharedPtr<Instance> Agent::findInstance(const Poco::UUID& id) const
{
    auto it = _instances.find(id);
    return it == _instances.end() ? Poco::SharedPtr<Instance>() : it->second;
}

bool Agent::findSessionInstance(const AgentRequest& request, Poco::UUID& id) const
{
    auto session = _sessions.find(request.connectionId);
    if (session == _sessions.end())
        return false;
    auto entry = session->second.find(request.remoteId);
    if (entry == session->second.end())
        return false;
    id = entry->second;
    return true;
}

Poco::SharedPtr<Instance> Agent::getSessionInstance(const AgentRequest& request) const
{
    Poco::UUID id;
    return findSessionInstance(request, id) ? findInstance(id) : Poco::SharedPtr<Instance>();
}

bool Agent::isShared(const Poco::UUID& id) const
{
    return std::any_of(_sharedInstances.begin(), _sharedInstances.end(),
                       [&id](const SessionMap::value_type& entry) { return entry.second == id; });
}
