#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include <Poco/UUID.h>

#include "Util/FairShare.h"

// The share of the descriptors that the connections of all devices (peer addresses) hold,
// one place each, and the one choice of who gives way at its cap. A rule, not a carrier:
// its inputs are a connection entering, how far it got (it sent nothing, shook hands,
// authenticated), whether a large frame of it is in progress, and its end; its output is
// the connection that gives way (to be closed by the caller). Not locked: its owner calls
// it under its own lock.
//
// Who gives way (FairShare's rule between addresses): the oldest connection of the
// address holding most; one that authenticated only when no connection without
// authentication may, of any address, and one at the password prompt only when no
// connection that sent nothing may, so connections that never authenticated, from
// however many addresses, never push out a phone while one of them can go instead. A
// newcomer whose address holds its whole share (a phone's second connection, another
// phone behind its address) takes the place of one without authentication, its own
// address's first, then any address's; its own address's phone only when there is none,
// another's never. A connection with a large frame in progress never gives way. When
// none may, the newcomer itself gives way.
class ConnectionShare
{
public:
    enum class Standing
    {
        Silent,         // sent no valid handshake
        ShookHands,     // waits for its authentication
        Authenticated,
    };

    // `cap`: the places; 0 until set.
    explicit ConnectionShare(std::size_t cap = 0) : _places(cap) {}

    std::size_t cap() const { return _places.cap(); }
    void setCap(std::size_t cap) { _places.setCap(cap); }
    std::size_t taken() const { return _places.total(); }

    // Connection `id` of `address` takes a place (a known id takes none). Returns the
    // connection that gave way for it, `id` itself when none may, null when there was
    // room. One that gave way holds no place and is forgotten; `givenStanding`, when
    // given, learns how far it got.
    Poco::UUID enter(const Poco::UUID& id, const std::string& address, Standing* givenStanding = nullptr);
    // How far connection `id` got; whether a large frame of it is in progress.
    void setStanding(const Poco::UUID& id, Standing standing);
    void setLarge(const Poco::UUID& id, bool large);
    // Connection `id` is gone: its place is given back.
    void leave(const Poco::UUID& id);

private:
    struct Entry
    {
        std::string address;
        std::uint64_t order = 0;  // older connections have lower numbers
        Standing standing = Standing::Silent;
        bool large = false;
    };

    FairShare _places;
    std::map<Poco::UUID, Entry> _entries;
    std::uint64_t _nextOrder = 0;
};
