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
#include <vector>

#include <Poco/Timestamp.h>
#include <Poco/UUID.h>

#include "Interface/FrameAccount.h"
#include "Model/Framing.h"
#include "Server/UnauthenticatedBounds.h"
#include "Util/FileDescriptor.h"

class Action;
class ConnectionFlow;

// One device's account: the bytes its requests hold from their post until their
// handlers have run and the bytes of its connections' unfinished frames once they have
// authenticated, and which of its connections a carrier stopped reading.
struct FlowDevice
{
    FlowDevice(ConnectionFlow& flow, const std::string& address) : flow(flow), address(address) {}

    std::size_t total() const { return waiting.load() + framing.load(); }

    ConnectionFlow& flow;
    const std::string address;
    std::atomic<std::size_t> waiting{0};  // requests
    std::atomic<std::size_t> framing{0};  // unfinished frames of authenticated connections
    std::atomic<bool> anyHeld{false};  // held is not empty; read without the flow's lock
    std::atomic<bool> anyFinisher{false};  // finisher is set; read without the flow's lock
    // guarded by the flow's mutex
    std::set<Poco::UUID> held;  // connections whose carrier reads nothing for now
    Poco::UUID finisher;  // the connection whose frame may finish past the bound
    Poco::UUID lastFinisher;  // the role goes round the held connections from here
    std::size_t connections = 0;
};

// One connection as the flow knows it.
struct FlowConnection
{
    FlowConnection(const Poco::UUID& id, std::shared_ptr<FlowDevice> device, std::uint64_t order)
        : id(id), device(std::move(device)), order(order)
    {
    }

    const Poco::UUID id;
    const std::shared_ptr<FlowDevice> device;
    const std::uint64_t order;  // older connections have lower numbers
    std::atomic<bool> authenticated{false};
    // guarded by the flow's mutex
    bool closed = false;  // gave way or removed: it is charged nothing more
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
// The bytes of unfinished frames are charged too, before a carrier keeps them (its
// FrameAccount): once the connection has authenticated, to its device, whose bound then
// holds every connection of it but one, the finisher, whose frame in progress may finish
// (so a frame up to kMaxFrameSize is never refused); the role goes round the held
// connections while their unfinished frames keep the device above the resume mark, so a
// device whose bytes drain is never left held. Before authentication, to the address
// among all unauthenticated connections, and each such connection takes a place
// (UnauthenticatedBounds' rule, whose give-ways are closed through the close listener
// and logged through the peers' throttle).
//
// Entered by every interface thread (isFull, waitForRoom, frame accounts), the Manager
// (connections), the router thread and the event loop (tickets). _mutex is a leaf; the
// listeners run with no lock of this class held but their own, so they may be cleared
// while their owner goes away. The single-phone road takes _mutex once per ticket (the
// device look-up); a release, and a charge of an unfinished frame, is one atomic step
// unless the device is past its bound or held back.
class ConnectionFlow
{
public:
    // Bytes a device may have waiting (requests and unfinished frames) before its
    // carriers stop reading it: a phone's stream of small actions (a few hundred bytes
    // each) behind seconds of other work is far below it (120 a second for 10 s is some
    // 0.7 MiB), and a flood from one device holds no more than this plus one frame in
    // progress (up to kMaxFrameSize, which is never refused) plus one read
    // (TCPClient's, 16 KiB) per reading thread, whatever number of connections carries it.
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
    // Closes a connection that gave way to another; it must not throw.
    using CloseListener = std::function<void(const Poco::UUID& id)>;

    // `places`: the places of connections that have not authenticated.
    explicit ConnectionFlow(std::size_t places = UnauthenticatedBounds::placesFor(descriptorLimit()));
    ConnectionFlow(const ConnectionFlow&) = delete;
    ConnectionFlow& operator=(const ConnectionFlow&) = delete;

    // Who reads a held-back connection again; empty: nobody. It must not throw: it runs
    // where a ticket goes, destructors included. Any thread; once this returns, a
    // listener that was replaced is no longer running.
    void setResumeListener(ResumeListener listener);
    // Who closes a connection that gave way; empty: nobody (its next read ends it). Any
    // thread; once this returns, a listener that was replaced is no longer running.
    void setCloseListener(CloseListener listener);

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

    // The account of connection `id`'s unfinished frames, for a carrier that buffers
    // them (null for an unknown id). A connection that has not authenticated takes one of
    // the places here; at the cap another gives way. The flow must outlive the account.
    // Any thread.
    std::shared_ptr<FrameAccount> frameAccount(const Poco::UUID& id);

    // The connection `id` authenticated (or began anew): its unfinished frames are charged
    // to its device from then on (or to its address again), and it gives up its place
    // among the unauthenticated connections for good. Any thread.
    void setAuthenticated(const Poco::UUID& id, bool authenticated);

    // The connection `id` sent a valid handshake and waits for its authentication: it
    // keeps its place ahead of connections that sent none. Any thread.
    void setShookHands(const Poco::UUID& id);

    // Unfinished frames before authentication, in all and of `address` (tests).
    std::size_t unauthenticatedBytes() const;
    std::size_t unauthenticatedBytes(const std::string& address) const;
    // Places of unauthenticated connections taken, and there are (tests).
    std::size_t unauthenticatedConnections() const;
    std::size_t unauthenticatedPlaces() const;
    // Bytes of unfinished frames the device of `id` has (tests).
    std::size_t framing(const Poco::UUID& id) const;

    // Bytes the device of `id` has waiting (tests); connections known.
    std::size_t waiting(const Poco::UUID& id) const;
    std::size_t connections() const;

private:
    friend class FlowTicket;
    friend class FlowFrameAccount;
    using Ids = std::vector<Poco::UUID>;

    void release(FlowDevice& device, std::size_t bytes);
    // Gives back `bytes` of a device's unfinished frames.
    void releaseFrames(FlowDevice& device, std::size_t bytes);
    // The device of `id`, or null; _mutex held.
    FlowDevice* find(const Poco::UUID& id) const;
    // Marks `id` held back unless the device is down to the resume mark by now or the
    // role of the finisher passes to it; true when it is held. Connections to resume
    // are added to `resumed`. _mutex held.
    bool hold(FlowDevice& device, const Poco::UUID& id, Ids& resumed);
    // Resumes every held connection once the device is down to the resume mark; short
    // of it, once its requests are, passes the role of the finisher to the next held
    // connection when nobody has it. _mutex held.
    void settle(FlowDevice& device, Ids& resumed);
    // Ends connection `id`'s role of the finisher, if it has it. _mutex held.
    void endFinish(FlowDevice& device, const Poco::UUID& id, Ids& resumed);
    // Gives connection `id` the role of the finisher (null: nobody has it). _mutex held.
    static void setFinisher(FlowDevice& device, const Poco::UUID& id);
    // Tells `listener` (either one: they are of one type), under its `mutex`, each of
    // `ids`. No lock of this class held but that one.
    static void tell(std::mutex& mutex, const ResumeListener& listener, const Ids& ids);
    // Tells the resume listener each of `ids`. No lock of this class held.
    void tellResumed(const Ids& ids);
    // Tells the close listener each of `ids`. No lock of this class held.
    void tellClosed(const Ids& ids);
    // The frame account's side (FlowFrameAccount).
    bool mayRead(FlowConnection& connection, std::size_t kept);
    FrameAccount::Verdict keepAuthenticated(FlowConnection& connection, std::size_t& kept, std::size_t bytes,
                                            bool framed);
    FrameAccount::Verdict keepUnauthenticated(FlowConnection& connection, std::size_t bytes);
    // Marks the connections of `given` closed; adds to `closed` those the close listener
    // is to close (all but `self`, whose carrier ends it itself). True when `self` gave
    // way. _mutex held.
    bool closeGivers(const UnauthenticatedBounds::GiveWays& given, const Poco::UUID& self, Ids& closed);
    // Logs each give-way through the peers' throttle. No lock of this class held.
    static void logGivers(const UnauthenticatedBounds::GiveWays& given);

    mutable std::mutex _mutex;
    std::condition_variable _room;
    // guarded by _mutex
    std::map<Poco::UUID, std::shared_ptr<FlowConnection>> _connections;
    std::uint64_t _nextOrder = 0;
    UnauthenticatedBounds _unauthenticated;
    // A device stays while its connections or its waiting requests do, so that a phone
    // that reconnects finds what it still has waiting.
    std::map<std::string, std::weak_ptr<FlowDevice>> _devices;
    std::size_t _sweepAt = 16;  // _devices size at which the gone ones are swept out

    std::mutex _listenerMutex;
    ResumeListener _listener;  // guarded by _listenerMutex
    std::mutex _closeListenerMutex;
    CloseListener _closeListener;  // guarded by _closeListenerMutex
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
