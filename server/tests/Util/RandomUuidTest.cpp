#include "Util/RandomUuid.h"

#include <set>

#include <gtest/gtest.h>

namespace {

TEST(RandomUuid, IsVersionFourInTextForm)
{
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        Poco::UUID uuid = randomUuid();
        EXPECT_EQ(uuid.version(), Poco::UUID::UUID_RANDOM);
        EXPECT_EQ(uuid.variant(), 2);
        const std::string text = uuid.toString();
        EXPECT_EQ(text.size(), 36u);
        EXPECT_EQ(text[14], '4');
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 100u);
}

} // namespace
