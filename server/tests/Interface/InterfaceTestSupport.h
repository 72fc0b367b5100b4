#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/UUIDGenerator.h>

#include "App/Engine.h"
#include "Interface/Interface.h"
#include "Interface/InterfaceHost.h"
#include "Model/Framing.h"
#include "Model/PacketCodec.h"

// Helpers of the interface tests: a connection manager that records what the
// interfaces report, and a blocking client that speaks frames.
namespace interface_test {

using Clock = std::chrono::steady_clock;

// Polls `done` until it holds or the deadline passes.
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The engine with its built-in defaults as the current configuration.
class TestEngine : public Engine
{
public:
    TestEngine() { config().load(); }
};

// Stands in for the Manager: registers connections, records every packet, and
// answers a sync-hash request (Action 10) with Hash 42 and the request's ID.
// A packet with the ID "throw-std" or "throw-poco" makes it throw.
class FakeHost : public InterfaceHost
{
public:
    struct Received
    {
        Poco::UUID id;
        PacketHolder holder;
    };

    void registerConnection(Interface* carrier, const Poco::UUID& id, const std::string& name, const std::string&,
                            AuthMode) override
    {
        AddedHook hook;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _carriers[id] = carrier;
            _names[id] = name;
            _added.push_back(id);
            hook = _addedHook;
        }
        if (hook)
            hook(id);
    }

    // Runs on the carrier's thread once a connection is registered, before the carrier
    // goes on: where a stop from another thread may come first.
    using AddedHook = std::function<void(const Poco::UUID&)>;
    void onAdded(AddedHook hook)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _addedHook = std::move(hook);
    }

    void removeConnection(const Poco::UUID& id) override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _carriers.erase(id);
        _removed.push_back(id);
    }

    void stopConnection(const Poco::UUID& id) override
    {
        Interface* carrier = carrierOf(id);
        if (carrier)
            carrier->close(id);
    }

    std::unique_ptr<PacketHolder> receiveFromConnection(const Poco::UUID& id, const PacketHolder& request) override
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _received.push_back({id, request});
        }
        if (request.packet.getID() == "throw-std")
            throw std::runtime_error("handler failed");
        if (request.packet.getID() == "throw-poco")
            throw Poco::IOException("handler failed");
        if (request.packet.getAction() != 10)
            return nullptr;
        auto reply = std::make_unique<PacketHolder>();
        reply->packet.setAction(10).setResponse(10).setHash(42);
        if (request.packet.hasID())
            reply->packet.setID(request.packet.getID());
        reply->encrypted = encryptReplies;
        return reply;
    }

    // Holds the host's lock while the carrier sends, as the Manager does.
    void sendFromInterface(const Poco::UUID& id, PacketHolder& holder) override
    {
        std::lock_guard<std::recursive_mutex> lock(managerLock);
        Interface* carrier = carrierOf(id);
        if (carrier)
            carrier->send(id, holder);
    }

    bool hasConnection(const Poco::UUID& id) override { return carrierOf(id) != nullptr; }

    bool isPeerOf(const Poco::UUID& id, const Poco::Net::IPAddress& address) override
    {
        Interface* carrier = carrierOf(id);
        return carrier && carrier->isPeerOf(id, address);
    }

    bool isAuthenticated(const Poco::UUID& id) override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _authenticated.count(id) != 0;
    }

    // Marks a connection authenticated (it may then send frames above 64 KiB).
    void authenticate(const Poco::UUID& id)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _authenticated.insert(id);
    }

    std::string wanAddress() override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _wan;
    }

    void refreshNetwork() override {}

    // Takes the host's lock, as the Manager's key lookup does.
    std::string getCryptoKeyForConnection(const Poco::UUID&) override
    {
        std::lock_guard<std::recursive_mutex> lock(managerLock);
        return "secret";
    }

    std::string getServerPassword() override { return "secret"; }

    // Every connection has its share in progress while full is set.
    bool isBacklogged(const Poco::UUID&) override
    {
        std::lock_guard<std::mutex> lock(_roomMutex);
        _heldBack += _full ? 1 : 0;
        return _full;
    }
    // Times isBacklogged said yes.
    int heldBack() const
    {
        std::lock_guard<std::mutex> lock(_roomMutex);
        return _heldBack;
    }
    bool waitForRoom(const Poco::UUID&, std::chrono::milliseconds limit) override
    {
        std::unique_lock<std::mutex> lock(_roomMutex);
        ++_roomWaits;
        return _roomChanged.wait_for(lock, limit, [this] { return !_full; });
    }
    void setFull(bool full)
    {
        {
            std::lock_guard<std::mutex> lock(_roomMutex);
            _full = full;
        }
        _roomChanged.notify_all();
    }
    int roomWaits() const
    {
        std::lock_guard<std::mutex> lock(_roomMutex);
        return _roomWaits;
    }

    // The account each connection's unfinished frames are charged to; none when unset.
    // Throws while failAccounts is set, as a failed allocation would.
    std::shared_ptr<FrameAccount> frameAccount(const Poco::UUID&) override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_failAccounts)
            throw Poco::RuntimeException("no frame account");
        return _account;
    }
    void failAccounts(bool fail)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _failAccounts = fail;
    }
    void setFrameAccount(std::shared_ptr<FrameAccount> account)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _account = std::move(account);
    }

    void setWan(const std::string& wan)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _wan = wan;
    }

    Interface* carrierOf(const Poco::UUID& id)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        auto it = _carriers.find(id);
        return it == _carriers.end() ? nullptr : it->second;
    }

    std::vector<Poco::UUID> added() const { std::lock_guard<std::mutex> lock(_mutex); return _added; }
    std::vector<Poco::UUID> removed() const { std::lock_guard<std::mutex> lock(_mutex); return _removed; }
    std::vector<Received> received() const { std::lock_guard<std::mutex> lock(_mutex); return _received; }
    std::string nameOf(const Poco::UUID& id) const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        auto it = _names.find(id);
        return it == _names.end() ? std::string() : it->second;
    }

    bool encryptReplies = false;
    std::recursive_mutex managerLock;

private:
    mutable std::mutex _mutex;
    std::map<Poco::UUID, Interface*> _carriers;
    std::map<Poco::UUID, std::string> _names;
    std::set<Poco::UUID> _authenticated;
    std::vector<Poco::UUID> _added;
    std::vector<Poco::UUID> _removed;
    std::vector<Received> _received;
    std::string _wan;
    mutable std::mutex _roomMutex;
    std::condition_variable _roomChanged;
    bool _full = false;   // guarded by _roomMutex
    int _roomWaits = 0;   // guarded by _roomMutex
    int _heldBack = 0;    // guarded by _roomMutex
    AddedHook _addedHook;
    std::shared_ptr<FrameAccount> _account;  // guarded by _mutex
    bool _failAccounts = false;  // guarded by _mutex
};

// Notes the charges of unfinished frames (and whether a completed frame came before
// each) and answers with the verdict set; any thread.
class RecordingFrameAccount : public FrameAccount
{
public:
    Verdict charge(std::size_t bytes) override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _charges.push_back(bytes);
        _framed.push_back(_completed);
        _completed = false;
        return _verdict;
    }
    void arrived(std::size_t bytes) override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _arrived.push_back(bytes);
    }
    void completed() override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _completed = true;
        ++_completions;
    }
    std::vector<std::size_t> arrivals() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _arrived;
    }
    std::size_t completions() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _completions;
    }
    void setVerdict(Verdict verdict)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _verdict = verdict;
    }
    std::vector<std::size_t> charges() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _charges;
    }
    std::vector<bool> framed() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _framed;
    }

private:
    mutable std::mutex _mutex;
    std::vector<std::size_t> _arrived;
    std::vector<std::size_t> _charges;
    std::vector<bool> _framed;
    bool _completed = false;
    std::size_t _completions = 0;
    Verdict _verdict = Verdict::Read;
};

// A key source for the client side of a test: every key text is "secret".
class ClientKeys : public CryptoKeySource
{
public:
    std::string getCryptoKeyForConnection(const Poco::UUID&) override { return "secret"; }
    std::string getServerPassword() override { return "secret"; }
};

inline ByteVector frameOf(const Packet& packet, bool encrypted = false)
{
    ClientKeys keys;
    PacketHolder holder;
    holder.packet = packet;
    holder.encrypted = encrypted;
    ByteVector payload;
    encodePacket(keys, Poco::UUID::null(), holder, payload);
    framePacket(payload);
    return payload;
}

inline Packet syncHashRequest(const std::string& id = std::string())
{
    Packet packet;
    packet.setAction(10);
    if (!id.empty())
        packet.setID(id);
    return packet;
}

// A blocking client of a frame stream.
class FrameClient
{
public:
    explicit FrameClient(int port, const std::string& host = "127.0.0.1")
        : _socket(Poco::Net::SocketAddress(host, static_cast<Poco::UInt16>(port)))
    {
        _socket.setReceiveTimeout(Poco::Timespan(10, 0));
    }

    void sendBytes(const ByteVector& bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size())
            done += static_cast<std::size_t>(
                _socket.sendBytes(bytes.data() + done, static_cast<int>(bytes.size() - done)));
    }

    void send(const Packet& packet, bool encrypted = false) { sendBytes(frameOf(packet, encrypted)); }

    // The next packet; throws Poco::TimeoutException after ten seconds and
    // Poco::IOException when the server closed the link.
    PacketHolder receive()
    {
        std::vector<ByteVector> frames;
        while (_pending.empty()) {
            char data[4096];
            const int n = _socket.receiveBytes(data, sizeof(data));
            if (n <= 0)
                throw Poco::IOException("closed by the server");
            _buffer.insert(_buffer.end(), data, data + n);
            deframeBuffer(_buffer, frames);
            for (ByteVector& f : frames)
                _pending.push_back(std::move(f));
            frames.clear();
        }
        ByteVector payload = std::move(_pending.front());
        _pending.erase(_pending.begin());
        ClientKeys keys;
        Poco::UUID id;
        PacketHolder holder;
        decodePacket(keys, id, payload, holder);
        return holder;
    }

    // True when the server ends the stream (any data before the end is skipped).
    bool closedByServer()
    {
        try {
            char data[4096];
            for (;;) {
                const int n = _socket.receiveBytes(data, sizeof(data));
                if (n <= 0)
                    return true;
            }
        } catch (Poco::TimeoutException&) {
            return false;
        } catch (Poco::Exception&) {
            return true;
        }
    }

    Poco::Net::StreamSocket& socket() { return _socket; }

private:
    Poco::Net::StreamSocket _socket;
    ByteVector _buffer;
    std::vector<ByteVector> _pending;
};

} // namespace interface_test
