#include "Server/Connection.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

#include <Poco/DigestEngine.h>
#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/SHA2Engine.h>
#include <Poco/Timespan.h>
#include <json/json.h>

#include "App/Engine.h"
#include "Interface/PeerLog.h"
#include "Remotes/Remotes.h"
#include "Server/Alerts.h"
#include "Server/ConnectionFlow.h"
#include "Server/LogLine.h"
#include "Server/Manager.h"
#include "Server/Server.h"
#include "Server/Session.h"
#include "Util/RandomUuid.h"

namespace {

// Priorities of the log lines of this file.
constexpr Poco::Message::Priority kError = Poco::Message::PRIO_ERROR;
constexpr Poco::Message::Priority kWarning = Poco::Message::PRIO_WARNING;
constexpr Poco::Message::Priority kInformation = Poco::Message::PRIO_INFORMATION;
constexpr Poco::Message::Priority kTrace = Poco::Message::PRIO_TRACE;

constexpr int kHandshakeVersion = 10;
constexpr int kReplyVersion = 1;
constexpr std::time_t kKeepAliveSeconds = 60;
constexpr std::time_t kDeadSeconds = 120;
// Requests before authentication a connection may send before it is closed: a phone
// sends none, and a few spare an app that runs ahead of its login.
constexpr unsigned kMaxUnexpectedRequests = 8;

enum RequestCode : unsigned char
{
    Handshake = 0,
    Authentication = 1,
    SyncRemotes = 2,
    SyncLayout = 8,
    SyncRemotesAndLayouts = 9,
    SyncHash = 10,
    FastCapability = 11,
};

enum SecurityCode : char
{
    SecurityEncrypted = 0,
    SecurityPlain = 1,
    SecurityDenied = 2,
    SecurityAnonymous = 3,
    SecurityUsers = 4,
};

std::unique_ptr<PacketHolder> newReply(unsigned char code)
{
    auto reply = std::make_unique<PacketHolder>();
    reply->packet.setAction(static_cast<char>(code));
    reply->packet.setResponse(static_cast<char>(code));
    return reply;
}

std::string sha256Hex(const std::string& text)
{
    Poco::SHA2Engine engine(Poco::SHA2Engine::SHA_256);
    engine.update(text);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

char asciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Compares the client's answer with the expected lower-case hex digest,
// ignoring letter case, in time that does not depend on where they differ.
// Folding ASCII only is enough: no other character lower-cases to a hex digit.
bool answerMatches(const std::string& answer, const std::string& expected)
{
    if (answer.size() != expected.size())
        return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        diff |= static_cast<unsigned char>(asciiLower(answer[i]) ^ expected[i]);
    return diff == 0;
}

} // namespace

Connection::Connection(Server& server, const Poco::UUID& id, const std::string& peerName, AuthMode mode,
                       Clock clock, const std::string& device, bool encoded)
    : _logger(Poco::Logger::get("Connection")),
      _server(server),
      _id(id),
      _authMode(mode),
      _peerName(peerName),
      _clock(std::move(clock)),
      _device(device.empty() ? peerName : device),
      _encoded(encoded)
{
    _lastReceived = _lastKeepAlive = _started = now();
    reset();
}

// Sessions hold a reference back to this connection: destroy them first.
Connection::~Connection()
{
    _sessions.clear();
}

bool Connection::isAuthenticated() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _authenticated;
}

Poco::Clock Connection::now() const
{
    return _clock ? _clock() : Poco::Clock();
}

LoginLockout::Time Connection::lockoutTime() const
{
    if (_clock)
        return LoginLockout::Time(_clock().raw());
    return std::chrono::duration_cast<LoginLockout::Time>(std::chrono::steady_clock::now().time_since_epoch());
}

std::string Connection::peerLabel() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    std::string label = _source.empty() ? _peerName : _shownSource + " from " + _peerName;
    if (!_username.empty())
        label += " (" + _username + ")";
    return label;
}

void Connection::logPeer(Poco::Message::Priority priority, const std::string& text) const
{
    if (logs(_logger, priority))
        PeerLog::shared().write(_logger, priority, peerLabel() + ": " + text);
}

void Connection::alertPeer(Poco::Message::Priority priority, const std::string& text) const
{
    if (_hasAuthenticated.load())
        priority == kError ? alertError(text) : alertWarning(text);
    else
        PeerLog::shared().write(alertsLogger(), priority, text);
}

void Connection::logState(Poco::Message::Priority priority, const std::string& text) const
{
    if (_hasAuthenticated.load())
        logLine(_logger, priority, displayName() + ": " + text);
    else
        logPeer(priority, text);
}

void Connection::setAuthenticated(bool authenticated)
{
    _authenticated = authenticated;
    if (authenticated)
        _hasAuthenticated.store(true);
    if (const std::shared_ptr<ConnectionFlow>& flow = _server.flow())
        flow->setAuthenticated(_id, authenticated);
}

void Connection::reset()
{
    _clientNonce.clear();
    _serverNonce.clear();
    _encrypted = false;
    setAuthenticated(false);
    _source.clear();
    _shownSource.clear();
    _started = now();
    _password.clear();
    _username.clear();
    _identity = Poco::Environment::nodeName();
    _serverCapabilities = Capabilities();
    _serverCapabilities.setActions(true)
        .setGrid(true)
        .setSync(true)
        .setFast(false)
        .setLoading(true)
        .setClientNonce(true)
        .setEncryption2(true)
        .setBusiness(false);
    _lastReceived = _lastKeepAlive = now();
}

std::string Connection::displayName() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    std::string base = _source.empty() ? _peerName : _shownSource;
    if (!_username.empty())
        base += " (" + _username + ")";
    return base;
}

std::string Connection::username() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _username;
}

std::unique_ptr<PacketHolder> Connection::receive(const PacketHolder& holder)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    const Packet& request = holder.packet;
    if (_closing.load())
        return nullptr;
    // Every packet counts as heard, whatever it carries.
    _lastReceived = now();
    if (request.hasKeepAlive() && request.getKeepAlive() && logs(_logger, kTrace))
        logState(kTrace, "keep alive");
    if (!request.hasRequest() && !request.hasAction())
        return nullptr;
    // The session text travels in clear in the handshake's answer: a plain request that
    // names it proves nothing.
    if (_encrypted && _encoded && !holder.encrypted)
    {
        logPeer(kWarning, "plain packet on an encrypted session refused");
        return nullptr;
    }

    // The one barrier of the request path: whatever a handler throws is logged
    // and the request goes unanswered; the interface's thread goes on.
    try
    {
        std::unique_ptr<PacketHolder> reply = handleRequest(holder);
        if (!reply)
            return nullptr;
        stamp(*reply);
        reply->packet.setDestination(request.getSource());
        reply->encrypted = _encrypted;
        return reply;
    }
    catch (const Poco::Exception& e)
    {
        if (!logs(_logger, kError))
            return nullptr;
        // A request's failure may quote what the peer sent: shown clean, one per request.
        if (_hasAuthenticated.load())
            _logger.error(cleanPeerText(e.displayText(), PeerLog::kLineBytes));
        else
            PeerLog::shared().write(_logger, kError, e.displayText());
    }
    catch (const std::exception& e)
    {
        if (logs(_logger, kError))
            logState(kError, std::string("request failed: ") + e.what());
    }
    catch (...)
    {
        if (logs(_logger, kError))
            logState(kError, "request failed with an unknown exception");
    }
    return nullptr;
}

std::unique_ptr<PacketHolder> Connection::handleRequest(const PacketHolder& holder)
{
    const Packet& request = holder.packet;
    const unsigned char code = static_cast<unsigned char>(request.getAction());
    if (code == Handshake)
        return handleHandshake(request, holder.numberWasText);
    if (code == Authentication)
        return handleAuthentication(request);
    if (!_authenticated)
        return refuseUnauthenticated(code);
    switch (code)
    {
    case SyncRemotes: return syncRemotes(request);
    case SyncLayout: return syncLayout(request);
    case SyncRemotesAndLayouts: return syncRemotesAndLayouts(request);
    case SyncHash: return syncHash(request);
    case FastCapability: return updateFastCapability(request);
    default: return handleSessionRequest(request, holder.frameBytes);
    }
}

std::unique_ptr<PacketHolder> Connection::refuseUnauthenticated(unsigned char code)
{
    logPeer(kError, "unexpected request (" + std::to_string(static_cast<int>(code)) + ")");
    if (++_unexpected >= kMaxUnexpectedRequests)
    {
        logPeer(kWarning, "closed: requests before authentication");
        _closing = true;
    }
    return nullptr;
}

std::unique_ptr<PacketHolder> Connection::handleSessionRequest(const Packet& request, std::size_t frameBytes)
{
    const std::string key = request.hasSource() ? request.getSource() : std::string("unknown");
    auto it = _sessions.find(key);
    if (it == _sessions.end())
    {
        if (logs(_logger, kInformation))
            logState(kInformation, "starting new session");
        it = _sessions.emplace(key, std::make_unique<Session>(_server, *this)).first;
    }
    return it->second->handleRequest(request, frameBytes);
}

void Connection::stamp(PacketHolder& holder) const
{
    holder.packet.setSource(_identity);
    holder.packet.setDestination(_source);
}

void Connection::sendPacket(PacketHolder& holder)
{
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        stamp(holder);
    }
    // Outside this connection's lock: the Manager's lock comes first, and the
    // interface's encoder comes back for the key through the Manager.
    _server.manager().sendFromInterface(_id, holder);
}

void Connection::send(const Packet& packet)
{
    PacketHolder holder;
    holder.packet = packet;
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        holder.encrypted = _encrypted;
    }
    sendPacket(holder);
}

void Connection::sendKeepAlive()
{
    PacketHolder holder;
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        const Poco::Clock current = now();
        if ((current - _lastKeepAlive) / Poco::Clock::resolution() <= kKeepAliveSeconds)
            return;
        if (logs(_logger, kTrace))
            logState(kTrace, "keep alive");
        holder.packet.setKeepAlive(true);
        holder.encrypted = _encrypted;
        _lastKeepAlive = current;
    }
    sendPacket(holder);
}

bool Connection::isDead(const Poco::Clock& heldUntil)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    const Poco::Clock heard = std::max(_lastReceived, heldUntil);
    if ((now() - heard) / Poco::Clock::resolution() <= kDeadSeconds)
        return false;
    if (logs(_logger, kTrace))
        logState(kTrace, "dead");
    return true;
}

std::string Connection::getCryptoKey()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    if (!_username.empty())
        return _username + ":" + _password;
    return _password;
}

void Connection::statusOf(Json::Value& status)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    const Poco::Clock current = now();
    status["id"] = _id.toString();
    status["identity"] = _identity;
    status["destination"] = _source;
    status["encrypted"] = _encrypted;
    status["authenticated"] = _authenticated;
    status["started"] = Server::formatElapsed(Poco::Timespan(current - _started));
    status["active"] = Server::formatElapsed(Poco::Timespan(current - _lastReceived));
    status["sessions"] = static_cast<Json::UInt>(_sessions.size());
    status["username"] = _username;
}

// ---- handshake and authentication ----

std::unique_ptr<PacketHolder> Connection::handleHandshake(const Packet& request, bool numberWasText)
{
    // Random, not time-based: a predictable nonce would let an answer be
    // computed ahead and replayed.
    _serverNonce = randomUuid().toString();
    auto reply = newReply(Handshake);
    Packet& packet = reply->packet;
    if (request.hasVersion() && request.getVersion() == kHandshakeVersion)
    {
        _source = request.getSource();
        _shownSource = PeerLog::peerText(_source);
        if (const std::shared_ptr<ConnectionFlow>& flow = _server.flow())
            flow->setShookHands(_id);
        const bool logged = logs(_logger, kInformation);
        if (logged)
            logState(kInformation, "received valid handshake");
        if (request.hasPassword())
        {
            if (logged)
                logState(kInformation, "supports client nonce");
            _clientNonce = request.getPassword();
        }
        else
        {
            if (logged)
                logState(kInformation, "not supporting client nonce");
            _clientNonce.clear();
        }
        const int mode = Engine::instance->config().securityMode();
        char security = SecurityPlain;
        if (mode == EngineConfig2::SecurityAnonymous)
            security = SecurityAnonymous;
        else if (mode == EngineConfig2::SecurityUsers)
            security = SecurityUsers;
        packet.setVersion(kReplyVersion)
            .setPassword(_serverNonce)
            .setSession(_id.toString())
            .setCapabilities(_serverCapabilities)
            .setPlatform("linux")
            .setSecurity(security);
    }
    else
    {
        if (request.hasVersion() && numberWasText && request.getVersion() == 0)
            logPeer(kWarning, "invalid handshake version (not a number)");
        else if (request.hasVersion())
            logPeer(kWarning, "invalid handshake version (" + std::to_string(static_cast<int>(request.getVersion())) + ")");
        else
            logPeer(kWarning, "no handshake version received");
        _source.clear();
        _shownSource.clear();
        packet.setVersion(0).setPassword(_serverNonce).setSession(_id.toString());
    }
    return reply;
}

std::unique_ptr<PacketHolder> Connection::handleAuthentication(const Packet& request)
{
    if (request.hasCapabilities())
        _clientCapabilities = request.getCapabilities();
    const Capabilities& caps = _clientCapabilities;
    if (!request.hasCapabilities() || !caps.hasActions() || !caps.hasFast() || !caps.hasGrid()
        || !caps.hasLoading() || !caps.hasSync())
    {
        alertPeer(kWarning, "Compatibility mode is active. Some features or remotes may not be available. "
                            "Please update your app to the latest version.");
        if (logs(_logger, kWarning))
            logState(kWarning, "compatibility mode");
    }

    auto reply = newReply(Authentication);
    EngineConfig2& config = Engine::instance->config();
    if (config.securityMode() == EngineConfig2::SecurityNone)
    {
        if (logs(_logger, kInformation))
            logLine(_logger, kInformation, displayName() + ": ignoring authentication");
        setAuthenticated(true);
        _encrypted = false;
        _username.clear();
        reply->packet.setSecurity(SecurityPlain);
        return reply;
    }

    auto deny = [this, &reply] {
        setAuthenticated(false);
        _encrypted = false;
        _username.clear();
        reply->packet.setSecurity(SecurityDenied);
        return std::move(reply);
    };

    // Without a handshake both nonces are empty and the answer is the same on
    // every connection: it could be replayed.
    if (_serverNonce.empty())
    {
        logPeer(kWarning, "authentication before handshake");
        return deny();
    }

    // Refused without a look while the device is locked out: the answer might be right.
    // The lock-out was written once, as it started; the tries it refuses write nothing.
    if (_server.logins().wait(_device, lockoutTime()) > LoginLockout::Time(0))
    {
        _closing = true;
        return deny();
    }

    // No answer, or one that is no digest, is a wrong answer like any other.
    std::string username;
    std::string password;
    if (!request.hasPassword() || !checkPassword(request.getPassword(), username, password))
    {
        logPeer(kWarning, "authentication failed");
        if (!request.hasPassword())
            alertPeer(kError, "Authentication Failed: " + peerLabel());
        countFailure();
        return deny();
    }

    _username = username;
    _password = password;
    setAuthenticated(true);
    // Its address is never refused for want of the lock-out's room from here on.
    _server.logins().succeed(_device, lockoutTime());
    if (config.flag(Setting::SecurityEncryption))
    {
        if (logs(_logger, kInformation))
            logLine(_logger, kInformation, displayName() + ": authenticated with encryption");
        _encrypted = true;
        reply->packet.setSecurity(SecurityEncrypted);
    }
    else
    {
        if (logs(_logger, kInformation))
            logLine(_logger, kInformation, displayName() + ": authenticated without encryption");
        _encrypted = false;
        reply->packet.setSecurity(SecurityPlain);
    }
    return reply;
}

void Connection::countFailure()
{
    const LoginLockout::Time wait = _server.logins().fail(_device, lockoutTime());
    if (wait == LoginLockout::Time(0))
        return;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
    // What the server did: written though the failures that led to it filled the window.
    if (logs(_logger, kWarning))
        PeerLog::shared().writeAction(_logger, kWarning,
                                      peerLabel() + ": too many failed authentications from " + _device
                                          + ": its answers are refused for " + std::to_string(seconds) + " s, closed");
    _closing = true;
}

// A credential with an empty secret is never accepted: its digest is made of
// the two nonces alone, which anyone on the link has seen.
bool Connection::checkPassword(const std::string& answer, std::string& username, std::string& password)
{
    EngineConfig2& config = Engine::instance->config();
    const int mode = config.securityMode();
    if (mode == EngineConfig2::SecurityAnonymous)
    {
        const std::string shared = config.text(Setting::SecurityPassword);
        if (!shared.empty() && answerMatches(answer, sha256Hex(_serverNonce + shared + _clientNonce)))
        {
            username.clear();
            password = shared;
            return true;
        }
    }
    for (const UserCredential& user : config.users())
    {
        if (user.password.empty())
            continue;
        const std::string expected = sha256Hex(_serverNonce + user.username + ":" + user.password + _clientNonce);
        if (answerMatches(answer, expected))
        {
            username = user.username;
            password = user.password;
            return true;
        }
    }
    return false;
}

// ---- synchronisation ----

std::unique_ptr<PacketHolder> Connection::syncRemotes(const Packet& request)
{
    if (logs(_logger, kInformation))
        logLine(_logger, kInformation, displayName() + ": syncing remotes");
    Remotes& remotes = _server.remotes();
    auto reply = newReply(SyncRemotes);
    const bool current = request.hasRemotes() && request.getRemotes().hasHash()
                         && request.getRemotes().getHash() == remotes.getRemoteListHash();
    if (!current)
        reply->packet.setRemotes(remotes.getRemoteList());
    return reply;
}

std::unique_ptr<PacketHolder> Connection::syncLayout(const Packet& request)
{
    if (!request.hasID())
        throw Poco::Exception("Expected layout request ID");
    const std::string& id = request.getID();
    if (logs(_logger, kInformation))
        logLine(_logger, kInformation, displayName() + ": syncing layout (" + PeerLog::peerText(id) + ")");
    Remotes& remotes = _server.remotes();
    auto reply = newReply(SyncLayout);
    reply->packet.setID(id);
    const std::int32_t hash = remotes.getLayoutHash(id);
    if (!request.hasLayout() || !request.getLayout().hasHash() || request.getLayout().getHash() != hash)
        reply->packet.setLayout(remotes.getLayout(id));
    return reply;
}

std::unique_ptr<PacketHolder> Connection::syncRemotesAndLayouts(const Packet& request)
{
    Remotes& remotes = _server.remotes();
    auto reply = newReply(SyncRemotesAndLayouts);
    Packet& packet = reply->packet;
    packet.setHash(remotes.getStateHash());
    const bool current = request.hasRemotes() && request.getRemotes().hasHash()
                         && request.getRemotes().getHash() == remotes.getRemoteListHash();
    if (!current)
        packet.setRemotes(remotes.getRemoteList());
    if (request.hasLayouts())
        packet.setLayouts(remotes.getChangedLayouts(request.getLayouts()));
    else
        packet.setLayouts(remotes.getLayouts());
    const int count = static_cast<int>(packet.getLayouts().size());
    if (logs(_logger, kInformation))
        logLine(_logger, kInformation,
                displayName() + (current ? ": syncing same remotes (" : ": syncing new remotes (")
                    + std::to_string(count) + " layouts)");
    return reply;
}

std::unique_ptr<PacketHolder> Connection::syncHash(const Packet&)
{
    const std::int32_t hash = _server.remotes().getStateHash();
    if (logs(_logger, kInformation))
        logLine(_logger, kInformation, displayName() + ": syncing hash (" + std::to_string(hash) + ")");
    auto reply = newReply(SyncHash);
    reply->packet.setHash(hash);
    return reply;
}

std::unique_ptr<PacketHolder> Connection::updateFastCapability(const Packet& request)
{
    if (request.hasCapabilities() && request.getCapabilities().hasFast())
    {
        const bool fast = request.getCapabilities().getFast();
        if (logs(_logger, kInformation))
            logLine(_logger, kInformation,
                    displayName() + ": updating fast capability (" + (fast ? "true" : "false") + ")");
        _clientCapabilities.setFast(fast);
        _serverCapabilities.setFast(fast);
    }
    auto reply = newReply(FastCapability);
    reply->packet.setCapabilities(_serverCapabilities);
    return reply;
}
