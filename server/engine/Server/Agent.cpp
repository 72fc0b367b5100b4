#include "Server/Agent.h"

#include <vector>

#include <Poco/Format.h>
#include <Poco/UUIDGenerator.h>
#include <json/json.h>

#include "Server/IAgentServer.h"
#include "Server/Server.h"

namespace {

const char kActionRequest = 7;
const char kUpdateRequest = 5;
const char kActionControl = 8;

bool beginsWithAt(const std::string& text)
{
    return !text.empty() && text[0] == '@';
}

}  // namespace

Agent::Agent(Server& server) : _logger(Poco::Logger::get("Agent")), _server(server)
{
}

void Agent::start()
{
    _logger.trace("starting");
    Poco::Mutex::ScopedLock lock(_mutex);
    _running = true;
    Remotes& remotes = _server.remotes();
    for (const std::string& id : remotes.getIds()) {
        ConstRemotePtr remote = remotes.find(id);
        if (remote.isNull() || !remote->meta.enabled || remote->meta.startMode != 0)
            continue;
        _logger.information("starting automatic: " + id);
        loadRemote(AgentRequest(Poco::UUID::null(), id));
    }
}

void Agent::stop()
{
    _logger.trace("stopping");
    Poco::Mutex::ScopedLock lock(_mutex);
    clear();
    _running = false;
}

void Agent::clear()
{
    _logger.trace("stopping all instances");
    for (const auto& instance : _instances)
        _logger.trace(Poco::format("stopping instance: %s", instance.first.toString()));
    _instances.clear();
    _sessions.clear();
    _sharedInstances.clear();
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
    _logger.information(Poco::format("loading: %s", request.remoteId));
    Poco::Mutex::ScopedLock lock(_mutex);
    ConstRemotePtr remote = _server.remotes().find(request.remoteId);
    if (remote.isNull()) {
        _logger.error("could not find remote: " + request.remoteId);
        return;
    }
    if (!remote->meta.enabled) {
        _logger.error("remote is disabled: " + request.remoteId);
        return;
    }
    Poco::UUID existing;
    if (findSessionInstance(request, existing) && _instances.count(existing))
        return;
    Poco::UUID id;
    auto shared = _sharedInstances.find(request.remoteId);
    if (shared != _sharedInstances.end()) {
        id = shared->second;
    } else {
        id = Poco::UUIDGenerator::defaultGenerator().create();
        _instances[id] = request.remoteId;
        _logger.trace(Poco::format("starting session: %s", id.toString()));
        if (remote->meta.instanceMode == 0)
            _sharedInstances.emplace(request.remoteId, id);
    }
    _sessions[request.connectionId].emplace(request.remoteId, id);
}

void Agent::unloadRemote(const AgentRequest& request)
{
    _logger.trace(Poco::format("unloading: %s", request.remoteId));
}

void Agent::stateRemote(const AgentRequest& request)
{
    _logger.trace(Poco::format("received update: %s", request.remoteId));
}

void Agent::runAction(const AgentRequest& request, const Action& action)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    std::string target = request.remoteId;
    if (action.hasTarget() && !action.getTarget().empty() && action.getTarget() != ".")
        target = action.getTarget();
    if (target != "Core.Input")
        _logger.trace(Poco::format("action: %s.%s", target, action.getName()));
    AgentRequest resolved(request.connectionId, target);
    if (beginsWithAt(target) || beginsWithAt(action.getName()))
        answerAction(resolved, action);
    else
        queueRun(resolved, action);
}

void Agent::queueRun(const AgentRequest& request, const Action& action)
{
    Poco::UUID id;
    if (!findSessionInstance(request, id)) {
        loadRemote(request);
        stateRemote(request);
        if (!findSessionInstance(request, id)) {
            _logger.error("could not run action: " + action.getTarget() + "." + action.getName());
            return;
        }
    }
    _logger.information(Poco::format("scripts do not run in this build: action %s.%s not run", request.remoteId,
                                     action.getName()));
}

void Agent::answerAction(const AgentRequest& request, const Action& action)
{
    Control control;
    control.setType(kActionControl);
    control.setOnAction(action);
    Layout layout;
    layout.setControls(std::vector<Control>{control});
    Packet packet;
    packet.setAction(kActionRequest);
    packet.setResponse(kActionRequest);
    packet.setID(request.remoteId);
    packet.setLayout(layout);
    packet.setRun(action);
    routeToClients(request, packet);
}

void Agent::sendUpdate(const AgentRequest& request, const Layout& layout)
{
    _logger.trace(Poco::format("sending update: %s", request.remoteId));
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

void Agent::stopSession(const AgentRequest& request)
{
    _logger.trace(Poco::format("stopping session: %s", request.connectionId.toString()));
    Poco::Mutex::ScopedLock lock(_mutex);
    _logger.trace("stopping all instances for session");
    auto session = _sessions.find(request.connectionId);
    if (session == _sessions.end())
        return;
    // Shared instances keep running for the other connections and the server itself.
    for (const auto& entry : session->second) {
        bool shared = false;
        for (const auto& s : _sharedInstances)
            shared = shared || s.second == entry.second;
        if (shared)
            continue;
        _logger.trace(Poco::format("stopping instance: %s", entry.second.toString()));
        _instances.erase(entry.second);
    }
    _sessions.erase(session);
}

void Agent::stopRemote(const std::string& remoteId)
{
    _logger.trace(Poco::format("stopping remote: %s", remoteId));
    Poco::Mutex::ScopedLock lock(_mutex);
    _logger.trace("stopping all instances of remote");
    for (auto& session : _sessions) {
        auto entry = session.second.find(remoteId);
        if (entry == session.second.end())
            continue;
        _logger.trace(Poco::format("stopping instance: %s", entry->second.toString()));
        _instances.erase(entry->second);
        session.second.erase(entry);
    }
    auto shared = _sharedInstances.find(remoteId);
    if (shared != _sharedInstances.end()) {
        _logger.trace(Poco::format("stopping shared instance: %s", shared->second.toString()));
        _instances.erase(shared->second);
        _sharedInstances.erase(shared);
    }
}

void Agent::stopAll()
{
    _logger.trace("stopping all remotes");
    Poco::Mutex::ScopedLock lock(_mutex);
    clear();
}
