#include "Server/ConnectionShare.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Standing = ConnectionShare::Standing;

Poco::UUID idOf(int n)
{
    return Poco::UUID("00000000-0000-4000-8000-" + std::string(12 - std::to_string(n).size(), '0') + std::to_string(n));
}

struct Holder
{
    std::string address;
    Standing standing;
    bool large;
};

// Who gives way for a newcomer at the cap, holders entered in order (the oldest first):
// a connection that sent nothing goes first, of any address when the newcomer is owed a
// place, then one at the password prompt, an authenticated one last; a large frame in
// progress never; an address past its share takes only from itself.
TEST(ConnectionShareTest, AtTheCapTheLowestStandingGivesWayOfAnyAddressWhenOwed)
{
    const Holder phone{"10.0.0.1", Standing::Authenticated, false};
    const Holder prompt{"10.0.0.2", Standing::ShookHands, false};
    const Holder upload{"10.0.0.1", Standing::Authenticated, true};
    auto silent = [](int n) { return Holder{"10.1.0." + std::to_string(n), Standing::Silent, false}; };
    struct Case
    {
        const char* name;
        std::vector<Holder> holders;
        std::string newcomer;
        int gives;  // index of the holder that gives way; -1: the newcomer itself
    } const cases[] = {
        {"every address holds one: the oldest silent, not the older phone", {phone, silent(1), silent(2)}, "10.9.0.1", 1},
        {"the phone's address holds most: a silent one of another address", {phone, phone, silent(1), silent(2)}, "10.9.0.1", 2},
        {"two phones at the prompt of one address and silent ones", {prompt, prompt, silent(1), silent(2)}, "10.9.0.1", 2},
        {"no silent one: the prompt before the phone", {phone, prompt, phone}, "10.9.0.1", 1},
        {"only authenticated ones: the oldest of the address holding most", {phone, Holder{"10.0.0.3", Standing::Authenticated, false}, phone}, "10.9.0.1", 0},
        {"an upload never gives way", {upload, phone, silent(1)}, "10.9.0.1", 2},
        {"past its share an address takes from itself, its silent one first", {phone, silent(1), Holder{"10.1.0.1", Standing::Silent, false}, Holder{"10.1.0.1", Standing::Authenticated, false}}, "10.1.0.1", 1},
        {"past its share with only uploads of its own: the newcomer", {upload, upload, silent(1)}, "10.0.0.1", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionShare share(c.holders.size());
        for (std::size_t i = 0; i < c.holders.size(); ++i) {
            ASSERT_TRUE(share.enter(idOf(static_cast<int>(i)), c.holders[i].address).isNull());
            share.setStanding(idOf(static_cast<int>(i)), c.holders[i].standing);
            share.setLarge(idOf(static_cast<int>(i)), c.holders[i].large);
        }
        const Poco::UUID newcomer = idOf(99);
        const Poco::UUID gone = share.enter(newcomer, c.newcomer);
        EXPECT_EQ(c.gives < 0 ? newcomer : idOf(c.gives), gone);
        EXPECT_EQ(c.holders.size(), share.taken());
    }
}

// Places are given back at a departure and by a connection that gave way, once.
TEST(ConnectionShareTest, PlacesComeBackOnce)
{
    ConnectionShare share(2);
    EXPECT_TRUE(share.enter(idOf(1), "a").isNull());
    EXPECT_TRUE(share.enter(idOf(1), "a").isNull());
    EXPECT_TRUE(share.enter(idOf(2), "b").isNull());
    EXPECT_EQ(idOf(1), share.enter(idOf(3), "c"));
    share.leave(idOf(1));
    EXPECT_EQ(2u, share.taken());
    share.leave(idOf(2));
    share.leave(idOf(2));
    EXPECT_EQ(1u, share.taken());
    EXPECT_TRUE(share.enter(idOf(4), "d").isNull());
}

}  // namespace
