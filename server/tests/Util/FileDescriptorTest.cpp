#include "Util/FileDescriptor.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace {

TEST(DescriptorLimit, RaisesTheSoftLimitToTheHardOne)
{
    rlimit saved{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
    if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max <= 64)
        GTEST_SKIP() << "the hard limit leaves nothing to raise to";
    rlimit lowered = saved;
    lowered.rlim_cur = 64;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &lowered));

    EXPECT_EQ(64u, raiseDescriptorLimit());
    EXPECT_EQ(saved.rlim_max, descriptorLimit());
    EXPECT_EQ(saved.rlim_max, raiseDescriptorLimit());  // nothing more to raise
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

} // namespace
