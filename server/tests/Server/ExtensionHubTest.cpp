#include "Server/ExtensionHub.h"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/Delegate.h>


namespace {

class ExtensionHubTest : public ::testing::Test
{
protected:
    ExtensionHubTest()
    {
        hub.enable();
        hub.extensionCallback += Poco::delegate(this, &ExtensionHubTest::onResult);
    }
    ~ExtensionHubTest() override { hub.extensionCallback -= Poco::delegate(this, &ExtensionHubTest::onResult); }

    void onResult(const void*, ExtensionCallbackArgs& args) { results.push_back(args); }

    ExtensionHub hub;
    std::vector<ExtensionCallbackArgs> results;
};

TEST_F(ExtensionHubTest, DeliversQueuedRequestsInOrderPerId)
{
    hub.queueRequest({"a", "one", "1", ""});
    hub.queueRequest({"b", "other", "x", ""});
    hub.queueRequest({"a", "two", "2", ""});
    ExtensionRequest request{"a", "", "", ""};
    ASSERT_TRUE(hub.waitRequest(request, 0));
    EXPECT_EQ("one", request.name);
    ASSERT_TRUE(hub.waitRequest(request, 0));
    EXPECT_EQ("two", request.name);
    EXPECT_FALSE(hub.waitRequest(request, 10));
    EXPECT_EQ("two", request.name);  // left as it was
    ExtensionRequest upper{"A", "", "", ""};
    EXPECT_FALSE(hub.waitRequest(upper, 0));  // ids are case-sensitive
}

TEST_F(ExtensionHubTest, AcceptsAResultOnlyForATagHandedToThatId)
{
    const std::string tag = ExtensionHub::makeTag();
    EXPECT_NE(tag, ExtensionHub::makeTag());
    EXPECT_FALSE(hub.postResult({"a", "", "early", tag}));  // not handed out yet
    hub.queueRequest({"a", "job", "", tag});
    ExtensionRequest request{"a", "", "", ""};
    ASSERT_TRUE(hub.waitRequest(request, 0));
    EXPECT_FALSE(hub.postResult({"b", "", "forged", tag}));
    EXPECT_FALSE(hub.postResult({"a", "", "no tag", ""}));
    EXPECT_TRUE(hub.postResult({"a", "", "done", tag}));
    EXPECT_FALSE(hub.postResult({"a", "", "twice", tag}));
    ASSERT_EQ(1u, results.size());
    EXPECT_EQ(tag, results[0].tag);
    EXPECT_EQ("done", results[0].data);
}

TEST_F(ExtensionHubTest, DisableWakesWaitersAndDropsEverything)
{
    hub.queueRequest({"a", "kept?", "", ""});
    bool got = true;
    std::thread waiter([&] {
        ExtensionRequest request{"b", "", "", ""};
        got = hub.waitRequest(request, 30000);
    });
    while (hub.getQueue("b")->hasIdleThreads() == false)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto begun = std::chrono::steady_clock::now();
    hub.disable();
    waiter.join();
    EXPECT_FALSE(got);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));

    hub.queueRequest({"a", "dropped", "", ""});
    ExtensionRequest request{"a", "", "", ""};
    EXPECT_FALSE(hub.waitRequest(request, 0));
    hub.enable();
    EXPECT_FALSE(hub.waitRequest(request, 0));  // the earlier request went with the queues
}

TEST_F(ExtensionHubTest, AFullQueueDropsItsOldestRequest)
{
    for (std::size_t i = 0; i < ExtensionHub::kMaxQueued + 2; ++i)
        hub.queueRequest({"a", std::to_string(i), "", ""});
    EXPECT_EQ(static_cast<int>(ExtensionHub::kMaxQueued), hub.getQueue("a")->size());
    ExtensionRequest request{"a", "", "", ""};
    ASSERT_TRUE(hub.waitRequest(request, 0));
    EXPECT_EQ("2", request.name);
}

} // namespace
