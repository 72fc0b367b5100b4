#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <Poco/UUID.h>

class Action;
class ConnectionFlow;

// One device's account: the bytes its requests hold from their post until their
// handlers have run, and which of its connections a carrier stopped reading.
struct FlowDevice
{
    FlowDevice(ConnectionFlow& flow, const std::string& address) : flow(flow), address(address) {}

    ConnectionFlow& flow;
    const std::string address;
    std::atomic<std::size_t> waiting{0};
    std::atomic<bool> anyHeld{false};  // held is not empty; read without the flow's lock
    // guarded by the flow's mutex
    std::set<Poco::UUID> held;  // connections whose carrier reads nothing for now
    std::size_t connections = 0;
};

// The bytes of one request of a device, charged while the ticket lives: a request
// waiting for the router, a handler waiting for or running on the event loop.
// Move-only; release() (or the destructor) gives them back once. A null ticket charges
// nothing and has no device. The flow must outlive its tickets; release() may come from
// any thread, once the owner of the ticket has let it go.
class FlowTicket
{
public:
    FlowTicket() = default;
    ~FlowTicket() { release(); }
    FlowTicket(FlowTicket&& other) noexcept : _device(std::move(other._device)), _bytes(other._bytes) {}
    FlowTicket& operator=(FlowTicket&& other) noexcept;
    FlowTicket(const FlowTicket&) = delete;
    FlowTicket& operator=(const FlowTicket&) = delete;

    void release()
    {
        if (_device)
            releaseBytes();
    }
    bool isNull() const { return !_device; }
    std::size_t bytes() const { return _device ? _bytes : 0; }
    // The device charged, which is also the request's lane on the event loop; null for
    // none. The handle keeps the device's identity: no other device gets its address.
    const std::shared_ptr<FlowDevice>& device() const { return _device; }

private:
    friend class ConnectionFlow;
    FlowTicket(std::shared_ptr<FlowDevice> device, std::size_t bytes) : _device(std::move(device)), _bytes(bytes) {}
    void releaseBytes();

    std::shared_ptr<FlowDevice> _device;
    std::size_t _bytes = 0;
};

// Accounts, per device (the peer's address: the IP of a TCP, UDP or web client, a
// Bluetooth address), the bytes of the requests it has waiting between its carrier
// and the end of their handlers, so that a flood is bounded in memory however many
// connections carry it. A carrier asks isFull after each packet; a full device's
// connection is held back: TCP and Bluetooth read no more of it (the socket's own flow
// control then holds the sender) and UDP drops its datagrams. Once the device is down
// to kResumeBytes the resume listener is told each held connection, once per hold.
// Fairness between devices is the event loop's (its lanes); this bounds memory only.
//
// Entered by every interface thread (isFull, waitForRoom), the Manager (connections),
// the router thread and the event loop (tickets). _mutex is a leaf; the listener runs
// with no lock of this class held but _listenerMutex, so it may be cleared while its
// owner goes away. The single-phone road takes _mutex once per ticket (the device look
// -up) and a release is one atomic step unless the device is held back.
class ConnectionFlow
{
public:
    // Bytes a device may have waiting before its carriers stop reading it: a phone's
    // stream of small actions (a few hundred bytes each) behind seconds of other work is
    // far below it (120 a second for 10 s is some 0.7 MiB), and a flood from one device
    // holds no more than this, whatever number of connections carries it.
    static constexpr std::size_t kMaxDeviceBytes = 4u * 1024u * 1024u;
    // Reading resumes once the device is down to this, not at the first handler that
    // ends: each pause then takes in half the bound at once.
    static constexpr std::size_t kResumeBytes = kMaxDeviceBytes / 2;
    // What a queued request holds besides the texts of its action: the notification,
    // the handler, the request and the queue's node.
    static constexpr std::size_t kRequestOverhead = 512;

    // The bytes a request for `action` holds while it waits (null: a request without
    // an action). Never throws.
    static std::size_t requestBytes(const Action* action);

    using ResumeListener = std::function<void(const Poco::UUID& id)>;

    ConnectionFlow() = default;
    ConnectionFlow(const ConnectionFlow&) = delete;
    ConnectionFlow& operator=(const ConnectionFlow&) = delete;

    // Who reads a held-back connection again; empty: nobody. It must not throw: it runs
    // where a ticket goes, destructors included. Any thread; once this returns, a
    // listener that was replaced is no longer running.
    void setResumeListener(ResumeListener listener);

    // Counts the connection `id` as one of `device`'s (a connection counts once); its
    // requests are charged to the device from now on. Any thread.
    void addConnection(const Poco::UUID& id, const std::string& device);
    // The connection is no longer the device's; what it has waiting stays charged until
    // it has run. Any thread.
    void removeConnection(const Poco::UUID& id);

    // Charges `bytes` to the device of connection `id` until the ticket goes; a null or
    // unknown id (the server itself, the console) gives a null ticket. Any thread.
    FlowTicket ticket(const Poco::UUID& id, std::size_t bytes);

    // True when the device of `id` has kMaxDeviceBytes or more waiting; the connection is
    // then held back and the listener is told once the device is down to kResumeBytes.
    // Any thread.
    bool isFull(const Poco::UUID& id);

    // Waits up to `limit` for the device of `id` to have room, for carriers that read on
    // a thread of their own (the connection counts as held back meanwhile); true when it
    // has. Any thread.
    bool waitForRoom(const Poco::UUID& id, std::chrono::milliseconds limit);

    // Whether a carrier holds the connection back for now (it reads none of it).
    bool isHeld(const Poco::UUID& id) const;

    // Bytes the device of `id` has waiting (tests); connections known.
    std::size_t waiting(const Poco::UUID& id) const;
    std::size_t connections() const;

private:
    friend class FlowTicket;
    void release(FlowDevice& device, std::size_t bytes);
    // The device of `id`, or null; _mutex held.
    FlowDevice* find(const Poco::UUID& id) const;
    // Marks `id` held back unless the device is down to the resume mark by now; true
    // when it is held. _mutex held.
    bool hold(FlowDevice& device, const Poco::UUID& id);

    mutable std::mutex _mutex;
    std::condition_variable _room;
    // guarded by _mutex
    std::map<Poco::UUID, std::shared_ptr<FlowDevice>> _connections;
    // A device stays while its connections or its waiting requests do, so that a phone
    // that reconnects finds what it still has waiting.
    std::map<std::string, std::weak_ptr<FlowDevice>> _devices;
    std::size_t _sweepAt = 16;  // _devices size at which the gone ones are swept out

    std::mutex _listenerMutex;
    ResumeListener _listener;  // guarded by _listenerMutex
};

inline FlowTicket& FlowTicket::operator=(FlowTicket&& other) noexcept
{
    if (this != &other) {
        release();
        _device = std::move(other._device);
        _bytes = other._bytes;
    }
    return *this;
}
