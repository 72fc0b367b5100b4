#pragma once

#include <atomic>

#include <Poco/Mutex.h>
#include <Poco/SharedPtr.h>

#include "Interface/TCPClient.h"
#include "Server/IAgentClient.h"
#include "Server/IAgentServer.h"

class Server;
namespace Poco {
class Logger;
class Thread;
namespace Net {
class SocketReactor;
class StreamSocket;
}
}

// Agent-process end of the agent link: decodes the requests the server end sends
// and hands them to the local agent (Server::getClient), and, while it runs, is
// the way back to client connections (Server::getServer) in place of the Manager.
// This system opens no link: start does nothing, so the running flag stays clear
// and the Manager always serves the agent side. attachLink is the one way to give
// it a link, for tests and for whatever set-up a separate agent process gets.
//
// Threads: requests and the end of the link on the link's reactor thread;
// sendFromConnection from the event loop and from that reactor thread (an answer
// sent while a request is handled); start, stop and destruction on the thread that
// starts and stops the server, never on the reactor thread. Lock order: _sendMutex
// (one whole frame), then _mutex (the link's parts), then the client's own lock.
class AgentClient : public IAgentServer, private TCPClientReceiver
{
public:
    explicit AgentClient(Server& server);
    // Stops a running link, then releases the client, thread, reactor and socket.
    ~AgentClient() override;
    AgentClient(const AgentClient&) = delete;
    AgentClient& operator=(const AgentClient&) = delete;

    // Opens no link; the running flag stays clear.
    void start();
    // Clears the running flag, ends the reactor (the link closes) and joins its
    // thread; nothing when not running. The client and socket stay held. Throws
    // Poco::NullPointerException when running without a reactor or thread.
    void stop();
    bool isRunning() const { return _running; }

    // Writes a copy of the packet to the link with its Session set to the text of
    // `connectionId`, whatever Session it held; encoding and writing make one step,
    // so frames of concurrent callers never interleave. Throws
    // Poco::NullPointerException when no link was ever attached.
    void sendFromConnection(const Poco::UUID& connectionId, const Packet& packet) override;

protected:
    // Serves `socket`, already connected to the server end, as the link: makes the
    // reactor, its thread and the client, and sets the running flag. Throws
    // Poco::IllegalStateException when a link was attached already.
    void attachLink(const Poco::Net::StreamSocket& socket);

private:
    // TCPClientReceiver: one request of the server end, dispatched to the local
    // agent. A Session that is not a UUID text (Poco::SyntaxException) or an
    // unknown code (Poco::LogicException) ends the link.
    void onPacket(TCPClient& client, PacketHolder& holder) override;
    // The server end may send layouts of any size the framing allows.
    bool admitsLargeFrame(TCPClient& client) override;
    // The link ended: only unsubscribes; nothing reconnects.
    void onStopped(TCPClientStoppedEventArgs& args);

    Poco::Logger& _logger;
    Server& _server;
    Poco::FastMutex _sendMutex;  // held for one whole encode and write
    mutable Poco::FastMutex _mutex;
    // guarded by _mutex
    Poco::SharedPtr<Poco::Net::StreamSocket> _socket;
    Poco::SharedPtr<Poco::Net::SocketReactor> _reactor;
    Poco::SharedPtr<Poco::Thread> _thread;
    Poco::SharedPtr<TCPClient> _client;
    std::atomic<bool> _running{false};
};
