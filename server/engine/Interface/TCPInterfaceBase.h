#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <Poco/Mutex.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/SocketNotification.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/SharedPtr.h>
#include <Poco/Timer.h>
#include <Poco/UUID.h>

#include "Interface/Interface.h"
#include "Interface/TCPClient.h"

class ReactorThread;

namespace Poco {
class Exception;
class Logger;
namespace Net { class ServerSocket; }
}

// A TCP listener on one socket reactor thread: accepts connections, gives each a
// TCPClient on one of a few client reactor threads (in turn), and keeps the
// clients by connection id. What an accepted client, a packet and a lost client
// mean is left to hooks.
//
// Threads: the listener's reactor thread (accept, clientAccepted), the client
// reactor threads (reads, the other hooks), any thread for send,
// close and peer queries, the thread that starts or stops the server for listen
// and stop. The client lock guards the map and the listener members; it is never
// held while calling a hook, the codec or the host, so it always comes after the
// connection manager's lock.
class TCPInterfaceBase : public Interface, private TCPClientReceiver
{
public:
    explicit TCPInterfaceBase(InterfaceHost& host);
    // Stops the interface if it still runs.
    ~TCPInterfaceBase() override;

    // Ends the reactor; every client still connected is closed and reported
    // through clientStopped before stop returns. Nothing when not started.
    void stop() override;

    // Shuts the client's link down; the reactor then reports it lost. Unknown
    // ids do nothing.
    void close(const Poco::UUID& id) override;

    // Closes the client after what is queued for it (TCPClient::closeAfterSending),
    // shutting it down once its time ran out. Unknown ids do nothing.
    void closeAfterSending(const Poco::UUID& id) override;

    // Encodes, frames and queues one packet for the client; never blocks on a
    // slow peer. Unknown ids do nothing. Throws the codec's exception.
    void send(const Poco::UUID& id, PacketHolder& holder) override;

    // Has the client read again after isBacklogged held it back. Unknown ids do nothing.
    void resumeReading(const Poco::UUID& id) override;

    // True when the client `id` is connected from `address`.
    bool isPeerOf(const Poco::UUID& id, const Poco::Net::IPAddress& address) const override;

    // The port the listener is bound to; 0 while not listening.
    int boundPort() const;
    int listeningPort() const override { return boundPort(); }

    // Number of clients in the map (tests, bench).
    std::size_t numClients() const;

    // Accepts that failed since construction (tests).
    std::size_t acceptFailures() const;

    // Reactor threads that serve the clients, besides the one that accepts:
    // one per processor, at most 4. Accepted clients are dealt to them in turn.
    static std::size_t clientThreadCount();

protected:
    // Binds the IPv4 wildcard address on `port` (address reuse on, port reuse
    // off: a second server must not share the port) with a backlog of 64 and
    // starts the reactor thread. Returns true when started (also when it was
    // already); a failure gives UnableToStart with the error's display text.
    bool listen(int port);

    // Called on the reactor thread for each accepted socket, with the new client's
    // id (random), under which the client is recorded already: a close for it works
    // from the moment the host knows the id. An exception drops the socket.
    virtual void clientAccepted(Poco::Net::StreamSocket& socket, const Poco::UUID& id);

    // Called once per client that went away, holding no lock of this interface.
    virtual void clientStopped(const Poco::UUID& id);

    // Called on the reactor thread for every decoded packet.
    virtual void packetReceived(const Poco::UUID& id, PacketHolder& holder);

    // Called on the reactor thread when the client announces a frame longer
    // than kMaxUnauthenticatedFrameSize, holding no lock of this
    // interface: true when it may send one. None may by default.
    virtual bool admitsLargeFrames(const Poco::UUID& id);

    // Called on the reactor thread after each packet, holding no lock of this
    // interface: true when the client's device has its bytes of requests waiting, so that
    // it reads no more until resumeReading. Never by default.
    virtual bool isBacklogged(const Poco::UUID& id);

    // Called on the reactor thread after clientAccepted: the account of the client's
    // unfinished frames (see FrameAccount). None by default.
    virtual std::shared_ptr<FrameAccount> frameAccountFor(const Poco::UUID& id);

    Poco::Logger& baseLogger() const { return _logger; }

private:
    void onAccept(Poco::Net::ReadableNotification* notification);
    // Drops a client that was recorded but never attached, reporting nothing.
    void forgetClient(const Poco::UUID& id, Poco::SharedPtr<TCPClient> client);
    // Logs a failed accept (a few per window); when the system is out of
    // descriptors, stops watching the listener for a while. Reactor thread only.
    void acceptFailed(const Poco::Exception& error);
    // Watches the listener again after such a pause (timer thread).
    void resumeAccepting(Poco::Timer& timer);
    // Shuts down the clients closing after sending whose time ran out (timer thread).
    void expireCloses(Poco::Timer& timer);
    // Removes the accept observer, without the client lock: a removal waits for
    // a running onAccept, which takes it. Returns the loop, null when not listening.
    std::shared_ptr<ReactorThread> unwatchListener();
    // Adds the accept observer while listening.
    void watchListener();
    void onClientStopped(const void* sender, TCPClientStoppedEventArgs& args);
    // TCPClientReceiver: the packets of every client of the map.
    void onPacket(TCPClient& client, PacketHolder& holder) override;
    bool admitsLargeFrame(TCPClient& client) override;
    bool holdsBack(TCPClient& client) override;
    Poco::SharedPtr<TCPClient> findClient(const Poco::UUID& id) const;

    mutable Poco::Mutex _clientMutex;
    Poco::Logger& _logger;
    // guarded by _clientMutex
    std::shared_ptr<Poco::Net::ServerSocket> _socket;
    std::shared_ptr<ReactorThread> _loop;  // the listener's
    std::vector<std::shared_ptr<ReactorThread>> _clientLoops;
    std::map<Poco::UUID, Poco::SharedPtr<TCPClient>> _clients;
    std::set<Poco::UUID> _closingAfterSending;  // ids; dropped once their client is gone
    int _port = 0;

    // reactor thread only (and listen, before the thread starts)
    std::size_t _nextClientLoop = 0;
    long _acceptPauseMs = 0;
    std::atomic<std::size_t> _acceptFailures{0};
    Poco::FastMutex _acceptTimerMutex;  // serialises starting and stopping _acceptTimer
    Poco::Timer _acceptTimer;  // ends a pause of accepting
    Poco::Timer _closeTimer;   // runs expireCloses while listening; started and stopped by listen and stop
};
