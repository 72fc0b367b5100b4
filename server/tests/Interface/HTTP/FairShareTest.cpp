#include "Interface/HTTP/FairShare.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A share of `cap` with `counts` held per address ("a", "b", ...).
FairShare filled(std::size_t cap, std::vector<std::pair<std::string, std::size_t>> counts)
{
    FairShare share(cap);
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

TEST(FairShare, AtTheCapAnAddressWithinItsShareTakesFromTheOneHoldingTheMost)
{
    using From = FairShare::From;
    struct Case
    {
        const char* name;
        FairShare share;
        const char* peer;
        std::size_t amount;
        From from;
        std::string address;
    };
    const Case cases[] = {
        {"a fresh address", filled(30, {{"a", 20}, {"b", 10}}), "c", 1, From::Address, "a"},
        {"under its share of 15", filled(30, {{"a", 20}, {"b", 10}}), "b", 1, From::Address, "a"},
        {"at its share", filled(30, {{"a", 15}, {"b", 15}}), "b", 1, From::Own, "b"},
        {"a fresh address among several", filled(30, {{"a", 7}, {"b", 8}, {"c", 8}, {"d", 7}}), "e", 1,
         From::Address, "b"},
        {"alone with the whole cap", filled(30, {{"a", 30}}), "a", 1, From::Own, "a"},
        // The share rounds up: 1 100 addresses with one connection each of 1 024.
        {"one each, none over its share", filled(4, {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}}), "e", 1,
         From::Anyone, ""},
        {"within its share, holding as much as the most", filled(4, {{"a", 2}, {"b", 2}}), "c", 1, From::Anyone,
         ""},
        {"bytes within the share", filled(64, {{"a", 60}, {"b", 4}}), "c", 16, From::Address, "a"},
        {"bytes past the share", filled(64, {{"a", 60}, {"b", 4}}), "c", 30, From::Nobody, ""},
        {"bytes past the share of one holding some", filled(64, {{"a", 60}, {"b", 4}}), "b", 30, From::Own, "b"},
    };
    for (const Case& c : cases)
    {
        EXPECT_FALSE(FairShare(c.share).take(c.peer, c.amount)) << c.name;
        const FairShare::Yield yield = c.share.yieldFor(c.peer, c.amount);
        EXPECT_EQ(c.from, yield.from) << c.name;
        EXPECT_EQ(c.address, yield.address) << c.name;
    }
}

} // namespace
