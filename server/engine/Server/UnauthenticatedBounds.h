#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <Poco/UUID.h>

#include "Model/Framing.h"
#include "Util/FairShare.h"

// The bounds of connections that have not authenticated, by peer address: the places
// they take (one each) and the bytes of their unfinished first frames, each a share per
// address and a total of all addresses, and the one choice of who gives way at a bound.
// A rule, not a carrier: its inputs are a connection entering, the bytes it holds, its
// valid handshake, its authentication and its end; its output is which connections give
// way (to be closed by the caller). Not locked: its owner calls it under its own lock.
//
// Who gives way (FairShare's rule between addresses): for a place, the oldest connection
// of the addresses holding most, those that sent a valid handshake and wait for their
// authentication last of all, so a phone at the password prompt keeps its place while
// a connection that sent nothing, of any address, may give way in its stead; for bytes, the connection holding
// most of the addresses holding most (the oldest among equals). When none may, the
// newcomer itself gives way.
class UnauthenticatedBounds
{
public:
    // A first frame as a carrier holds it: its 4-byte length and its payload.
    static constexpr std::size_t kFirstFrameBytes = 4 + static_cast<std::size_t>(kMaxUnauthenticatedFrameSize);
    // One address may hold two of the largest first frames at once (a phone that
    // reconnects while its old connection lingers) ...
    static constexpr std::size_t kMaxAddressBytes = 2 * kFirstFrameBytes;
    // ... and all addresses together 64 of them.
    static constexpr std::size_t kMaxBytes = 64 * kFirstFrameBytes;
    // Places follow the descriptors the process may open (placesFor): an eighth of them,
    // half of what the connections of all devices may hold (ConnectionFlow::
    // connectionCapFor), so that at any limit the connections that authenticated keep
    // room beside them and the server's own files beside all. A phone needs one place for
    // the few round trips of its start, and a flood must come from more addresses than
    // there are places to push out a phone that has shaken hands; the upper bound keeps
    // the memory of the sockets held before authentication to some megabytes.
    static constexpr std::size_t kMinPlaces = 4;
    static constexpr std::size_t kMaxPlaces = 4096;

    // The places for a process that may open `descriptors`: an eighth of them, within
    // [kMinPlaces, kMaxPlaces] (8 at a limit of 64, 128 at 1 024, 256 at 2 048).
    static constexpr std::size_t placesFor(std::size_t descriptors)
    {
        return descriptors / 8 < kMinPlaces ? kMinPlaces : descriptors / 8 > kMaxPlaces ? kMaxPlaces : descriptors / 8;
    }

    struct Limits
    {
        std::size_t places = placesFor(2048);
        std::size_t addressBytes = kMaxAddressBytes;
        std::size_t bytes = kMaxBytes;
    };

    // One connection that gave way, for another of `peer`.
    struct GiveWay
    {
        Poco::UUID id;
        std::string address;  // the address of the connection that gave way
        std::string peer;     // the address it gave way to
        const char* what;     // the bound that was reached

        // "a connection of ADDRESS gave way to one from PEER before authentication: WHAT, closed"
        std::string text() const;
    };
    using GiveWays = std::vector<GiveWay>;

    explicit UnauthenticatedBounds(const Limits& limits) : _limits(limits), _bytes(limits.bytes), _places(limits.places) {}

    // A new connection `id` of `address` takes a place (once; an id already known takes
    // none). Returns the connections that gave way for it, itself included when none may.
    GiveWays enter(const Poco::UUID& id, const std::string& address);

    // Connection `id` of `address` now holds `bytes` of unfinished frames (all it holds,
    // not more); one that entered no place (after an authentication) is charged without
    // one. Returns the connections that gave way, itself included when it did; one that
    // gave way before holds nothing.
    GiveWays hold(const Poco::UUID& id, const std::string& address, std::size_t bytes);

    // Connection `id` sent a valid handshake: it waits for its authentication.
    void shookHands(const Poco::UUID& id);

    // Connection `id` authenticated: it gives back its place for good and its bytes, and
    // is forgotten (an authenticated connection costs nothing here); what it holds after
    // a new handshake is charged again, without a place.
    void authenticated(const Poco::UUID& id);

    // Connection `id` is gone: what it held is given back, and it is forgotten.
    void leave(const Poco::UUID& id);

    // Whether connection `id` gave way (it holds nothing from then on).
    bool gaveWay(const Poco::UUID& id) const;

    std::size_t bytes() const { return _bytes.total(); }
    std::size_t bytes(const std::string& address) const { return _bytes.heldBy(address); }
    std::size_t places() const { return _places.total(); }
    const Limits& limits() const { return _limits; }

private:
    struct Entry
    {
        std::string address;
        std::uint64_t order = 0;  // older connections have lower numbers
        std::size_t bytes = 0;
        bool placed = false;
        bool shook = false;
        bool gone = false;
    };
    using Entries = std::map<Poco::UUID, Entry>;

    // Gives back what `entry` holds and marks it gone.
    void giveWay(Entries::iterator entry, const std::string& peer, const char* what, GiveWays& given);
    void release(Entry& entry);

    const Limits _limits;
    FairShare _bytes;
    FairShare _places;
    Entries _entries;
    std::uint64_t _nextOrder = 0;
};
