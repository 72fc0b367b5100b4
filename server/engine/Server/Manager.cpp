#include "Server/Manager.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetworkInterface.h>
#include <Poco/URI.h>
#include <json/json.h>

#include "App/Engine.h"
#include "Interface/BluetoothInterface.h"
#include "Interface/DiscoveryInterface.h"
#include "Interface/PeerLog.h"
#include "Interface/TCPInterface.h"
#include "Interface/UDPInterface.h"
#include "Server/AgentRequest.h"
#include "Server/Alerts.h"
#include "Server/Connection.h"
#include "Server/ConnectionFlow.h"
#include "Server/IAgentClient.h"
#include "Server/Server.h"
#include "Util/ExceptionText.h"

namespace {

constexpr long kTimerIntervalMs = 10000;
constexpr std::size_t kMaxWanReplyBytes = 256;

// Takes the Manager's mutex or throws Poco::TimeoutException; releases it on
// every way out. The free mutex is taken without the timed wait, which reads
// the clock first.
class TimedLock
{
public:
    TimedLock(Poco::Mutex& mutex, long timeoutMs) : _mutex(mutex)
    {
        if (!_mutex.tryLock() && !_mutex.tryLock(timeoutMs))
            throw Poco::TimeoutException("manager lock");
    }
    ~TimedLock() { _mutex.unlock(); }
    TimedLock(const TimedLock&) = delete;
    TimedLock& operator=(const TimedLock&) = delete;

private:
    Poco::Mutex& _mutex;
};

std::string deadlockText(const char* operation)
{
    return std::string("potential deadlock at Manager::") + operation;
}

Manager::HttpInterfaceFactory& httpInterfaceFactory()
{
    static Manager::HttpInterfaceFactory factory;
    return factory;
}

} // namespace

void Manager::setHttpInterfaceFactory(HttpInterfaceFactory factory)
{
    httpInterfaceFactory() = std::move(factory);
}

Manager::Manager(Server& server)
    : _logger(Poco::Logger::get("Manager")), _server(server), _hostName(Poco::Environment::nodeName())
{
    if (httpInterfaceFactory())
        _http = httpInterfaceFactory()(server, *this);
    _tcp = std::make_unique<TCPInterface>(*this);
    _udp = std::make_unique<UDPInterface>(*this);
    _bluetooth = std::make_unique<BluetoothInterface>(*this);
    _discovery = std::make_unique<DiscoveryInterface>(*this);
    _server.flow()->setResumeListener([this](const Poco::UUID& id) { resumeReading(id); });
    _server.flow()->setCloseListener([this](const Poco::UUID& id) {
        try
        {
            stopConnection(id);
        }
        catch (...)
        {
            _logger.error("could not close connection " + id.toString() + ": " + currentExceptionText());
        }
    });
}

// The Server has stopped the Manager before; the timer is stopped once more so
// that no sweep runs while the interfaces go away.
Manager::~Manager()
{
    // Once this returns no resume runs into this Manager any more.
    _server.flow()->setResumeListener(nullptr);
    _server.flow()->setCloseListener(nullptr);
    _timer.stop();
}

void Manager::setClock(Clock clock)
{
    _clock = std::move(clock);
}

Poco::Clock Manager::now() const
{
    return _clock ? _clock() : Poco::Clock();
}

void Manager::setLockTimeout(long milliseconds)
{
    _lockTimeoutMs = milliseconds;
}

std::unique_ptr<Interface>& Manager::slotRef(InterfaceSlot slot)
{
    switch (slot)
    {
    case InterfaceSlot::Http: return _http;
    case InterfaceSlot::Tcp: return _tcp;
    case InterfaceSlot::Udp: return _udp;
    case InterfaceSlot::Bluetooth: return _bluetooth;
    case InterfaceSlot::Discovery: break;
    }
    return _discovery;
}

void Manager::setInterface(InterfaceSlot slot, std::unique_ptr<Interface> iface)
{
    slotRef(slot) = std::move(iface);
}

Interface* Manager::getInterface(InterfaceSlot slot) const
{
    return const_cast<Manager*>(this)->slotRef(slot).get();
}

void Manager::start()
{
    refreshHostName();
    _timer.setStartInterval(kTimerIntervalMs);
    _timer.setPeriodicInterval(kTimerIntervalMs);
    _timer.start(Poco::TimerCallback<Manager>(*this, &Manager::onTimer));

    warnAboutSecurity();
    warnAboutUnknownInterfaces();

    for (Interface* iface : {_tcp.get(), _udp.get(), _http.get(), _bluetooth.get(), _discovery.get()})
    {
        if (iface)
            iface->start();
    }

    queryLanAddress();
    queryWanAddress();

    Poco::Mutex::ScopedLock lock(_mutex);
    _firewallAvailable = false;
    _firewallAllowed = false;
}

void Manager::stop()
{
    for (Interface* iface : {_http.get(), _tcp.get(), _udp.get(), _bluetooth.get(), _discovery.get()})
    {
        if (iface)
            iface->stop();
    }
    _timer.stop();
}

// A misspelt interface (such as "bluetooth" for "bt") would otherwise leave its
// settings unread without a word.
void Manager::warnAboutUnknownInterfaces()
{
    for (const std::string& name : Engine::instance->config().unknownInterfaces())
        alertWarning(EngineConfig2::unknownInterfaceText(name));
}

// Read anew at every start, as the configuration may have changed since.
void Manager::warnAboutSecurity()
{
    try
    {
        EngineConfig2& config = Engine::instance->config();
        const int mode = config.securityMode();
        if (mode == EngineConfig2::SecurityNone)
        {
            alertWarning(kSecurityOffWarning);
            return;
        }
        if (mode == EngineConfig2::SecurityAnonymous && config.text(Setting::SecurityPassword).empty())
            alertWarning("The server password is empty and will not be accepted. Set a server password.");
        for (const UserCredential& user : config.users())
        {
            if (user.password.empty())
                alertWarning(Poco::format("The user account \"%s\" has an empty password and will not be "
                                          "accepted. Set a password for it.",
                                          user.username));
        }
    }
    catch (const std::exception& e)
    {
        _logger.warning(Poco::format("could not check the security settings: %s", std::string(e.what())));
    }
}

Poco::SharedPtr<Connection> Manager::getConnection(const Poco::UUID& id)
{
    auto it = _connections.find(id);
    return it == _connections.end() ? Poco::SharedPtr<Connection>() : it->second;
}

Interface* Manager::getInterfaceForConnection(const Poco::UUID& id)
{
    auto it = _connectionInterfaces.find(id);
    return it == _connectionInterfaces.end() ? nullptr : it->second;
}

void Manager::registerConnection(Interface* carrier, const Poco::UUID& id, const std::string& name,
                                 const std::string& device, AuthMode mode)
{
    try
    {
        TimedLock lock(_mutex, _lockTimeoutMs);
        if (_connections.count(id) != 0)
            throw Poco::ExistsException("connection " + id.toString());
        // Anybody can connect: the line goes through the peers' throttle.
        PeerLog::shared().write(_logger, Poco::Message::PRIO_INFORMATION, Poco::format("%s: connected", name));
        // The web client's packets travel as JSON, never encrypted.
        const bool encoded = !_http || carrier != _http.get();
        Poco::SharedPtr<Connection> connection(new Connection(_server, id, name, mode, _clock, device, encoded));
        std::unique_lock<std::shared_mutex> writing(_lookupMutex);
        _connections.emplace(id, connection);
        _connectionInterfaces.emplace(id, carrier);
    }
    catch (const Poco::TimeoutException&)
    {
        _logger.error(deadlockText("addConnection"));
        throw;
    }
    // Outside the lock: a connection that gives way for this one is closed from here.
    try
    {
        _server.flow()->addConnection(id, device);
    }
    catch (...)
    {
        // Its carrier learns of the failure and reports no end: the registration goes.
        removeConnection(id);
        throw;
    }
    Poco::EventArgs args;
    connectionAdded.notify(this, args);
}

void Manager::removeConnection(const Poco::UUID& id)
{
    try
    {
        TimedLock lock(_mutex, _lockTimeoutMs);
        auto it = _connections.find(id);
        if (it != _connections.end())
        {
            const std::string line = Poco::format("%s: disconnected", it->second->peerName());
            // A phone's end is its user's; a peer that never authenticated is anybody.
            if (it->second->hasAuthenticated())
                _logger.information(line);
            else
                PeerLog::shared().write(_logger, Poco::Message::PRIO_INFORMATION, line);
            // Released after the look-up lock: the leaf never runs a destructor.
            const Poco::SharedPtr<Connection> gone = it->second;
            std::unique_lock<std::shared_mutex> writing(_lookupMutex);
            _connections.erase(it);
            writing.unlock();
        }
        {
            std::unique_lock<std::shared_mutex> writing(_lookupMutex);
            _connectionInterfaces.erase(id);
        }
        _closing.erase(id);
        std::lock_guard<std::mutex> held(_heldMutex);
        _resumedAt.erase(id);
    }
    catch (const Poco::TimeoutException&)
    {
        _logger.error(deadlockText("removeConnection"));
        throw;
    }
    // Outside the lock: the resumes this brings (the lane it held) reach the carriers.
    _server.flow()->removeConnection(id);
    Poco::EventArgs args;
    connectionRemoved.notify(this, args);
    _server.getClient().stopSession(AgentRequest(id, std::string()));
}

void Manager::stopConnection(const Poco::UUID& id)
{
    stopConnection(id, false);
}

void Manager::stopConnection(const Poco::UUID& id, bool afterSending)
{
    try
    {
        Interface* carrier = nullptr;
        {
            TimedLock lock(_mutex, _lockTimeoutMs);
            carrier = getInterfaceForConnection(id);
        }
        // Outside the lock: a close may come straight back into removeConnection
        // from the interface's own thread.
        if (carrier && afterSending)
            carrier->closeAfterSending(id);
        else if (carrier)
            carrier->close(id);
    }
    catch (const Poco::TimeoutException&)
    {
        _logger.error(deadlockText("stopConnection"));
        throw;
    }
}

std::unique_ptr<PacketHolder> Manager::receiveFromConnection(const Poco::UUID& id, const PacketHolder& request)
{
    Poco::SharedPtr<Connection> connection;
    std::string hostName;
    {
        // A leaf, held by writers only for one insert, erase or swap: no time-out.
        std::shared_lock<std::shared_mutex> lock(_lookupMutex);
        connection = getConnection(id);
        hostName = _hostName;
    }
    if (connection.isNull())
    {
        // Packets a peer sent after its connection was closed: through the peers' throttle.
        PeerLog::shared().write(_logger, Poco::Message::PRIO_WARNING, "could not find connection: " + id.toString());
        return nullptr;
    }
    // The request runs under the connection's own lock, not the registry's: the
    // interfaces' threads answer different connections at once. The lock order
    // holds (the connection calls no Manager operation with its lock held), and
    // the shared copy keeps a connection removed meanwhile alive until it returns.
    std::unique_ptr<PacketHolder> reply = connection->receive(request);
    if (reply)
    {
        reply->packet.setSource(std::move(hostName));
        reply->packet.setDestination(request.packet.getSource());
    }
    if (!connection->isClosing())
        return reply;
    // Its last reply goes before the close, so that the phone shows why.
    try
    {
        if (reply)
            sendFromInterface(id, *reply);
        stopConnection(id, true);
    }
    catch (...)
    {
        _logger.error("could not close connection " + id.toString() + ": " + currentExceptionText());
    }
    return nullptr;
}

void Manager::sendFromInterface(const Poco::UUID& id, PacketHolder& holder)
{
    try
    {
        TimedLock lock(_mutex, _lockTimeoutMs);
        if (Interface* carrier = getInterfaceForConnection(id))
            carrier->send(id, holder);
    }
    catch (const Poco::TimeoutException&)
    {
        _logger.error(deadlockText("sendFromInterface"));
        throw;
    }
}

void Manager::sendFromConnection(const Poco::UUID& id, const Packet& packet)
{
    try
    {
        TimedLock lock(_mutex, _lockTimeoutMs);
        Poco::SharedPtr<Connection> connection = getConnection(id);
        if (!connection.isNull())
            connection->send(packet);
    }
    catch (const Poco::TimeoutException&)
    {
        _logger.error(deadlockText("sendFromConnection"));
        throw;
    }
}

std::string Manager::getCryptoKeyForConnection(const Poco::UUID& id)
{
    try
    {
        TimedLock lock(_mutex, _lockTimeoutMs);
        Poco::SharedPtr<Connection> connection = getConnection(id);
        if (connection.isNull())
        {
            // Any frame of a mode with a connection id asks: the id is the peer's.
            PeerLog::shared().write(_logger, Poco::Message::PRIO_WARNING, "could not find connection: " + id.toString());
            return std::string();
        }
        return connection->getCryptoKey();
    }
    catch (const Poco::TimeoutException&)
    {
        _logger.error(deadlockText("getCryptoKeyForConnection"));
        throw;
    }
}

std::string Manager::getServerPassword()
{
    return Engine::instance->config().text(Setting::SecurityPassword);
}

bool Manager::hasConnection(const Poco::UUID& id)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _connections.count(id) != 0;
}

bool Manager::isPeerOf(const Poco::UUID& id, const Poco::Net::IPAddress& address)
{
    try
    {
        TimedLock lock(_mutex, _lockTimeoutMs);
        Interface* carrier = getInterfaceForConnection(id);
        return carrier != nullptr && carrier->isPeerOf(id, address);
    }
    catch (const Poco::TimeoutException&)
    {
        _logger.warning(deadlockText("isPeerOf"));
        return false;
    }
}

bool Manager::isAuthenticated(const Poco::UUID& id)
{
    try
    {
        TimedLock lock(_mutex, _lockTimeoutMs);
        Poco::SharedPtr<Connection> connection = getConnection(id);
        return !connection.isNull() && connection->isAuthenticated();
    }
    catch (const Poco::TimeoutException&)
    {
        _logger.warning(deadlockText("isAuthenticated"));
        return false;
    }
}

bool Manager::isBacklogged(const Poco::UUID& id)
{
    return _server.flow()->isFull(id);
}

bool Manager::waitForRoom(const Poco::UUID& id, std::chrono::milliseconds limit)
{
    return _server.flow()->waitForRoom(id, limit);
}

std::shared_ptr<FrameAccount> Manager::frameAccount(const Poco::UUID& id)
{
    return _server.flow()->frameAccount(id);
}

void Manager::resumeReading(const Poco::UUID& id)
{
    try
    {
        // Without the registry's lock: the flow has cleared its hold already, so a resume
        // that gave up waiting for that lock would leave the connection unread for good.
        // The carrier is one of this Manager's interfaces, which outlive its resumes.
        const Poco::Clock resumed = now();
        Interface* carrier = nullptr;
        {
            std::shared_lock<std::shared_mutex> lock(_lookupMutex);
            carrier = getInterfaceForConnection(id);
        }
        if (carrier == nullptr)
            return;
        if (_resumeHook)
            _resumeHook(id);
        {
            // Marked under the look-up lock, and only while the connection is still
            // there: a removal takes it out of the look-up before it erases its mark, so
            // it either erases this mark or this finds it gone.
            std::shared_lock<std::shared_mutex> lock(_lookupMutex);
            if (getInterfaceForConnection(id) == nullptr)
                return;
            std::lock_guard<std::mutex> held(_heldMutex);
            _resumedAt[id] = resumed;
        }
        carrier->resumeReading(id);
    }
    catch (...)
    {
        _logger.error("could not read connection " + id.toString() + " again: " + currentExceptionText());
    }
}

void Manager::setResumeHook(std::function<void(const Poco::UUID& id)> hook)
{
    _resumeHook = std::move(hook);
}

std::size_t Manager::resumeMarks()
{
    std::lock_guard<std::mutex> held(_heldMutex);
    return _resumedAt.size();
}

Poco::Clock Manager::heldUntil(const Poco::UUID& id)
{
    const Poco::Clock current = now();
    if (_server.flow()->isHeld(id))
        return current;
    // Bytes of a frame that arrived are heard, though no packet is complete yet.
    Poco::Clock until(0);
    std::chrono::steady_clock::duration since;
    if (_server.flow()->sinceArrival(id, since))
        until = current - std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    std::lock_guard<std::mutex> held(_heldMutex);
    auto it = _resumedAt.find(id);
    return it == _resumedAt.end() ? until : std::max(until, it->second);
}

std::size_t Manager::numConnections()
{
    try
    {
        TimedLock lock(_mutex, _lockTimeoutMs);
        return _connections.size();
    }
    catch (const Poco::TimeoutException&)
    {
        _logger.warning(deadlockText("numConnections"));
        return 0;
    }
}

void Manager::onTimer(Poco::Timer&)
{
    // The body of the timer thread's run: nothing may escape it.
    try
    {
        _server.flow()->tick();
        sweep();
        // A window of the peers' lines that left some out says so as it ends.
        PeerLog::shared().tick();
    }
    catch (...)
    {
        _logger.error(currentExceptionText("timer: unknown exception"));
    }
}

void Manager::refreshHostName()
{
    std::string name = Poco::Environment::nodeName();
    Poco::Mutex::ScopedLock lock(_mutex);
    std::unique_lock<std::shared_mutex> writing(_lookupMutex);
    _hostName.swap(name);
}

void Manager::sweep()
{
    // Read before the lock: a renamed computer shows in the replies within one sweep.
    std::string name = Poco::Environment::nodeName();
    std::vector<Poco::UUID> dead;
    std::vector<Poco::UUID> forgotten;
    try
    {
        TimedLock lock(_mutex, _lockTimeoutMs);
        {
            std::unique_lock<std::shared_mutex> writing(_lookupMutex);
            _hostName.swap(name);
        }
        for (auto& entry : _connections)
        {
            const Poco::UUID& id = entry.first;
            if (!entry.second->isDead(heldUntil(id)))
            {
                try
                {
                    entry.second->sendKeepAlive();
                }
                catch (const Poco::Exception& e)
                {
                    _logger.error(Poco::format("%s: keep alive failed: %s", entry.second->peerLabel(),
                                               e.displayText()));
                }
                continue;
            }
            // A dead connection whose close did not remove it by the next tick
            // (or that has no interface at all) is one its interface no longer
            // knows: it would otherwise stay registered forever.
            if (_closing.count(id) != 0 || getInterfaceForConnection(id) == nullptr)
                forgotten.push_back(id);
            else
            {
                dead.push_back(id);
                _closing.insert(id);
            }
        }
    }
    catch (const Poco::TimeoutException&)
    {
        _logger.warning(deadlockText("onTimer"));
        return;
    }

    for (const Poco::UUID& id : dead)
        stopConnection(id);
    for (const Poco::UUID& id : forgotten)
    {
        _logger.information("removing connection unknown to its interface: " + id.toString());
        removeConnection(id);
    }
}

void Manager::status(Json::Value& root)
{
    try
    {
        TimedLock lock(_mutex, _lockTimeoutMs);
        auto describe = [](const Interface* iface, Json::Value& out) {
            out["status"] = interfaceStateName(iface ? iface->getState() : InterfaceState::NotSupported);
            out["error"] = iface ? iface->getError() : std::string();
        };
        const Interface* wifi = _tcp.get();
        if (wifi && wifi->isStarted())
            wifi = _udp.get();
        describe(wifi, root["interfaces"]["wifi"]);
        describe(_bluetooth.get(), root["interfaces"]["bt"]);
        describe(_discovery.get(), root["interfaces"]["ad"]);
        describe(_http.get(), root["interfaces"]["http"]);

        root["network"]["wan"]["available"] = _wanAvailable;
        root["network"]["wan"]["address"] = _wanAddress;
        root["network"]["lan"]["available"] = _lanAvailable;
        root["network"]["lan"]["address"] = _lanAddress;
        root["firewall"]["available"] = _firewallAvailable;
        root["firewall"]["allowed"] = _firewallAllowed;

        Json::Value& connections = root["connections"];
        connections = Json::Value(Json::arrayValue);
        for (auto& entry : _connections)
        {
            Json::Value item(Json::objectValue);
            entry.second->statusOf(item);
            connections.append(item);
        }
    }
    catch (const Poco::TimeoutException&)
    {
        _logger.warning(deadlockText("status"));
    }
}

void Manager::queryLanAddress()
{
    const std::string fixed = Engine::instance->config().text(Setting::LanIp);
    if (!fixed.empty())
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        _lanAvailable = true;
        _lanAddress = fixed;
        return;
    }

    bool failed = false;
    std::string found;
    try
    {
        for (const Poco::Net::NetworkInterface& adapter : Poco::Net::NetworkInterface::list(true, true))
        {
            const Poco::Net::IPAddress address = adapter.address();
            const std::string name = adapter.displayName();
            if (_logger.trace())
                _logger.trace(Poco::format("interface: %s (%s)", name, address.toString()));
            if (address.isSiteLocal() && name.find("VMWare") == std::string::npos
                && name.find("Hyper-V") == std::string::npos && name.find("Virtual") == std::string::npos)
            {
                found = address.toString();
                break;
            }
        }
        if (found.empty() && _logger.trace())
            _logger.trace("not lan interface detected");
    }
    catch (const Poco::Exception& e)
    {
        _logger.warning("could not query lan: " + e.displayText());
        failed = true;
    }

    Poco::Mutex::ScopedLock lock(_mutex);
    _lanAvailable = !found.empty();
    if (!found.empty())
        _lanAddress = found;
    else if (failed)
        _lanAddress.clear();
}

// The exchange runs without the Manager's lock: holding it for up to a
// minute and a half would stall every interface and time out their calls.
void Manager::queryWanAddress()
{
    const std::string service = Engine::instance->config().text(Setting::WanService);
    bool available = false;
    std::string address;
    if (service.empty())
    {
        if (_logger.trace())
            _logger.trace("no public address service set");
    }
    else
    {
        try
        {
            const Poco::URI uri(service);
            std::string path = uri.getPath();
            while (!path.empty() && path.back() == '/')
                path.pop_back();
            Poco::Net::HTTPClientSession session(uri.getHost(), uri.getPort());
            Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path + "/whats-my-ip",
                                           Poco::Net::HTTPMessage::HTTP_1_1);
            session.sendRequest(request);
            Poco::Net::HTTPResponse response;
            std::istream& body = session.receiveResponse(response);
            if (response.getStatus() == Poco::Net::HTTPResponse::HTTP_OK)
            {
                // Bounded: no address is longer, and a runaway reply must not fill memory.
                char buffer[kMaxWanReplyBytes + 1];
                body.read(buffer, sizeof(buffer));
                const std::string text(buffer, static_cast<std::size_t>(body.gcount()));
                Poco::Net::IPAddress parsed;
                if (Poco::Net::IPAddress::tryParse(text, parsed))
                {
                    available = true;
                    address = text;
                }
                else
                    _logger.warning("invalid wan address recived: " + text);
            }
        }
        catch (const Poco::Exception& e)
        {
            _logger.warning("could not query wan: " + e.displayText());
        }
    }

    Poco::Mutex::ScopedLock lock(_mutex);
    _wanAvailable = available;
    _wanAddress = address;
}

void Manager::refreshNetwork()
{
    queryLanAddress();
    queryWanAddress();
    resetFirewall();
}

void Manager::resetFirewall()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    _firewallAvailable = false;
    _firewallAllowed = false;
}

bool Manager::listeningPorts(int& tcp, int& udp)
{
    // The interfaces are made with the Manager and never replaced while it serves.
    tcp = _tcp ? _tcp->listeningPort() : 0;
    udp = _udp ? _udp->listeningPort() : 0;
    return true;
}

std::string Manager::wanAddress()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _wanAddress;
}

std::string Manager::lanAddress()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _lanAddress;
}

bool Manager::lanAvailable()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _lanAvailable;
}
