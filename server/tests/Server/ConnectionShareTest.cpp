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

// Who gives way for a newcomer of `newcomer` at the cap, the holders entered in order
// (the oldest first): the index of the holder, -1 for the newcomer itself.
int whoGivesWay(const std::vector<Holder>& holders, const std::string& newcomer)
{
    ConnectionShare share(holders.size());
    for (std::size_t i = 0; i < holders.size(); ++i) {
        EXPECT_TRUE(share.enter(idOf(static_cast<int>(i)), holders[i].address).isNull());
        share.setStanding(idOf(static_cast<int>(i)), holders[i].standing);
        share.setLarge(idOf(static_cast<int>(i)), holders[i].large);
    }
    const Poco::UUID gone = share.enter(idOf(99), newcomer);
    EXPECT_EQ(holders.size(), share.taken());
    for (std::size_t i = 0; i < holders.size(); ++i)
        if (gone == idOf(static_cast<int>(i)))
            return static_cast<int>(i);
    EXPECT_EQ(idOf(99), gone);
    return -1;
}

// Who gives way for a newcomer at the cap, holders entered in order (the oldest first):
// a connection that sent nothing goes first, of any address when the newcomer is owed a
// place, then one at the password prompt, an authenticated one last; a large frame in
// progress never; an address past its share takes from itself, or from one without
// authentication of another address.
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
        {"past its share with only uploads of its own: a silent one of another address", {upload, upload, silent(1)}, "10.0.0.1", 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.gives, whoGivesWay(c.holders, c.newcomer)) << c.name;
}

// A newcomer whose address holds its whole share (a phone's second connection, its next
// login, another phone behind its address) takes the place of a connection without
// authentication, its own address's first, then of any address, the oldest that sent
// nothing first; its address's authenticated connections only when there is none, and
// another address's never.
TEST(ConnectionShareTest, PastItsShareAnAddressTakesAnUnauthenticatedPlaceOfAnyAddressBeforeAPhone)
{
    const Holder phone{"10.0.0.1", Standing::Authenticated, false};
    const Holder other{"10.0.0.3", Standing::Authenticated, false};
    const Holder ownPrompt{"10.0.0.1", Standing::ShookHands, false};
    const Holder upload{"10.0.0.1", Standing::Authenticated, true};
    auto prompt = [](int n) { return Holder{"10.2.0." + std::to_string(n), Standing::ShookHands, false}; };
    auto silent = [](int n) { return Holder{"10.1.0." + std::to_string(n), Standing::Silent, false}; };
    struct Case
    {
        const char* name;
        std::vector<Holder> holders;
        int gives;  // index of the holder that gives way; -1: the newcomer itself
    } const cases[] = {
        {"every place at a prompt of another address but its phone's", {phone, prompt(1), prompt(2), prompt(3)}, 1},
        {"a silent one of another address before an older prompt", {phone, prompt(1), silent(1), prompt(2)}, 2},
        {"its own prompt before a silent one of another address", {phone, silent(1), ownPrompt, silent(2)}, 2},
        {"two phones of its own and prompts of others", {phone, phone, prompt(1), prompt(2), prompt(3), prompt(4)}, 2},
        {"none without authentication: its own oldest phone", {phone, other, phone}, 0},
        {"none without authentication, its own all uploads: the newcomer", {upload, other}, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.gives, whoGivesWay(c.holders, "10.0.0.1")) << c.name;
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
