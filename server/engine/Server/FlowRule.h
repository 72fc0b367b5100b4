#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <Poco/UUID.h>

// Which connections read and which are held back, for every device (a peer address):
// the one rule that the carriers follow. Two things hold a connection back, and they are
// kept apart:
// - its device's requests waiting past their bound (measured by the owner, who says
//   "full" for a connection that asks and "drained" once they are down to the mark):
//   every connection of the device that asks meanwhile is held, until they drain;
// - its own unfinished frame, and it alone: a connection holds up to kSmallFrameBytes
//   without asking anybody; past that its frame is large and needs its device's one
//   lane (a device has one large frame at a time, from its first byte until its action
//   has run or was dropped; another connection's large frame waits its turn, first come
//   first served, while small frames flow), and the large frames of all devices
//   together hold at most `maxLargeBytes`, past which every lane but the one granted
//   first waits (those holding least go on first when room comes back, so the device
//   holding most waits longest). A lane kept by its requests waiting to run stays in
//   its place among the granted ones until they ran: a later lane waits for them.
// A lane whose connection has sent no byte for kStalledLane while another connection
// of its device asks for it or waits for it (seen at the next tick) is a connection the
// phone left behind (it reconnected): it gives way and is closed.
//
// Inputs: "bytes held" (held: memory), "bytes arrived" (arrived: progress), "a frame
// completed" (completed), "a large request waits to run" and "it ran" (requested, ran),
// "full" and "drained" (the requests), "connection gone" (gone), and the time on the
// steady clock (tick); output: the connections to resume, and those to close. No state
// leaves a connection held while its device is under its marks: a lane waiter has a live
// holder or a request that runs before it, a total waiter has the first lane reading or
// a request waiting to run before it.
// Not locked: its owner calls it under its own lock. Throws only std::bad_alloc.
class FlowRule
{
public:
    using Ids = std::vector<Poco::UUID>;
    using Clock = std::chrono::steady_clock;
    using Time = Clock::time_point;

    // An unfinished frame up to this needs no lane: a first frame (64 KiB at most) and
    // every action a phone sends, with room for the read that completes it.
    static constexpr std::size_t kSmallFrameBytes = 128u * 1024u;
    // Bytes of large frames in progress of all devices together: four of the largest at
    // once; past it large frames wait, no connection is closed for it.
    static constexpr std::size_t kMaxLargeFrameBytes = 64u * 1024u * 1024u;
    // A lane holder silent this long gives way to another connection of its device.
    static constexpr Clock::duration kStalledLane = std::chrono::seconds(10);

    explicit FlowRule(std::size_t maxLargeBytes = kMaxLargeFrameBytes) : _maxLargeBytes(maxLargeBytes) {}

    // Knows connection `id` as one of `device`'s; a known id stays as it is.
    void add(const Poco::UUID& id, const std::string& device);

    // Every input says when it comes (`now`): a connection resumed is not silent before.
    // Connection `id` holds `bytes` of an unfinished frame from now on (its memory: it
    // has read them). True when it reads on; false when it is held until resumed.
    // Connections to resume and to close are added to the lists.
    bool held(const Poco::UUID& id, std::size_t bytes, Time now, Ids& resumed, Ids& closed);
    // Bytes of the unfinished frame of `id` arrived (its progress): it is not silent.
    void arrived(const Poco::UUID& id, Time now);
    // Connection `id` completed its frame (or its bytes are no longer charged here: it
    // lost its authentication): it holds none. A lane its device has requests of waiting
    // to run stays the device's until they have run.
    void completed(const Poco::UUID& id, Time now, Ids& resumed);
    // A large request of `device` (`bytes`) waits to run: the device's lane is its until
    // it ran (ran), and its bytes count among all large frames.
    void requested(const std::string& device, std::size_t bytes);
    void ran(const std::string& device, std::size_t bytes, Time now, Ids& resumed);
    // The device of `id` has its requests past the bound: `id` is held until drained.
    // False for an unknown id.
    bool full(const Poco::UUID& id);
    // The requests of `device` are down to the mark: its connections held for them go on.
    void drained(const std::string& device, Time now, Ids& resumed);
    // Connection `id` is gone.
    void gone(const Poco::UUID& id, Time now, Ids& resumed);
    // Time passes (`now`): a lane holder silent for kStalledLane while another connection
    // of its device waits for the lane gives way to it, added to `closed`.
    void tick(Time now, Ids& resumed, Ids& closed);

    // Whether `id` is held back, for any reason or for its device's requests.
    bool isHeld(const Poco::UUID& id) const;
    bool isHeldForRequests(const Poco::UUID& id) const;
    // Whether any connection of `device` is held for its requests.
    bool anyHeldForRequests(const std::string& device) const;

    // Bytes of large frames in progress, in all and the lane of `device` (null: none).
    std::size_t largeBytes() const { return _largeBytes; }
    std::size_t maxLargeBytes() const { return _maxLargeBytes; }
    Poco::UUID laneOf(const std::string& device) const;
    std::size_t connections() const { return _connections.size(); }

private:
    enum class Wait
    {
        None,
        Lane,   // for its device's lane
        Total,  // for room among all large frames
    };
    struct Connection
    {
        std::string device;
        std::size_t bytes = 0;
        Wait wait = Wait::None;
        bool requests = false;  // held for its device's requests
        std::uint64_t grant = 0;  // when it got its device's lane (lane holders)
        Time lastArrived;  // when bytes of its frame last arrived, or it was last resumed
    };
    struct Device
    {
        Poco::UUID lane;  // the connection whose large frame is in progress; null: none
        std::deque<Poco::UUID> waiting;  // for the lane, first come first
        std::vector<Poco::UUID> requestsHeld;  // its connections held for its requests
        std::size_t connections = 0;
        std::size_t running = 0;  // large requests waiting to run: the lane is theirs
        // Their place among the granted lanes (_lanes), while running: their frame's
        // grant, or a grant of their own; 0: none.
        std::uint64_t requestsGrant = 0;
    };

    bool isHeld(const Connection& connection) const { return connection.requests || connection.wait != Wait::None; }
    // Closes the lane holder of `device` when it is reading but silent since kStalledLane.
    void closeStalled(Device& device, Time now, Ids& resumed, Ids& closed);
    // Grants the free lane of `device` to the next waiter.
    void grantNext(Device& device, Ids& resumed);
    // Forgets `device` once it has neither connections nor requests.
    void forgetIfDone(std::map<std::string, Device>::iterator device);
    // Takes the frame of `id` out of its device's lane (freeLane) or out of the line for
    // it; true when it waited in the line (its wait is the caller's to end).
    bool leaveLane(Device& device, const Poco::UUID& id, Connection& connection, Ids& resumed);
    // Gives the lane of `device` up (its holder's bytes leave the total) and grants it to
    // the next waiter.
    void freeLane(Device& device, const Poco::UUID& id, Connection& holder, Ids& resumed);
    // Makes `id` the lane holder of `device`.
    void grant(Device& device, const Poco::UUID& id, Connection& connection);
    // Lets total waiters go on once there is room or they are first; ends a wait.
    void settleTotal(Ids& resumed);
    void endWait(const Poco::UUID& id, Connection& connection, Ids& resumed);
    // A hold of `connection` ended: its silence counts from now, and it reads on unless
    // something else still holds it.
    void goOn(const Poco::UUID& id, Connection& connection, Ids& resumed);

    const std::size_t _maxLargeBytes;
    std::map<Poco::UUID, Connection> _connections;
    std::map<std::string, Device> _devices;
    // Every lane holder by its grant, and every device's requests waiting to run by
    // theirs (a null id once their frame is complete): the first is the one that goes on
    // past the total, and those after it wait for it.
    std::map<std::uint64_t, Poco::UUID> _lanes;
    std::size_t _largeBytes = 0;
    std::uint64_t _nextGrant = 1;
    std::size_t _totalWaiters = 0;
    Time _now;  // the latest time an input said
};
