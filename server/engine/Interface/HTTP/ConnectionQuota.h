#pragma once

#include <cstddef>
#include <map>
#include <string>

// Who may hold how many of the HTTP gate's connections: at most kMaxPerAddress per
// peer address and the cap in all; and of the requests at the workers whose body the
// gate did not read ("large"), at most kMaxLargePerAddress per address and kMaxLarge in
// all. Not locked: its owner (HTTPGate) calls it under its own mutex.
class ConnectionQuota
{
public:
    static constexpr std::size_t kMaxPerAddress = 64;
    // The cap whatever the descriptor limit.
    static constexpr std::size_t kMaxConnections = 1024;
    // Descriptors the cap leaves to the rest of the process: phones, files, scripts,
    // the workers' own files.
    static constexpr std::size_t kDescriptorReserve = 512;
    static constexpr std::size_t kMaxLargePerAddress = 4;
    static constexpr std::size_t kMaxLarge = 64;

    enum class Admission
    {
        Admitted,
        AddressFull,
        Full,
    };

    // The cap for a process that may open `descriptors`: kMaxConnections, or less so
    // that kDescriptorReserve (or half of the descriptors) stay free.
    static std::size_t capFor(std::size_t descriptors);

    explicit ConnectionQuota(std::size_t cap) : _cap(cap) {}

    std::size_t cap() const { return _cap; }
    void setCap(std::size_t cap) { _cap = cap; }
    std::size_t open() const { return _open; }

    // Counts a new connection of `peer` when there is room.
    Admission admit(const std::string& peer);
    // A connection of `peer` closed.
    void release(const std::string& peer);
    // At the cap: the address that should give up a connection for a new one of `peer`
    // (which holds less than its share, the cap over the addresses holding connections,
    // its own counted): the one holding the most, when that is more than one more than
    // `peer` holds. Empty when `peer` must wait.
    std::string evictionFor(const std::string& peer) const;

    // Counts a large request of `peer`; false when there is no room.
    bool takeLarge(const std::string& peer);
    void releaseLarge(const std::string& peer);

private:
    static void decrement(std::map<std::string, std::size_t>& counts, const std::string& peer);

    std::size_t _cap;
    std::map<std::string, std::size_t> _perAddress;
    std::size_t _open = 0;
    std::map<std::string, std::size_t> _largePerAddress;
    std::size_t _large = 0;
};
