#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <Poco/AutoPtr.h>
#include <Poco/File.h>
#include <Poco/FileChannel.h>
#include <Poco/Message.h>

#include "App/LogFileChannel.h"
#include "Fakes/Eventually.h"
#include "LogFileLines.h"
#include "TempFolder.h"

namespace
{

Poco::Message message(const std::string& text, Poco::Message::Priority priority = Poco::Message::PRIO_INFORMATION)
{
    return Poco::Message("Test", text, priority);
}

} // namespace

TEST(LogFileChannel, WritesWhatTheFileChannelWritesInOrderAndCloseLosesNothing)
{
    TempFolder folder;
    Poco::AutoPtr<Poco::FileChannel> plain = LogFileChannel::makeFile(folder.file("plain.log"));
    Poco::AutoPtr<LogFileChannel> gathered = new LogFileChannel(LogFileChannel::makeFile(folder.file("gathered.log")));
    // A burst larger than one batch, with texts of several lines and empty ones.
    std::vector<std::string> texts = {"", "two\nlines", "x"};
    for (int i = 0; i < 3000; ++i)
        texts.push_back("2026-12-15 11:40:25 (I) Test: line " + std::to_string(i));
    for (const std::string& text : texts)
    {
        plain->log(message(text));
        gathered->log(message(text));
    }
    gathered->close();
    plain->close();

    const std::vector<std::string> expected = logFileLines(folder.file("plain.log"));
    ASSERT_EQ(3004u, expected.size());
    EXPECT_EQ(expected, logFileLines(folder.file("gathered.log")));

    // After a close every line goes to the file at once.
    gathered->log(message("after the stop"));
    EXPECT_EQ("after the stop", logFileLines(folder.file("gathered.log")).back());
    EXPECT_EQ(0u, gathered->pendingLines());
}

TEST(LogFileChannel, ErrorLineIsWrittenAtOnceWithEverythingBeforeIt)
{
    for (Poco::Message::Priority urgent : {Poco::Message::PRIO_ERROR, Poco::Message::PRIO_CRITICAL, Poco::Message::PRIO_FATAL})
    {
        TempFolder folder;
        Poco::AutoPtr<LogFileChannel> channel = new LogFileChannel(LogFileChannel::makeFile(folder.file("zrserver.log")));
        channel->log(message("first"));
        channel->log(message("second"));
        channel->log(message("third", Poco::Message::PRIO_WARNING));
        channel->log(message("broken", urgent));
        EXPECT_EQ((std::vector<std::string>{"first", "second", "third", "broken"}), logFileLines(folder.file("zrserver.log")))
            << urgent;
    }
}

TEST(LogFileChannel, GatheredLinesReachTheFileWithoutFurtherLogging)
{
    TempFolder folder;
    Poco::AutoPtr<LogFileChannel> channel = new LogFileChannel(LogFileChannel::makeFile(folder.file("zrserver.log")));
    for (int i = 0; i < 20; ++i)
        channel->log(message("line " + std::to_string(i)));
    EXPECT_TRUE(eventually([&] { return logFileLines(folder.file("zrserver.log")).size() == 20; }, std::chrono::seconds(10)));
    EXPECT_EQ("line 19", logFileLines(folder.file("zrserver.log")).back());
    EXPECT_EQ(0u, channel->pendingLines());

    // Reopened after a close, it gathers again and still loses nothing.
    channel->close();
    channel->open();
    channel->log(message("again"));
    channel->log(message("and again"));
    channel->flush();
    EXPECT_EQ("and again", logFileLines(folder.file("zrserver.log")).back());
}

TEST(LogFileChannel, LinesOfSeveralThreadsBeyondTheRingAreWrittenOnceEachInTheirOrder)
{
    TempFolder folder;
    Poco::AutoPtr<LogFileChannel> channel = new LogFileChannel(LogFileChannel::makeFile(folder.file("zrserver.log")));
    const int threads = 4;
    // More than the ring holds: loggers wait for the flusher to make room.
    const int each = static_cast<int>(LogFileChannel::kRingLines);
    std::vector<std::thread> loggers;
    for (int t = 0; t < threads; ++t)
        loggers.emplace_back([&, t] {
            for (int i = 0; i < each; ++i)
                channel->log(message(std::to_string(t) + " " + std::to_string(i)));
        });
    for (std::thread& logger : loggers)
        logger.join();
    channel->close();

    const std::vector<std::string> lines = logFileLines(folder.file("zrserver.log"));
    ASSERT_EQ(static_cast<std::size_t>(threads * each), lines.size());
    std::vector<int> nextOf(threads, 0);
    for (const std::string& line : lines)
    {
        const int thread = std::stoi(line);
        ASSERT_EQ(std::to_string(thread) + " " + std::to_string(nextOf[static_cast<std::size_t>(thread)]), line);
        ++nextOf[static_cast<std::size_t>(thread)];
    }
    EXPECT_EQ(0u, channel->pendingLines());
}

// A log that cannot be written is reported once and never fails the logger; once the
// file can be written again, the log goes on (the failed stream is not kept).
TEST(LogFileChannel, ALogThatCannotBeWrittenIsReportedOnceAndResumesOnceItCanBe)
{
    TempFolder folder;
    // /dev/full takes the open and fails every write; a folder that is not there fails the open.
    for (const std::string& path : {std::string("/dev/full"), folder.file("later/zrserver.log")})
    {
        std::mutex mutex;
        std::vector<std::string> reports;  // guarded by mutex: the flusher reports too
        const auto reportCount = [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return reports.size();
        };
        Poco::AutoPtr<LogFileChannel> channel =
            new LogFileChannel(LogFileChannel::makeFile(path), [&](const std::string& text) {
                std::lock_guard<std::mutex> lock(mutex);
                reports.push_back(text);
            });
        EXPECT_NO_THROW(channel->log(message("at once", Poco::Message::PRIO_ERROR))) << path;
        for (int i = 0; i < 100; ++i)
            EXPECT_NO_THROW(channel->log(message("gathered " + std::to_string(i)))) << path;
        EXPECT_NO_THROW(channel->flush()) << path;
        EXPECT_NO_THROW(channel->log(message("again at once", Poco::Message::PRIO_FATAL))) << path;
        ASSERT_EQ(1u, reportCount()) << path;
        {
            std::lock_guard<std::mutex> lock(mutex);
            EXPECT_EQ(0u, reports[0].find("warning: the log file " + path + " cannot be written (")) << reports[0];
        }
        if (path == "/dev/full")
        {
            EXPECT_NO_THROW(channel->close());
            EXPECT_EQ(1u, reportCount());
            continue;
        }
        Poco::File(folder.file("later")).createDirectories();
        channel->log(message("now it can", Poco::Message::PRIO_ERROR));
        EXPECT_EQ(std::vector<std::string>{"now it can"}, logFileLines(path));
        channel->close();
        EXPECT_EQ(1u, reportCount());
    }
}
