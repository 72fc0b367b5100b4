#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

// One bounded resource shared among peer addresses (connections, upload slots, bytes of
// body room, web-client slots), and the one rule of who gives way in it. While there is
// room any address takes what it asks for: a lone client never meets a bound meant for
// many. At the cap the rule is max-min fairness: an address that would stay within its
// share (the cap over the addresses holding some, itself counted, rounded up) is given
// room by an address holding the most, whenever that one holds more than the newcomer
// holds now (with a margin: at least `margin` more than the newcomer would hold then);
// among several holding the most, the holder that stands lowest gives way (giver). An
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

    // Without a margin, a newcomer takes from an address holding just one more than it
    // holds now, and, when none holds more, from any: fit where what gives way is cheap
    // to take back (an idle connection). With one, only an address holding at least
    // `margin` more than the newcomer would hold gives way, so two addresses can never
    // take a place back and forth (a client's session is lost with its place).
    explicit FairShare(std::size_t cap, std::size_t margin = 0) : _cap(cap), _margin(margin) {}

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

    // The holder in [first, last) that gives way under `yield`: of those `offered` and of
    // an address `yield` gives (`addressOf`), the least by `before` (the one that stands
    // lowest: longest idle, furthest behind its pace); one that `lastResort` marks only
    // when no other may. `lastResort` is asked only of a holder that would be chosen
    // otherwise, so a costly look (a peek at a socket) is taken for few. `last` when
    // none may. Holders that must never give way (a client waiting in a long poll) are
    // not offered.
    template <class It, class Offered, class AddressOf, class Before, class LastResort>
    static It giver(const Yield& yield, It first, It last, Offered offered, AddressOf addressOf, Before before,
                    LastResort lastResort)
    {
        It best = last;
        It resort = last;
        if (yield.from == From::Nobody)
            return last;
        for (It it = first; it != last; ++it)
        {
            if (!offered(*it) || !yield.gives(addressOf(*it)))
                continue;
            if (best != last && !before(*it, *best))
                continue;
            if (lastResort(*it))
            {
                if (resort == last || before(*it, *resort))
                    resort = it;
                continue;
            }
            best = it;
        }
        return best != last ? best : resort;
    }
    template <class It, class Offered, class AddressOf, class Before>
    static It giver(const Yield& yield, It first, It last, Offered offered, AddressOf addressOf, Before before)
    {
        return giver(yield, first, last, offered, addressOf, before, [](const auto&) { return false; });
    }

    // The holder in [first, last) that gives way under `yield` when holders stand at
    // levels (`levelOf`: 0 the lowest, such as a connection that sent nothing): one of a
    // level gives way only when none of a lower level may, of any address when the
    // newcomer is owed room (From::Address, From::Anyone: an address within its share
    // takes room from a lower standing before a higher one). Within a level, one of an
    // address `yield` gives goes first, then the least by `before`. `last` when none may.
    template <class It, class Offered, class AddressOf, class Before, class LevelOf>
    static It giverByLevel(const Yield& yield, It first, It last, Offered offered, AddressOf addressOf, Before before,
                           LevelOf levelOf)
    {
        if (yield.from == From::Nobody)
            return last;
        const bool owed = yield.from == From::Address || yield.from == From::Anyone;
        It best = last;
        int bestLevel = 0;
        bool bestGiven = false;
        for (It it = first; it != last; ++it)
        {
            if (!offered(*it))
                continue;
            const bool given = yield.gives(addressOf(*it));
            if (!given && !owed)
                continue;
            const int level = static_cast<int>(levelOf(*it));
            if (best != last && (level > bestLevel || (level == bestLevel && bestGiven && !given) ||
                                 (level == bestLevel && given == bestGiven && !before(*it, *best))))
                continue;
            best = it;
            bestLevel = level;
            bestGiven = given;
        }
        return best;
    }

private:
    std::size_t _cap;
    std::size_t _margin;
    std::size_t _total = 0;
    std::map<std::string, std::size_t> _held;  // only addresses holding some
};
