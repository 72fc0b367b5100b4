#include "Interface/HTTP/ConnectionQuota.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace {

TEST(ConnectionQuota, TheCapLeavesDescriptorsToTheRestOfTheProcess)
{
    const std::pair<std::size_t, std::size_t> cases[] = {
        {256, 128}, {1024, 512}, {1536, 1024}, {20000, ConnectionQuota::kMaxConnections}};
    for (const auto& c : cases)
        EXPECT_EQ(c.second, ConnectionQuota::capFor(c.first)) << c.first;
}

// Fills a quota of 30 with `counts` connections per address ("a", "b", ...).
ConnectionQuota filled(std::initializer_list<std::pair<const char*, std::size_t>> counts)
{
    ConnectionQuota quota(30);
    for (const auto& entry : counts)
        for (std::size_t i = 0; i < entry.second; ++i)
            EXPECT_EQ(ConnectionQuota::Admission::Admitted, quota.admit(entry.first));
    return quota;
}

TEST(ConnectionQuota, AtTheCapAnAddressUnderItsShareTakesFromTheLargestHolder)
{
    struct Case
    {
        const char* name;
        ConnectionQuota quota;
        const char* peer;
        std::string from;
    };
    const Case cases[] = {
        {"a fresh address", filled({{"a", 20}, {"b", 10}}), "c", "a"},
        {"under its share of 15", filled({{"a", 20}, {"b", 10}}), "b", "a"},
        {"at its share", filled({{"a", 15}, {"b", 15}}), "b", ""},
        {"a fresh address among several", filled({{"a", 7}, {"b", 8}, {"c", 8}, {"d", 7}}), "e", "b"},
        {"alone and under the cap's whole", filled({{"a", 30}}), "a", ""},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(ConnectionQuota::Admission::Full, ConnectionQuota(c.quota).admit(c.peer)) << c.name;
        EXPECT_EQ(c.from, c.quota.evictionFor(c.peer)) << c.name;
    }
}

TEST(ConnectionQuota, CountsLargeRequestsPerAddressAndInAll)
{
    ConnectionQuota quota(1024);
    for (std::size_t i = 0; i < ConnectionQuota::kMaxLargePerAddress; ++i)
        EXPECT_TRUE(quota.takeLarge("a"));
    EXPECT_FALSE(quota.takeLarge("a"));
    quota.releaseLarge("a");
    EXPECT_TRUE(quota.takeLarge("a"));
    std::size_t taken = ConnectionQuota::kMaxLargePerAddress;
    for (int peer = 0; taken < ConnectionQuota::kMaxLarge; ++peer, ++taken)
        EXPECT_TRUE(quota.takeLarge(std::to_string(peer / 2)));
    EXPECT_FALSE(quota.takeLarge("fresh"));
}

} // namespace
