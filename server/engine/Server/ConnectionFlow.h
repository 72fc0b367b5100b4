#pragma once

#include <algorithm>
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
#include "Libs/AgentRequest.h"
#include "Model/Framing.h"
#include "Server/ConnectionShare.h"
#include "Server/FlowRule.h"
#include "Server/UnauthenticatedBounds.h"
#include "Util/FileDescriptor.h"

class Action;
class ConnectionFlow;

// One device's account of the bytes its requests hold from their post until their
// handlers have run.
struct FlowDevice
{
    FlowDevice(ConnectionFlow& flow, const std::string& address) : flow(flow), address(address) {}

    ConnectionFlow& flow;
    const std::string address;
    std::atomic<std::size_t> waiting{0};  // requests
    std::atomic<bool> anyHeld{false};  // some connection is held for them; read without the flow's lock
};

// One connection as the flow knows it.
struct FlowConnection
{
    FlowConnection(const Poco::UUID& id, std::shared_ptr<FlowDevice> device) : id(id), device(std::move(device)) {}

    const Poco::UUID id;
    const std::shared_ptr<FlowDevice> device;
    std::atomic<bool> authenticated{false};
    // When bytes of an unfinished frame last arrived once it authenticated (steady clock);
    // written by its reader.
    std::atomic<FlowRule::Clock::rep> arrived{0};
    // guarded by the flow's mutex
    bool closed = false;         // gave way or removed: it is charged nothing more
    bool large = false;          // its unfinished frame is in the rule (past FlowRule::kSmallFrameBytes)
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
    FlowTicket(FlowTicket&& other) noexcept
        : _device(std::move(other._device)), _bytes(other._bytes), _large(other._large)
    {
    }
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
    // Charged to its device's lane and the large frames' total, not to its requests.
    bool large() const { return _device && _large; }
    // The device charged, which is also the request's lane on the event loop; null for
    // none. The handle keeps the device's identity: no other device gets its address.
    const std::shared_ptr<FlowDevice>& device() const { return _device; }

private:
    friend class ConnectionFlow;
    FlowTicket(std::shared_ptr<FlowDevice> device, std::size_t bytes, bool large)
        : _device(std::move(device)), _bytes(bytes), _large(large)
    {
    }
    void releaseBytes();

    std::shared_ptr<FlowDevice> _device;
    std::size_t _bytes = 0;
    bool _large = false;
};

// Accounts, per device (the peer's address: the IP of a TCP, UDP or web client, a
// Bluetooth address), the bytes of the requests it has waiting between its carrier
// and the end of their handlers, so that a flood is bounded in memory however many
// connections carry it. A carrier asks isFull after each packet; past kMaxDeviceBytes
// the connection is held back: TCP and Bluetooth read no more of it (the socket's own
// flow control then holds the sender) and UDP drops its datagrams; once the device is
// down to kResumeBytes, every connection held for them is resumed. Fairness between
// devices is the event loop's (its lanes); this bounds memory only.
//
// The bytes of unfinished frames are charged too, before a carrier keeps them (its
// FrameAccount), and they hold back only the connection that holds them: once the
// connection has authenticated, FlowRule says which large frame goes on (one per device,
// a total over all devices); small frames are charged nothing shared. A request past
// FlowRule::kSmallFrameBytes (the action of a large frame) is its device's lane until it
// ran, and counts among the large frames, not among the requests waiting. Before
// authentication, to the address among all unauthenticated connections, and each such
// connection takes a place (UnauthenticatedBounds' rule, whose give-ways are closed
// through the close listener and logged through the peers' throttle).
// The connections of all devices share the descriptors left after a reserve
// (connectionCapFor); at the cap one gives way by ConnectionShare's rule (logged through
// the peers' throttle). Every rule here measures time on the steady clock.
//
// Entered by every interface thread (isFull, waitForRoom, frame accounts), the Manager
// (connections), the router thread and the event loop (tickets). _mutex is a leaf; the
// listeners run with no lock of this class held but their own, so they may be cleared
// while their owner goes away. The single-phone road takes _mutex once per ticket (the
// device look-up); a release is one atomic step unless a connection of the device is
// held for its requests, and a small frame's charge touches nothing shared.
class ConnectionFlow
{
public:
    // Bytes of requests a device may have waiting before its carriers stop reading it: a
    // phone's stream of small actions (a few hundred bytes each) behind seconds of other
    // work is far below it (120 a second for 10 s is some 0.7 MiB), and a flood from one
    // device holds no more than this plus one read (TCPClient's, 16 KiB) per reading
    // thread, whatever number of connections carries it.
    static constexpr std::size_t kMaxDeviceBytes = 4u * 1024u * 1024u;
    // Reading resumes once the device is down to this, not at the first handler that
    // ends: each pause then takes in half the bound at once.
    static constexpr std::size_t kResumeBytes = kMaxDeviceBytes / 2;
    // What a queued request holds besides the texts of its action: the notification,
    // the handler, the request and the queue's node.
    static constexpr std::size_t kRequestOverhead = RequestCost::kOverhead;

    // Descriptors the connections of all devices leave to the rest of the process: the
    // HTTP interface's connections (1024 at most), a fresh phone's own, files and scripts.
    static constexpr std::size_t kDescriptorReserve = 2048;
    // The connections of all devices, whatever the descriptor limit.
    static constexpr std::size_t kMinConnections = 8;
    // The cap on the connections of all devices for a process that may open
    // `descriptors`: all but kDescriptorReserve, and at a lower limit a quarter of them
    // (64 at a limit of 256, 256 at 1 024), so that the server's own files (some 35 at
    // the start), the HTTP interface's connections and a fresh phone's fit beside them.
    // The places before authentication (UnauthenticatedBounds::placesFor) are among them
    // and take half at most.
    static constexpr std::size_t connectionCapFor(std::size_t descriptors)
    {
        return std::max({kMinConnections, descriptors / 4,
                         descriptors - std::min(descriptors, kDescriptorReserve)});
    }

    // The bytes a request for `action` holds while it waits (null: a request without
    // an action): its decoded arguments, an empty one as much as any (a few bytes on the
    // wire, a whole record in memory). Never throws.
    static std::size_t requestBytes(const Action* action);
    // What `request` (for `action`, or null) costs its device, the one measure every
    // bound reads: the memory it holds (requestBytes and its texts), and large when it
    // came in a frame (or body) of `frameBytes` past FlowRule::kSmallFrameBytes, as its
    // frame was while it arrived. Never throws.
    static RequestCost costOf(std::size_t frameBytes, const AgentRequest& request, const Action* action);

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
    // requests are charged to the device from now on. At the cap on connections the
    // device holding most gives way (its oldest connection without a large frame in
    // progress, this one when none), closed through the close listener. Any thread.
    void addConnection(const Poco::UUID& id, const std::string& device);
    // The connection is no longer the device's; what it has waiting stays charged until
    // it has run. Any thread.
    void removeConnection(const Poco::UUID& id);

    // Charges a request of `cost` to the device of connection `id` until the ticket goes:
    // a small one to its requests waiting, a large one to its
    // lane and to the large frames' total; a null or unknown id (the server itself, the
    // console) gives a null ticket. Any thread.
    FlowTicket ticket(const Poco::UUID& id, const RequestCost& cost);

    // True when the device of `id` has kMaxDeviceBytes or more of requests waiting (or
    // had, and is not down to kResumeBytes yet); the connection is then held back and the
    // listener is told once the device is down to kResumeBytes. A connection's own frame
    // waiting its turn does not count. Any thread.
    bool isFull(const Poco::UUID& id);

    // Waits up to `limit` for connection `id` to read on, for carriers that read on a
    // thread of their own: for its device's requests (as isFull) and for its own frame's
    // turn (a Hold of its frame account); true when it may. Any thread.
    bool waitForRoom(const Poco::UUID& id, std::chrono::milliseconds limit);

    // Whether a carrier holds the connection back for now (it reads none of it).
    bool isHeld(const Poco::UUID& id) const;

    // Time passes: a large frame left silent by a phone that reconnected gives way to
    // the next of its device (FlowRule::tick). Any thread; the Manager's timer.
    void tick();

    // How long ago bytes of an unfinished frame of `id` last arrived after its
    // authentication (steady clock); none when none did or `id` is unknown. A phone
    // sending a frame is not silent; the bytes of a first frame (64 KiB at most) are not
    // heard. Any thread.
    bool sinceArrival(const Poco::UUID& id, FlowRule::Clock::duration& since) const;

    // The account of connection `id`'s unfinished frames, for a carrier that buffers
    // them (null for an unknown id). A connection that has not authenticated takes one of
    // the places here; at the cap another gives way. The flow must outlive the account.
    // Any thread.
    std::shared_ptr<FrameAccount> frameAccount(const Poco::UUID& id);

    // The connection `id` authenticated (or began anew): its unfinished frame is its
    // device's from now on (its address's account and its place among the
    // unauthenticated connections are given back at once), or its address's again (its
    // large frame leaves its device's rule). Any thread.
    void setAuthenticated(const Poco::UUID& id, bool authenticated);

    // Unfinished frames before authentication, in all and of `address` (tests).
    std::size_t unauthenticatedBytes() const;
    std::size_t unauthenticatedBytes(const std::string& address) const;
    // The connection `id` sent a valid handshake and waits for its authentication: it
    // keeps its place ahead of connections that sent none. Any thread.
    void setShookHands(const Poco::UUID& id);

    // Places of unauthenticated connections taken, and there are (tests).
    std::size_t unauthenticatedConnections() const;
    std::size_t unauthenticatedPlaces() const;
    // Bytes of large frames in progress, of all devices (tests).
    std::size_t largeBytes() const;
    // Sets the cap on the connections of all devices (tests; 0: connectionCapFor the
    // descriptor limit, read at the first connection).
    void setConnectionCap(std::size_t cap);

    // Bytes the device of `id` has waiting, large requests left out (tests); connections known.
    std::size_t waiting(const Poco::UUID& id) const;
    std::size_t connections() const;

private:
    friend class FlowTicket;
    friend class FlowFrameAccount;
    using Ids = std::vector<Poco::UUID>;

    void release(FlowDevice& device, std::size_t bytes, bool large);
    // Runs `step` (which takes the lists of connections to resume and to close, and
    // answers a result) under _mutex; wakes the waiters when any is resumed, marks those
    // closed as given way, then, with no lock of this class held, tells the listeners
    // (the connections closed by the flow rule, logged). Returns what `step` answered.
    template <class Step>
    auto apply(Step step);
    // The device of `id`, or null; _mutex held.
    FlowDevice* find(const Poco::UUID& id) const;
    // Holds `id` for its device's requests unless they are down to the resume mark by
    // now; true when it is held. _mutex held.
    bool holdForRequests(FlowDevice& device, const Poco::UUID& id, Ids& resumed);
    // Tells the rule the device's requests drained. _mutex held.
    void drained(FlowDevice& device, Ids& resumed);
    // The frame account's side: bytes of a large frame arrived.
    void arrivedLarge(FlowConnection& connection);
    // Tells `listener` (either one: they are of one type), under its `mutex`, each of
    // `ids`. No lock of this class held but that one.
    static void tell(std::mutex& mutex, const ResumeListener& listener, const Ids& ids);
    // Tells the resume listener each of `ids`. No lock of this class held.
    void tellResumed(const Ids& ids);
    // Tells the close listener each of `ids`. No lock of this class held.
    void tellClosed(const Ids& ids);
    // The frame account's side (FlowFrameAccount): a large frame's bytes and its end.
    FrameAccount::Verdict chargeLarge(FlowConnection& connection, std::size_t bytes);
    void completedLarge(FlowConnection& connection);
    // Marks the connections the rule closed as given way. _mutex held.
    void gaveWay(const Ids& closed);
    // Logs and closes the connections the rule closed. No lock of this class held.
    void tellStalled(const Ids& closed);
    FrameAccount::Verdict keepUnauthenticated(FlowConnection& connection, std::size_t bytes);
    // Marks the connections of `given` closed; adds to `closed` those the close listener
    // is to close (all but `self`, whose carrier ends it itself). True when `self` gave
    // way. _mutex held.
    bool closeGivers(const UnauthenticatedBounds::GiveWays& given, const Poco::UUID& self, Ids& closed);
    // Logs each give-way through the peers' throttle. No lock of this class held.
    static void logGivers(const UnauthenticatedBounds::GiveWays& given);
    // A line of a give-way to write after the lock; `action` when it closed an
    // authenticated connection.
    struct PeerLine
    {
        std::string text;
        bool action = false;
    };
    // Makes room among the connections of all devices for one more of `address`; the one
    // that gives way is added to `closed` (`id` itself when none may). _mutex held.
    void placeConnection(const Poco::UUID& id, const std::string& address, Ids& closed,
                         std::vector<PeerLine>& logs);
    // How far connection `id` got, for the descriptors' share. _mutex held.
    void setStanding(const Poco::UUID& id, ConnectionShare::Standing standing);

    mutable std::mutex _mutex;
    std::condition_variable _room;
    // guarded by _mutex
    std::map<Poco::UUID, std::shared_ptr<FlowConnection>> _connections;
    UnauthenticatedBounds _unauthenticated;
    FlowRule _rule;
    ConnectionShare _share;  // cap 0: not read yet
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
        _large = other._large;
    }
    return *this;
}
