#include "Interface/PeerLog.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/Logger.h>

#include "Fakes/CapturingChannel.h"

namespace {

// A steady clock the test moves.
struct TestClock
{
    std::atomic<std::chrono::steady_clock::duration::rep> now{0};
    PeerLog::Clock clock()
    {
        return [this] { return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(now.load())); };
    }
    void advance(std::chrono::steady_clock::duration by) { now += by.count(); }
};

} // namespace

// Lines of every peer and every kind share one window: many threads writing at once
// get its few lines through, the rest are counted, and the next window starts with one
// line with the count left out. A line the logger would not write takes none of the
// window.
TEST(PeerLogTest, AFewLinesOfAllPeersPassPerWindowThenOneLineCountsTheRest)
{
    LogCapture capture("PeerLogTest");
    Poco::Logger& logger = Poco::Logger::get("PeerLogTest");
    TestClock time;
    PeerLog log(std::chrono::seconds(1), 3, time.clock());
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

    time.advance(std::chrono::seconds(1));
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
    PeerLog log(std::chrono::seconds(60), 4);
    for (int i = 0; i < 10; ++i)
        log.write(logger, i % 2 ? Poco::Message::PRIO_INFORMATION : Poco::Message::PRIO_DEBUG, "connected");
    for (int i = 0; i < 3; ++i)
        log.write(logger, Poco::Message::PRIO_WARNING, "gave way " + std::to_string(i));
    EXPECT_EQ((std::vector<std::string>{"connected", "connected", "gave way 0", "gave way 1"}), capture.channel().texts());
    EXPECT_EQ(9u, log.leftOut());
}

// What the server did passes a window its causes filled, a few such lines of their own
// per window; the window that left lines out says so when it ends, by the timer's tick
// with no later line, once.
TEST(PeerLogTest, WhatTheServerDidPassesAFullWindowAndTheCountComesAtTheWindowsEnd)
{
    LogCapture capture("PeerLogTest");
    Poco::Logger& logger = Poco::Logger::get("PeerLogTest");
    TestClock time;
    PeerLog log(std::chrono::seconds(10), 2, time.clock());
    for (int i = 0; i < 5; ++i)
        log.write(logger, Poco::Message::PRIO_WARNING, "authentication failed");
    for (std::size_t i = 0; i < PeerLog::kActionsPerWindow + 2; ++i)
        log.writeAction(logger, Poco::Message::PRIO_WARNING, "locked out " + std::to_string(i));
    std::vector<std::string> lines = capture.channel().texts();
    ASSERT_EQ(2 + PeerLog::kActionsPerWindow, lines.size());
    EXPECT_EQ("locked out 0", lines[2]);
    EXPECT_EQ(5u, log.leftOut());

    log.tick();
    EXPECT_EQ(2 + PeerLog::kActionsPerWindow, capture.channel().texts().size()) << "the window is not over";
    time.advance(std::chrono::seconds(10));
    log.tick();
    log.tick();
    lines = capture.channel().texts();
    ASSERT_EQ(3 + PeerLog::kActionsPerWindow, lines.size());
    EXPECT_EQ("5 more lines caused by peers left out", lines.back());
    time.advance(std::chrono::seconds(10));
    log.tick();
    EXPECT_EQ(3 + PeerLog::kActionsPerWindow, capture.channel().texts().size()) << "nothing left out since";
}

// The window is measured on the clock it is given, which only a steady one keeps: a
// reading that went back (a wall clock set back) ends the window rather than keeping it
// open for as long.
TEST(PeerLogTest, AStepOfTheClockBackDoesNotKeepTheWindowOpen)
{
    LogCapture capture("PeerLogTest");
    Poco::Logger& logger = Poco::Logger::get("PeerLogTest");
    TestClock time;
    time.advance(std::chrono::hours(2));
    PeerLog log(std::chrono::seconds(10), 1, time.clock());
    log.write(logger, Poco::Message::PRIO_WARNING, "first");
    log.write(logger, Poco::Message::PRIO_WARNING, "left out");
    time.advance(-std::chrono::hours(1));
    time.advance(std::chrono::seconds(11));
    log.write(logger, Poco::Message::PRIO_WARNING, "after the step");
    EXPECT_EQ((std::vector<std::string>{"first", "1 more lines caused by peers left out", "after the step"}),
              capture.channel().texts());
}

// A line is cut at its bound, and a peer's text at its own, at a character's start and
// with its control characters shown: a peer cannot grow the log's bytes nor forge a line.
TEST(PeerLogTest, LinesAndPeersTextsAreCutShort)
{
    struct Case
    {
        std::string text;
        std::string shown;
    };
    const std::string bound(PeerLog::kPeerTextBytes, 'a');
    const std::vector<Case> cases = {
        {"", ""},
        {"Pixel 7", "Pixel 7"},
        {bound, bound},
        {bound + "b", bound + "..."},
        {std::string(60000, 'a'), bound + "..."},
        {std::string(PeerLog::kPeerTextBytes - 1, 'a') + "\xc3\xa9", std::string(PeerLog::kPeerTextBytes - 1, 'a') + "..."},
        {"two\nlines\r\x7f", "two?lines??"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.shown, PeerLog::peerText(c.text)) << c.text.substr(0, 80);

    LogCapture capture("PeerLogTest");
    PeerLog log;
    log.write(Poco::Logger::get("PeerLogTest"), Poco::Message::PRIO_WARNING, std::string(60000, 'x'));
    ASSERT_EQ(1u, capture.channel().texts().size());
    EXPECT_EQ(std::string(PeerLog::kLineBytes, 'x'), capture.channel().texts()[0]);
}
