#include "Util/FairShare.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A share of `cap` (with `margin`) with `counts` held per address ("a", "b", ...).
FairShare filled(std::size_t cap, std::vector<std::pair<std::string, std::size_t>> counts, std::size_t margin = 0)
{
    FairShare share(cap, margin);
    for (const auto& entry : counts)
        EXPECT_TRUE(share.take(entry.first, entry.second)) << entry.first;
    return share;
}

TEST(FairShare, WhileThereIsRoomOneAddressTakesItAll)
{
    FairShare share(30);
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(share.take("a")) << i;
    EXPECT_FALSE(share.take("a"));
    EXPECT_FALSE(share.take("b"));
    EXPECT_EQ(30u, share.total());
    share.release("a", 5);
    EXPECT_TRUE(share.take("b", 5));
    EXPECT_FALSE(share.take("c", 31));  // more than the cap: nothing counted
    EXPECT_EQ(25u, share.heldBy("a"));
    share.release("c");  // holds nothing: nothing changes
    EXPECT_EQ(30u, share.total());
}

// `count` addresses ("a", "b", ...) holding `each`.
std::vector<std::pair<std::string, std::size_t>> evenly(std::size_t count, std::size_t each)
{
    std::vector<std::pair<std::string, std::size_t>> counts;
    for (std::size_t i = 0; i < count; ++i)
        counts.emplace_back(std::string(1, static_cast<char>('a' + i)), each);
    return counts;
}

std::vector<std::string> names(std::size_t count)
{
    std::vector<std::string> all;
    for (const auto& entry : evenly(count, 0))
        all.push_back(entry.first);
    return all;
}

// Max-min fairness: an address within its share takes from those holding the most
// whenever they hold more than it does now, not only when they hold more than their share.
TEST(FairShare, AtTheCapAnAddressWithinItsShareTakesFromTheOnesHoldingTheMost)
{
    using From = FairShare::From;
    using Names = std::vector<std::string>;
    // 8 addresses held 8 web-client places each; "n" took one of "a"'s, which now asks back.
    auto lostOne = evenly(8, 8);
    lostOne.front().second = 7;
    lostOne.emplace_back("n", 1);
    struct Case
    {
        const char* name;
        FairShare share;
        const char* peer;
        std::size_t amount;
        From from;
        Names addresses;
    };
    const Case cases[] = {
        {"a fresh address", filled(30, {{"a", 20}, {"b", 10}}), "c", 1, From::Address, {"a"}},
        {"under its share of 15", filled(30, {{"a", 20}, {"b", 10}}), "b", 1, From::Address, {"a"}},
        {"at its share", filled(30, {{"a", 15}, {"b", 15}}), "b", 1, From::Own, {"b"}},
        {"a tie among those holding the most", filled(30, {{"a", 7}, {"b", 8}, {"c", 8}, {"d", 7}}), "e", 1,
         From::Address, {"b", "c"}},
        {"alone with the whole cap", filled(30, {{"a", 30}}), "a", 1, From::Own, {"a"}},
        {"more than the newcomer, not more than its share", filled(64, {{"a", 22}, {"b", 21}, {"c", 21}}), "c", 1,
         From::Address, {"a"}},
        // The share rounds up: 1 100 addresses with one connection each of 1 024.
        {"one each", filled(4, evenly(4, 1)), "e", 1, From::Address, names(4)},
        {"a fresh address, all at their share", filled(4, {{"a", 2}, {"b", 2}}), "c", 1, From::Address, {"a", "b"}},
        {"an address that lost one asks back, never from the newcomer", filled(64, lostOne), "a", 1, From::Address,
         {"b", "c", "d", "e", "f", "g", "h"}},
        {"the newcomer keeps to its share", filled(64, lostOne), "n", 8, From::Own, {"n"}},
        {"16 addresses at their share of upload slots", filled(64, evenly(16, 4)), "z", 1, From::Address,
         names(16)},
        {"8 addresses past their share of upload slots", filled(64, evenly(8, 8)), "z", 1, From::Address, names(8)},
        {"bytes within the share", filled(64, {{"a", 60}, {"b", 4}}), "c", 16, From::Address, {"a"}},
        {"bytes from a richest at its share", filled(64, {{"a", 30}, {"b", 30}, {"c", 4}}), "c", 10, From::Address,
         {"a", "b"}},
        {"bytes past the share", filled(64, {{"a", 60}, {"b", 4}}), "c", 30, From::Nobody, {}},
        {"bytes past the share of one holding some", filled(64, {{"a", 60}, {"b", 4}}), "b", 30, From::Own, {"b"}},
        // With a margin of 2 an address gives way only holding 2 more than the newcomer
        // would: one place each of 4 is nobody's to take, so reconnecting in a loop
        // evicts nobody, and a place taken is never taken back.
        {"margin: one each", filled(4, evenly(4, 1), 2), "e", 1, From::Nobody, {}},
        {"margin: holding two more than the newcomer would", filled(8, {{"a", 5}, {"b", 3}}, 2), "c", 1,
         From::Address, {"a"}},
        {"margin: holding one more than the newcomer would", filled(8, {{"a", 4}, {"b", 2}, {"c", 2}}, 2), "c", 1,
         From::Nobody, {}},
        {"margin: the one that lost a place asks back", filled(64, lostOne, 2), "a", 1, From::Nobody, {}},
        {"margin: at its share, its own", filled(4, evenly(4, 1), 2), "a", 1, From::Own, {"a"}},
    };
    for (const Case& c : cases)
    {
        EXPECT_FALSE(FairShare(c.share).take(c.peer, c.amount)) << c.name;
        const FairShare::Yield yield = c.share.yieldFor(c.peer, c.amount);
        EXPECT_EQ(c.from, yield.from) << c.name;
        EXPECT_EQ(c.addresses, yield.addresses) << c.name;
        for (const std::string& address : c.addresses)
            EXPECT_TRUE(yield.gives(address)) << c.name << ": " << address;
        EXPECT_EQ(c.from == From::Own, yield.gives(c.peer)) << c.name;
    }
}

// Who gives way among the holders of the addresses a yield names: the one that stands
// lowest, never one not offered, one of the last resort only when no other may.
TEST(FairShare, TheGiverIsTheLowestOfferedHolderOfAnAddressThatGivesWay)
{
    struct Holder
    {
        std::string address;
        int standing;  // the lower, the sooner it gives way
        bool offered;
        bool lastResort;
    };
    using From = FairShare::From;
    const std::vector<Holder> holders = {
        {"a", 5, true, false}, {"b", 1, true, false}, {"a", 2, true, false}, {"a", 0, false, false},
        {"c", 3, true, true},  {"c", 4, true, false}, {"d", 0, true, true},  {"d", 1, true, true},
    };
    struct Case
    {
        const char* name;
        FairShare::Yield yield;
        int expected;  // index in holders; -1 for none
    };
    const Case cases[] = {
        {"nobody", {From::Nobody, {}}, -1},
        {"the lowest of the address, not the one not offered", {From::Address, {"a"}}, 2},
        {"the lowest of either address", {From::Address, {"a", "b"}}, 1},
        {"anyone: the lowest of all, the last resort passed over", {From::Anyone, {}}, 1},
        {"the last resort passed over for a higher one", {From::Address, {"c"}}, 5},
        {"only last resorts: the lowest of them", {From::Own, {"d"}}, 6},
        {"an address without holders", {From::Address, {"e"}}, -1},
    };
    for (const Case& c : cases)
    {
        std::vector<std::size_t> asked;
        const auto it = FairShare::giver(
            c.yield, holders.begin(), holders.end(), [](const Holder& h) { return h.offered; },
            [](const Holder& h) -> const std::string& { return h.address; },
            [](const Holder& x, const Holder& y) { return x.standing < y.standing; },
            [&](const Holder& h) {
                asked.push_back(static_cast<std::size_t>(&h - holders.data()));
                return h.lastResort;
            });
        EXPECT_EQ(c.expected, it == holders.end() ? -1 : static_cast<int>(it - holders.begin())) << c.name;
        // The last resort is asked of no holder that stands no lower than the best so far.
        EXPECT_LE(asked.size(), 4u) << c.name;
    }
}

} // namespace
