#include "Interface/HTTP/ConnectionQuota.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(ConnectionQuota, TheCapLeavesDescriptorsToTheRestOfTheProcess)
{
    const std::pair<std::size_t, std::size_t> cases[] = {
        {256, 128}, {1024, 512}, {1536, 1024}, {20000, ConnectionQuota::kMaxConnections}};
    for (const auto& c : cases)
        EXPECT_EQ(c.second, ConnectionQuota::capFor(c.first)) << c.first;
}

// While there is room one address takes it all; then a fresh one takes from it.
TEST(ConnectionQuota, ConnectionsAndLargeRequestsAreSharedOnlyAtTheCap)
{
    ConnectionQuota quota(200);
    for (std::size_t i = 0; i < 200; ++i)
        ASSERT_EQ(ConnectionQuota::Admission::Admitted, quota.admit("a"));
    EXPECT_EQ(ConnectionQuota::Admission::Full, quota.admit("a"));
    EXPECT_EQ(FairShare::From::Own, quota.evictionFor("a").from);
    EXPECT_EQ(std::vector<std::string>{"a"}, quota.evictionFor("b").addresses);
    quota.release("a");
    EXPECT_EQ(ConnectionQuota::Admission::Admitted, quota.admit("b"));

    for (std::size_t i = 0; i < ConnectionQuota::kMaxLarge; ++i)
        ASSERT_TRUE(quota.takeLarge("a")) << i;
    EXPECT_FALSE(quota.takeLarge("b"));
    const FairShare::Yield yield = quota.largeEvictionFor("b");
    EXPECT_EQ(FairShare::From::Address, yield.from);
    EXPECT_EQ(std::vector<std::string>{"a"}, yield.addresses);
    quota.releaseLarge("a");
    EXPECT_TRUE(quota.takeLarge("b"));

    // The gate's body room, in bytes.
    ASSERT_TRUE(quota.takeBody("a", ConnectionQuota::kMaxGateBodies - 100));
    EXPECT_FALSE(quota.takeBody("b", 200));
    EXPECT_EQ(std::vector<std::string>{"a"}, quota.bodyEvictionFor("b", 200).addresses);
    quota.releaseBody("a", 100);
    EXPECT_TRUE(quota.takeBody("b", 200));
}

// The web-client places keep what a client holds: a newcomer takes a place only from an
// address holding at least two more than it would.
TEST(ConnectionQuota, WebClientPlacesGiveWayOnlyToAnAddressHoldingTwoFewer)
{
    FairShare places = ConnectionQuota::webClientPlaces();
    for (std::size_t i = 0; i < ConnectionQuota::kMaxWebClients - 2; ++i)
        ASSERT_TRUE(places.take("x" + std::to_string(i)));
    ASSERT_TRUE(places.take("a", 2));
    EXPECT_EQ(FairShare::From::Nobody, places.yieldFor("fresh").from);
    places.release("x0");
    ASSERT_TRUE(places.take("a"));
    // "a" holds 3 now, 2 more than the newcomer would.
    EXPECT_EQ(std::vector<std::string>{"a"}, places.yieldFor("fresh").addresses);
}

} // namespace
