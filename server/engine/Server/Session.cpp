#include "Server/Session.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include "Remotes/Remotes.h"
#include "Server/AgentNotifications.h"
#include "Server/Connection.h"
#include "Server/ConnectionFlow.h"
#include "Server/LogLine.h"
#include "Server/Router.h"
#include "Server/Server.h"
#include "Util/PeerText.h"

namespace {

// Priorities of the log lines of this file.
constexpr Poco::Message::Priority kError = Poco::Message::PRIO_ERROR;
constexpr Poco::Message::Priority kInformation = Poco::Message::PRIO_INFORMATION;
constexpr Poco::Message::Priority kTrace = Poco::Message::PRIO_TRACE;

enum SessionCode : signed char
{
    Load = 3,
    Unload = 4,
    State = 5,
    RunAction = 7,
};

std::unique_ptr<PacketHolder> newReply(signed char code, const std::string& id)
{
    auto reply = std::make_unique<PacketHolder>();
    reply->packet.setAction(code).setResponse(code).setID(id);
    return reply;
}

} // namespace

AgentRequest Session::requestFor(const std::string& id, std::size_t frameBytes, const Action* action) const
{
    AgentRequest request(_connection.id(), id, _connection.username());
    request.cost = ConnectionFlow::costOf(frameBytes, request, action);
    return request;
}

Session::Session(Server& server, Connection& connection)
    : _logger(Poco::Logger::get("Session")), _server(server), _connection(connection)
{
}

std::unique_ptr<PacketHolder> Session::handleRequest(const Packet& request, std::size_t frameBytes)
{
    switch (static_cast<signed char>(request.getAction()))
    {
    case Load: return load(request, frameBytes);
    case State: return state(request, frameBytes);
    case Unload: return unload(request, frameBytes);
    case RunAction: return action(request, frameBytes);
    default:
        if (logs(_logger, kError))
            logLine(_logger, kError, _connection.displayName() + ": unexpected request");
        throw Poco::Exception("Unexpected session request");
    }
}

std::unique_ptr<PacketHolder> Session::load(const Packet& request, std::size_t frameBytes)
{
    if (!request.hasID())
        throw Poco::Exception("Expected load request ID");
    const std::string& id = request.getID();
    if (logs(_logger, kInformation))
        logLine(_logger, kInformation, _connection.displayName() + ": loading (" + shownText(id) + ")");
    auto reply = newReply(Load, id);
    Remotes& remotes = _server.remotes();
    const std::int32_t hash = remotes.getLayoutHash(id);
    const bool current = request.hasLayout() && request.getLayout().hasHash() && request.getLayout().getHash() == hash;
    if (!current)
        reply->packet.setLayout(remotes.getLayout(id));
    _server.router().post(new AgentLoadNotification(requestFor(id, frameBytes, nullptr)));
    return reply;
}

std::unique_ptr<PacketHolder> Session::state(const Packet& request, std::size_t frameBytes)
{
    if (!request.hasID())
        throw Poco::Exception("Expected state request ID");
    const std::string& id = request.getID();
    if (logs(_logger, kInformation))
        logLine(_logger, kInformation, _connection.displayName() + ": updating (" + shownText(id) + ")");
    auto reply = newReply(State, id);
    _server.router().post(new AgentStateNotification(requestFor(id, frameBytes, nullptr)));
    return reply;
}

// Answered as a state request (code 5): that is what clients expect.
std::unique_ptr<PacketHolder> Session::unload(const Packet& request, std::size_t frameBytes)
{
    if (!request.hasID())
        throw Poco::Exception("Expected unload request ID");
    const std::string& id = request.getID();
    if (logs(_logger, kInformation))
        logLine(_logger, kInformation, _connection.displayName() + ": unloading (" + shownText(id) + ")");
    auto reply = newReply(State, id);
    _server.router().post(new AgentUnloadNotification(requestFor(id, frameBytes, nullptr)));
    return reply;
}

std::unique_ptr<PacketHolder> Session::action(const Packet& request, std::size_t frameBytes)
{
    const std::string& id = request.getID();
    if (request.hasRun())
    {
        // The input remotes send a stream of actions; tracing each would flood the log.
        if (id != "Core.Input" && id != "Quastor.Basic Input" && logs(_logger, kTrace))
            logLine(_logger, kTrace, _connection.displayName() + ": action (" + shownText(id) + ")");
        _server.router().post(
            new AgentActionNotification(requestFor(id, frameBytes, &request.getRun()), request.getRun()));
        return nullptr;
    }
    if (request.hasLayout() && request.getLayout().hasControls())
    {
        for (const Control& control : request.getLayout().getControls())
        {
            if (!control.hasOnAction())
                continue;
            if (logs(_logger, kTrace))
                logLine(_logger, kTrace, _connection.displayName() + ": legacy action (" + shownText(id) + ")");
            _server.router().post(new AgentActionNotification(requestFor(id, frameBytes, &control.getOnAction()),
                                                              control.getOnAction()));
        }
    }
    return nullptr;
}
