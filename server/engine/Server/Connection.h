#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <Poco/Message.h>
#include <Poco/Mutex.h>
#include <Poco/Clock.h>
#include <Poco/UUID.h>

#include "Interface/InterfaceHost.h"
#include "Model/PacketHolder.h"
#include "Model/Records.h"
#include "Util/LoginLockout.h"

namespace Json { class Value; }
namespace Poco { class Logger; }

class Server;
class Session;

// The server side of one client link: handshake, authentication,
// synchronisation, and one Session per request Source. Held by the Manager
// through Poco::SharedPtr. Entered by the interface threads (receive), the
// Manager's timer (isDead, sendKeepAlive), the agent side (send), status
// readers (statusOf) and the codec's key lookup (getCryptoKey); every entry
// takes the connection's own recursive mutex. Lock order: the Manager's
// mutex, then this one; no Manager operation is called with it held.
class Connection
{
public:
    // Its times are measured on the steady clock (Poco::Clock): a step of the wall clock
    // is no silence. Tests move their own.
    using Clock = std::function<Poco::Clock()>;

    // `device`: the peer's address its wrong answers count against (empty: `peerName`).
    // `encoded`: whether its carrier speaks the encoded payload, which an encrypted
    // session must use (false: the web client's JSON, never encrypted).
    Connection(Server& server, const Poco::UUID& id, const std::string& peerName, AuthMode mode,
               Clock clock = Clock(), const std::string& device = std::string(), bool encoded = true);
    ~Connection();

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Notes the time and answers one decoded request; returns the stamped
    // reply, or null. Never throws: a failing request is logged and unanswered. On a
    // session that authenticated with encryption a plain packet of an encoded carrier is
    // refused (logged through the peers' throttle) and changes nothing.
    std::unique_ptr<PacketHolder> receive(const PacketHolder& request);

    // True once the connection is to be closed: it kept answering wrongly, answered while
    // its device is locked out, or kept sending requests before authentication. Every
    // request after it is ignored; the caller closes the connection after sending the
    // reply of the request that set it. Any thread.
    bool isClosing() const { return _closing.load(); }

    // Sends a packet of a remote to the client through the Manager. The caller
    // holds the Manager's lock (Manager::sendFromConnection).
    void send(const Packet& packet);

    // Sends a keep-alive when more than 60 whole seconds passed since the last.
    void sendKeepAlive();

    // True (with a trace line) when nothing arrived for more than 120 whole seconds,
    // counted from `heldUntil` when that is later: time the server held the connection
    // back (reading none of it) is never silence.
    bool isDead(const Poco::Clock& heldUntil = Poco::Clock(0));

    // True after a successful authentication, until the next handshake or a
    // failed authentication.
    bool isAuthenticated() const;
    // True once the connection has authenticated, whatever came after. Lock-free.
    bool hasAuthenticated() const { return _hasAuthenticated.load(); }

    // "user:password" after a user account authenticated, else the password.
    std::string getCryptoKey();

    void statusOf(Json::Value& status);

    const Poco::UUID& id() const { return _id; }
    const std::string& peerName() const { return _peerName; }

    // For the sessions, which run under this connection's lock: the clean Source (or
    // the address before a handshake) and the user's name.
    std::string displayName() const;
    // The display name for a line about the peer: its Source cut short (PeerLog::peerText)
    // and its address ("<Source> from <address>"), or its address alone before a handshake.
    std::string peerLabel() const;
    std::string username() const;

private:
    void reset();
    // Sets _authenticated and tells the flow, which charges the connection's unfinished
    // frames to its device from then on.
    void setAuthenticated(bool authenticated);
    Poco::Clock now() const;

    std::unique_ptr<PacketHolder> handleRequest(const PacketHolder& holder);
    // `frameBytes`: the frame the request came in (PacketHolder::frameBytes).
    std::unique_ptr<PacketHolder> handleSessionRequest(const Packet& request, std::size_t frameBytes);
    // `numberWasText`: a member read as a number came as a text (a Version "10").
    std::unique_ptr<PacketHolder> handleHandshake(const Packet& request, bool numberWasText);
    std::unique_ptr<PacketHolder> handleAuthentication(const Packet& request);
    std::unique_ptr<PacketHolder> refuseUnauthenticated(unsigned char code);
    // Counts a wrong answer against the device; closes the connection when it starts a
    // lock-out (logged once).
    void countFailure();
    // The time of the login lock-out: the test clock when there is one, else steady.
    LoginLockout::Time lockoutTime() const;
    // Logs `text` after the peer's label through the peers' throttle.
    void logPeer(Poco::Message::Priority priority, const std::string& text) const;
    // Raises an alert (warning or error): as it is once the connection has authenticated,
    // through the peers' throttle before.
    void alertPeer(Poco::Message::Priority priority, const std::string& text) const;
    // Logs `text` after the display name: as it is once the connection has
    // authenticated, through the peers' throttle before (anybody can cause it then).
    void logState(Poco::Message::Priority priority, const std::string& text) const;
    bool checkPassword(const std::string& answer, std::string& username, std::string& password);
    std::unique_ptr<PacketHolder> syncRemotes(const Packet& request);
    std::unique_ptr<PacketHolder> syncLayout(const Packet& request);
    std::unique_ptr<PacketHolder> syncRemotesAndLayouts(const Packet& request);
    std::unique_ptr<PacketHolder> syncHash(const Packet& request);
    std::unique_ptr<PacketHolder> updateFastCapability(const Packet& request);

    // Stamps Source and Destination; the caller then hands the holder to the
    // Manager after letting go of this connection's lock.
    void stamp(PacketHolder& holder) const;
    void sendPacket(PacketHolder& holder);

    mutable Poco::Mutex _mutex;  // recursive; guards every field below
    Poco::Logger& _logger;
    Server& _server;
    const Poco::UUID _id;
    const AuthMode _authMode;
    const std::string _peerName;
    const Clock _clock;
    const std::string _device;
    const bool _encoded;
    std::atomic<bool> _closing{false};
    unsigned _unexpected = 0;  // requests before authentication
    std::string _identity;
    std::string _serverNonce;
    std::string _clientNonce;
    bool _encrypted = false;
    std::string _username;
    std::string _password;
    Poco::Clock _lastReceived;
    Poco::Clock _lastKeepAlive;
    Poco::Clock _started;
    bool _authenticated = false;
    std::atomic<bool> _hasAuthenticated{false};
    Capabilities _serverCapabilities;
    Capabilities _clientCapabilities;
    std::string _source;
    // The Source as lines show it, cleaned once as it came (PeerLog::peerText).
    std::string _shownSource;
    std::map<std::string, std::unique_ptr<Session>> _sessions;
};
