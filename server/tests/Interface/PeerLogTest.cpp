#include "Interface/PeerLog.h"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/Logger.h>

#include "Fakes/CapturingChannel.h"

// Lines of every peer and every kind share one window: many threads writing at once
// get its few lines through, the rest are counted, and the first line of a later window
// comes after one line with the count left out. A line the logger would not write
// takes none of the window.
TEST(PeerLogTest, AFewLinesOfAllPeersPassPerWindowThenOneLineCountsTheRest)
{
    LogCapture capture("PeerLogTest");
    Poco::Logger& logger = Poco::Logger::get("PeerLogTest");
    const auto window = std::chrono::milliseconds(1000);
    PeerLog log(std::chrono::duration_cast<std::chrono::microseconds>(window).count(), 3);
    logger.setLevel(Poco::Message::PRIO_WARNING);
    log.write(logger, Poco::Message::PRIO_INFORMATION, "not logged at this level");
    std::vector<std::thread> peers;
    for (int t = 0; t < 4; ++t)
        peers.emplace_back([&, t] {
            for (int i = 0; i < 250; ++i)
                log.write(logger, t % 2 ? Poco::Message::PRIO_ERROR : Poco::Message::PRIO_WARNING,
                          "peer " + std::to_string(t));
        });
    for (std::thread& peer : peers)
        peer.join();
    EXPECT_EQ(3u, capture.channel().texts().size());
    EXPECT_EQ(997u, log.leftOut());

    std::this_thread::sleep_for(window + std::chrono::milliseconds(20));
    log.write(logger, Poco::Message::PRIO_WARNING, "a later one");
    const std::vector<std::string> lines = capture.channel().texts();
    ASSERT_EQ(5u, lines.size());
    EXPECT_EQ("997 more lines caused by peers left out", lines[3]);
    EXPECT_EQ("a later one", lines[4]);
    EXPECT_EQ(0u, log.leftOut());
}

// A flood of connections writes lines of information first: they take half the window
// at most, so that the warnings written after them (a lock-out, a give-way) still pass;
// those left out of either kind are counted together.
TEST(PeerLogTest, LinesOfInformationTakeHalfTheWindowAtMostAndLeaveTheRestToWarnings)
{
    LogCapture capture("PeerLogTest");
    Poco::Logger& logger = Poco::Logger::get("PeerLogTest");
    PeerLog log(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::seconds(60)).count(), 4);
    for (int i = 0; i < 10; ++i)
        log.write(logger, i % 2 ? Poco::Message::PRIO_INFORMATION : Poco::Message::PRIO_DEBUG, "connected");
    for (int i = 0; i < 3; ++i)
        log.write(logger, Poco::Message::PRIO_WARNING, "gave way " + std::to_string(i));
    EXPECT_EQ((std::vector<std::string>{"connected", "connected", "gave way 0", "gave way 1"}), capture.channel().texts());
    EXPECT_EQ(9u, log.leftOut());
}
