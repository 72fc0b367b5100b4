#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

// One bounded resource shared among peer addresses (connections, upload slots, bytes of
// body room, web-client slots). While there is room any address takes what it asks for:
// a lone client never meets a bound meant for many. At the cap the rule is max-min
// fairness: an address that would stay within its share (the cap over the addresses
// holding some, itself counted, rounded up) is given room by an address holding the
// most, whenever that one holds more than the newcomer holds now; among several holding
// the most, the owner takes from the one whose connection has been idle longest. An
// address that already holds its whole share may only give way to itself (a browser's
// new tab in place of a closed one that never said goodbye). Not locked: its owner calls
// it under its own lock.
class FairShare
{
public:
    // Who gives way for a newcomer at the cap.
    enum class From
    {
        Nobody,   // the newcomer holds nothing and still would pass its share: refuse it
        Own,      // the newcomer would pass its share: only its own may give way
        Address,  // one of the addresses named, which hold the most, more than the newcomer
        Anyone,   // no address holds more than the newcomer
    };
    struct Yield
    {
        From from = From::Nobody;
        // Sorted: with From::Address every address holding the most, with From::Own the
        // newcomer's own; empty otherwise.
        std::vector<std::string> addresses;

        // Whether room of `address` may give way: any with From::Anyone, one of
        // `addresses` with From::Address and From::Own, none with From::Nobody.
        bool gives(const std::string& address) const;
    };

    explicit FairShare(std::size_t cap) : _cap(cap) {}

    std::size_t cap() const { return _cap; }
    void setCap(std::size_t cap) { _cap = cap; }
    std::size_t total() const { return _total; }
    std::size_t heldBy(const std::string& peer) const;

    // Counts `amount` more for `peer` when it fits under the cap; false (nothing
    // counted) when it does not.
    bool take(const std::string& peer, std::size_t amount = 1);
    // Gives back what take counted.
    void release(const std::string& peer, std::size_t amount = 1);
    // Who should give way so that `amount` more for `peer` fits.
    Yield yieldFor(const std::string& peer, std::size_t amount = 1) const;

private:
    std::size_t _cap;
    std::size_t _total = 0;
    std::map<std::string, std::size_t> _held;  // only addresses holding some
};
