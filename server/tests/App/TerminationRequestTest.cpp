#include <poll.h>

#include <thread>

#include <gtest/gtest.h>

#include "App/TerminationRequest.h"

namespace {

bool readable(int descriptor)
{
    pollfd fd{descriptor, POLLIN, 0};
    return ::poll(&fd, 1, 0) == 1;
}

} // namespace

TEST(TerminationRequest, TheFirstRequestWinsAndStaysVisibleToPoll)
{
    TerminationRequest request;
    EXPECT_FALSE(request.requested());
    EXPECT_EQ(0, request.status());
    ASSERT_GE(request.descriptor(), 0);
    EXPECT_FALSE(readable(request.descriptor()));

    EXPECT_TRUE(request.request(3));
    EXPECT_FALSE(request.request(0));
    EXPECT_TRUE(request.requested());
    EXPECT_EQ(3, request.status());
    EXPECT_EQ(3, request.wait());
    // Never drained: every later poll sees it.
    EXPECT_TRUE(readable(request.descriptor()));
    EXPECT_TRUE(readable(request.descriptor()));
}

TEST(TerminationRequest, WaitEndsWithTheStatusOfARequestFromAnotherThread)
{
    TerminationRequest request;
    std::thread requester([&request] { request.request(7); });
    EXPECT_EQ(7, request.wait());
    requester.join();
}
