#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include <Poco/BasicEvent.h>
#include <Poco/EventArgs.h>
#include <Poco/Mutex.h>
#include <Poco/SharedPtr.h>
#include <Poco/Timer.h>
#include <Poco/Clock.h>
#include <Poco/UUID.h>

#include "Interface/Interface.h"
#include "Interface/InterfaceHost.h"
#include "Server/IAgentServer.h"

namespace Json { class Value; }
namespace Poco { class Logger; }

class Connection;
class Server;

// The slots of the interfaces the Manager owns.
enum class InterfaceSlot
{
    Http,
    Tcp,
    Udp,
    Bluetooth,
    Discovery,
};

// Registry of client connections and hub between the network interfaces, the
// connections and the agent side. Entered by every interface thread, the
// timer thread, the agent side (sendFromConnection) and the threads that
// start, stop and query the server.
//
// Lock order: the Manager's mutex, then a Connection's, then an Interface's.
// The registry operations take the mutex with a 10 s try-lock and log
// "potential deadlock at Manager::<operation>" when it times out.
class Manager : public IAgentServer, public InterfaceHost
{
public:
    using Clock = std::function<Poco::Clock()>;
    // Builds the HTTP interface, which lives in a library above this one; the
    // executable installs it. The Manager is passed as it is being constructed.
    using HttpInterfaceFactory = std::function<std::unique_ptr<Interface>(Server&, Manager&)>;

    // The warning of every start with the security mode "none" (the log's, and the
    // start's line on the terminal).
    static constexpr const char* kSecurityOffWarning =
        "Security is off: any device on the network can control this computer. "
        "Set a security mode and a password to require authentication.";

    explicit Manager(Server& server);
    ~Manager();

    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // Starts the timer, then the interfaces (TCP, UDP, HTTP, Bluetooth,
    // discovery), then queries the network addresses. Takes no lock.
    void start();

    // Stops the interfaces (HTTP, TCP, UDP, Bluetooth, discovery), then the
    // timer, waiting for a run under way. The registry is not touched.
    void stop();

    // Writes the interface states, network view and connections into `root`.
    void status(Json::Value& root);

    std::size_t numConnections();

    // InterfaceHost
    void registerConnection(Interface* carrier, const Poco::UUID& id, const std::string& name,
                            const std::string& device, AuthMode mode) override;
    void removeConnection(const Poco::UUID& id) override;
    void stopConnection(const Poco::UUID& id) override;
    // The same, once what was sent to the connection has left (see Interface).
    void stopConnection(const Poco::UUID& id, bool afterSending);
    std::unique_ptr<PacketHolder> receiveFromConnection(const Poco::UUID& id,
                                                        const PacketHolder& request) override;
    void sendFromInterface(const Poco::UUID& id, PacketHolder& holder) override;
    bool hasConnection(const Poco::UUID& id) override;
    bool isPeerOf(const Poco::UUID& id, const Poco::Net::IPAddress& address) override;
    bool isAuthenticated(const Poco::UUID& id) override;
    // The bytes of requests its device has waiting (Server::flow).
    bool isBacklogged(const Poco::UUID& id) override;
    bool waitForRoom(const Poco::UUID& id, std::chrono::milliseconds limit) override;
    // The device's or address's account of the connection's unfinished frames.
    std::shared_ptr<FrameAccount> frameAccount(const Poco::UUID& id) override;
    std::string wanAddress() override;
    bool listeningPorts(int& tcp, int& udp) override;
    void refreshNetwork() override;

    // CryptoKeySource
    std::string getCryptoKeyForConnection(const Poco::UUID& id) override;
    std::string getServerPassword() override;

    // IAgentServer: hands a packet of a remote to the client of `id`.
    void sendFromConnection(const Poco::UUID& id, const Packet& packet) override;

    // One sweep of the keep-alive timer (keep-alives, then closing dead
    // connections); public so tests can drive it with an injected clock.
    void onTimer(Poco::Timer& timer);

    void queryLanAddress();
    void queryWanAddress();
    void resetFirewall();

    std::string lanAddress();
    bool lanAvailable();

    // How every later Manager builds its HTTP interface; none: no HTTP interface.
    // Install before any Manager is built (the executable, or a test).
    static void setHttpInterfaceFactory(HttpInterfaceFactory factory);

    // Installs the interface of a slot (replacing and destroying the old one).
    // Call only while the Manager is stopped.
    void setInterface(InterfaceSlot slot, std::unique_ptr<Interface> iface);
    Interface* getInterface(InterfaceSlot slot) const;

    // The clock of connection times and the keep-alive timer. Set it before
    // any connection is added; tests inject a fake one.
    void setClock(Clock clock);
    Poco::Clock now() const;

    // How long the registry operations wait for the mutex (10 000 ms); tests
    // shorten it to reach the time-out paths quickly.
    void setLockTimeout(long milliseconds);

    // Tests: runs in each resume between finding the connection's carrier and marking
    // the end of its hold. Set before any resume can come.
    void setResumeHook(std::function<void(const Poco::UUID& id)> hook);
    // The connections with the end of a hold marked (tests).
    std::size_t resumeMarks();

    Poco::BasicEvent<Poco::EventArgs> connectionAdded;
    Poco::BasicEvent<Poco::EventArgs> connectionRemoved;

private:
    Poco::SharedPtr<Connection> getConnection(const Poco::UUID& id);   // mutex held
    Interface* getInterfaceForConnection(const Poco::UUID& id);         // mutex held
    // Has the carrier of `id` read it again, noting when; logs instead of throwing (it
    // runs where a request's bytes are given back). Takes no lock that waits long.
    void resumeReading(const Poco::UUID& id);
    // Until when `id` counts as heard besides its packets: now while its carrier holds it
    // back, the end of its last hold after that, or when bytes of a frame of it last
    // arrived. Time held back, or spent sending a frame, never counts as silence.
    Poco::Clock heldUntil(const Poco::UUID& id);
    std::unique_ptr<Interface>& slotRef(InterfaceSlot slot);
    void sweep();
    void warnAboutSecurity();
    void warnAboutUnknownInterfaces();
    // Reads the host name anew; a system call, so never once per packet.
    void refreshHostName();

    Poco::Logger& _logger;
    Server& _server;
    Clock _clock;
    std::atomic<long> _lockTimeoutMs{10000};

    mutable Poco::Mutex _mutex;  // recursive
    // Writers of _connections and _hostName hold it too (taken after _mutex, a leaf
    // held for one insert, erase or swap), so that the per-request look-up
    // (receiveFromConnection) reads under it alone, without a time-out, and the
    // interfaces' threads do not queue on _mutex for every request.
    mutable std::shared_mutex _lookupMutex;
    // guarded by _mutex
    std::map<Poco::UUID, Poco::SharedPtr<Connection>> _connections;
    std::map<Poco::UUID, Interface*> _connectionInterfaces;
    bool _wanAvailable = false;
    std::string _wanAddress;
    bool _lanAvailable = false;
    std::string _lanAddress;
    bool _firewallAvailable = false;
    bool _firewallAllowed = false;
    std::set<Poco::UUID> _closing;  // dead connections asked to close
    std::mutex _heldMutex;  // a leaf
    std::map<Poco::UUID, Poco::Clock> _resumedAt;  // guarded by _heldMutex: the end of each last hold
    std::function<void(const Poco::UUID& id)> _resumeHook;
    std::string _hostName;  // the Source of replies; read at start and every sweep

    Poco::Timer _timer;

    // Destroyed before the registry and the mutex: an interface stopping in
    // its destructor still reports its clients through removeConnection.
    std::unique_ptr<Interface> _http;
    std::unique_ptr<Interface> _tcp;
    std::unique_ptr<Interface> _udp;
    std::unique_ptr<Interface> _bluetooth;
    std::unique_ptr<Interface> _discovery;
};
