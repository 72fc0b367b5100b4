#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "Util/WakeUpEvent.h"

namespace {

bool readable(const WakeUpEvent& event, int timeoutMs = 0)
{
    pollfd fd{event.descriptor(), POLLIN, 0};
    return ::poll(&fd, 1, timeoutMs) == 1 && (fd.revents & POLLIN);
}

} // namespace

TEST(WakeUpEvent, WakesCountAsOneUntilDrained)
{
    WakeUpEvent event;
    ASSERT_TRUE(event.isOpen());
    EXPECT_FALSE(readable(event));
    EXPECT_FALSE(event.drain());

    event.wake();
    event.wake();
    EXPECT_TRUE(readable(event));
    EXPECT_TRUE(event.drain());
    EXPECT_FALSE(readable(event));
    EXPECT_FALSE(event.drain());

    event.wake();
    EXPECT_TRUE(event.drain());
}

TEST(WakeUpEvent, WakeFromAnotherThreadEndsAPoll)
{
    WakeUpEvent event;
    std::thread waker([&event] { event.wake(); });
    EXPECT_TRUE(readable(event, 10000));
    waker.join();
    EXPECT_TRUE(event.drain());
}

TEST(WakeUpEvent, WithoutADescriptorLeftItReportsTheErrorAndDoesNothing)
{
    rlimit saved{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
    // A new descriptor takes the lowest free number: a limit at that number leaves none.
    int lowestFree = 0;
    while (::fcntl(lowestFree, F_GETFD) != -1)
        ++lowestFree;
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &tight));
    WakeUpEvent event;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &saved));

    EXPECT_FALSE(event.isOpen());
    EXPECT_EQ(EMFILE, event.error());
    EXPECT_EQ(-1, event.descriptor());
    event.wake();
    EXPECT_FALSE(event.drain());
}
