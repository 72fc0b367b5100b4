#pragma once

#include <cstddef>
#include <string>

#include "Interface/HTTP/FairShare.h"

// Who may hold how many of the HTTP gate's connections: the cap in all, shared among
// peer addresses at the cap (FairShare), so that one address (every browser tab and
// web client on this machine) may hold as many as are free; and of the requests at the
// workers whose body the gate did not read ("large"), kMaxLarge in all, shared the same
// way. Not locked: its owner (HTTPGate) calls it under its own mutex.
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

    enum class Admission
    {
        Admitted,
        Full,
    };

    // The cap for a process that may open `descriptors`: kMaxConnections, or less so
    // that kDescriptorReserve (or half of the descriptors) stay free.
    static std::size_t capFor(std::size_t descriptors);

    explicit ConnectionQuota(std::size_t cap) : _connections(cap) {}

    std::size_t cap() const { return _connections.cap(); }
    void setCap(std::size_t cap) { _connections.setCap(cap); }
    std::size_t open() const { return _connections.total(); }

    // Counts a new connection of `peer` when there is room.
    Admission admit(const std::string& peer);
    // A connection of `peer` closed.
    void release(const std::string& peer);
    // At the cap: whose connection should close for a new one of `peer`.
    FairShare::Yield evictionFor(const std::string& peer) const { return _connections.yieldFor(peer); }

    // Counts a large request of `peer`; false when all kMaxLarge are taken.
    bool takeLarge(const std::string& peer) { return _large.take(peer); }
    void releaseLarge(const std::string& peer) { _large.release(peer); }
    // With all kMaxLarge taken: whose large request should end for one of `peer`
    // (From::Anyone: none, no address holds more than `peer`).
    FairShare::Yield largeEvictionFor(const std::string& peer) const { return _large.yieldFor(peer); }

private:
    FairShare _connections;
    FairShare _large{kMaxLarge};
};
