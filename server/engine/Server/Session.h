#pragma once

#include <memory>

#include "Model/PacketHolder.h"
#include "Model/Records.h"
#include "Server/AgentRequest.h"

namespace Poco { class Logger; }

class Connection;
class Server;

// The session layer of one client Source on one connection: turns load,
// state, unload and action requests into agent notifications posted to the
// Router and answers load, state and unload. Owned by its Connection; runs
// only inside Connection::receive, under the connection's lock. Has no lock
// of its own and never waits for the agent.
class Session
{
public:
    Session(Server& server, Connection& connection);

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The reply to send, or null. Throws Poco::Exception for a request it
    // cannot serve (the connection logs it and sends nothing). `frameBytes`: the frame
    // it came in, which its agent requests' cost is told.
    std::unique_ptr<PacketHolder> handleRequest(const Packet& request, std::size_t frameBytes);

private:
    std::unique_ptr<PacketHolder> load(const Packet& request, std::size_t frameBytes);
    std::unique_ptr<PacketHolder> state(const Packet& request, std::size_t frameBytes);
    std::unique_ptr<PacketHolder> unload(const Packet& request, std::size_t frameBytes);
    std::unique_ptr<PacketHolder> action(const Packet& request, std::size_t frameBytes);
    // The agent request for remote `id` on this connection's behalf, with its cost
    // (ConnectionFlow::costOf; `action` null for none).
    AgentRequest requestFor(const std::string& id, std::size_t frameBytes, const Action* action) const;

    Poco::Logger& _logger;
    Server& _server;
    Connection& _connection;
};
