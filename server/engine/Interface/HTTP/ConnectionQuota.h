#pragma once

#include <cstddef>
#include <string>

#include "Util/FairShare.h"

// The HTTP interface's shares and their numbers, each a FairShare of peer addresses:
// the gate's connections (the cap in all, here and at the workers together), the
// requests at the workers whose body the gate did not read ("large"), the gate's room
// for the bodies it reads, and the web-client places. At each, while there is room one
// address (every browser tab and web client on this machine) may hold as many as are
// free; at the cap, who gives way is FairShare's rule, and among the holders of the
// addresses it names the owner offers FairShare::giver only what may give way, ranked
// by how it stands (a connection by its last byte, a body by its pace). Not locked:
// its owners call it under their own mutex (HTTPGate for the first three; the
// web-client places are HTTPInterface's, made by webClientPlaces).
class ConnectionQuota
{
public:
    // The cap whatever the descriptor limit.
    static constexpr std::size_t kMaxConnections = 1024;
    // Descriptors the cap leaves to the rest of the process: phones, files, scripts,
    // the workers' own files.
    static constexpr std::size_t kDescriptorReserve = 512;
    // Worker threads a slow upload can hold: a quarter of HTTPInterface::kMaxThreads, so
    // that slow uploads never starve the requests that need a worker only briefly.
    static constexpr std::size_t kMaxLarge = 64;
    // The largest body the gate reads itself, and the room for all it holds at once: 64
    // bodies of that size.
    static constexpr std::size_t kMaxGateBody = 1024 * 1024;
    static constexpr std::size_t kMaxGateBodies = 64 * kMaxGateBody;
    // Web-client connections: each holds a Manager connection and a queue of packets.
    static constexpr std::size_t kMaxWebClients = 64;
    // A place is a client's session: at the cap a newcomer takes one only from an
    // address holding at least this many more than the newcomer would hold then, so
    // that addresses reconnecting in a loop neither take places back and forth nor
    // evict a client that holds one (65 addresses holding one each: the 66th gets 503).
    static constexpr std::size_t kWebClientMargin = 2;

    enum class Admission
    {
        Admitted,
        Full,
    };

    // The cap for a process that may open `descriptors`: kMaxConnections, or less so
    // that kDescriptorReserve (or half of the descriptors) stay free.
    static std::size_t capFor(std::size_t descriptors);
    // The web-client places, empty.
    static FairShare webClientPlaces() { return FairShare(kMaxWebClients, kWebClientMargin); }

    explicit ConnectionQuota(std::size_t cap) : _connections(cap) {}

    std::size_t cap() const { return _connections.cap(); }
    void setCap(std::size_t cap) { _connections.setCap(cap); }
    std::size_t open() const { return _connections.total(); }

    // Counts a new connection of `peer` when there is room.
    Admission admit(const std::string& peer);
    // A connection of `peer` closed.
    void release(const std::string& peer);
    // At the cap: whose connection should close for a new one of `peer` (one waiting
    // for or sending its next head, never one whose request is under way).
    FairShare::Yield evictionFor(const std::string& peer) const { return _connections.yieldFor(peer); }

    // Counts a large request of `peer`; false when all kMaxLarge are taken.
    bool takeLarge(const std::string& peer) { return _large.take(peer); }
    void releaseLarge(const std::string& peer) { _large.release(peer); }
    // With all kMaxLarge taken: whose large request should give way for one of `peer`
    // (only From::Address counts: an upload gives way only to an address holding fewer).
    FairShare::Yield largeEvictionFor(const std::string& peer) const { return _large.yieldFor(peer); }

    // Counts `bytes` of the gate's body room for `peer`; false when they do not fit.
    bool takeBody(const std::string& peer, std::size_t bytes) { return _bodies.take(peer, bytes); }
    void releaseBody(const std::string& peer, std::size_t bytes) { _bodies.release(peer, bytes); }
    // Whose body should give way so that `bytes` more for `peer` fit (only From::Address
    // counts, as for large requests).
    FairShare::Yield bodyEvictionFor(const std::string& peer, std::size_t bytes) const
    {
        return _bodies.yieldFor(peer, bytes);
    }

private:
    FairShare _connections;
    FairShare _large{kMaxLarge};
    FairShare _bodies{kMaxGateBodies};
};
