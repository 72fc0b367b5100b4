#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/FileChannel.h>
#include <Poco/Formatter.h>
#include <Poco/Message.h>

#include "App/BufferChannel.h"
#include "App/LogFanOut.h"
#include "App/LogFileChannel.h"
#include "App/LogLineFormatter.h"
#include "App/LogText.h"
#include "Fakes/CapturingChannel.h"
#include "LogFileLines.h"
#include "TempFolder.h"

namespace
{

const int kThreads = 4;
const int kLinesEach = 250;  // all of them fit in the in-memory buffer

// Formats "<source>| <text>" and counts its calls.
class CountingFormatter : public Poco::Formatter
{
public:
    void format(const Poco::Message& message, std::string& text) override
    {
        ++calls;
        text = message.getSource() + "| " + message.getText();
    }

    std::atomic<int> calls{0};
};

class ThrowingChannel : public Poco::Channel
{
public:
    void log(const Poco::Message&) override { throw Poco::WriteFileException("disk full"); }
};

std::string lineText(int thread, int line)
{
    // Long enough that the lines of all threads exceed one batch of the log file.
    return "thread " + std::to_string(thread) + " line " + std::to_string(line) + " " + std::string(80, 'x');
}

// Logs kLinesEach lines from each of kThreads threads at once, all through `channel`.
void logFromThreads(Poco::Channel& channel)
{
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back([&channel, &ready, t] {
            ++ready;
            while (ready < kThreads)
                std::this_thread::yield();
            for (int i = 0; i < kLinesEach; ++i)
                channel.log(Poco::Message("T" + std::to_string(t), lineText(t, i), Poco::Message::PRIO_INFORMATION));
        });
    }
    for (std::thread& thread : threads)
        thread.join();
}

// The texts of `lines` per logging thread, in the order they came; fails on any
// line that is no line of logFromThreads.
std::map<int, std::vector<std::string>> byThread(const std::vector<std::string>& lines, const std::string& prefix)
{
    std::map<int, std::vector<std::string>> result;
    for (const std::string& line : lines)
    {
        const std::size_t at = line.find(prefix);
        EXPECT_NE(std::string::npos, at) << line;
        if (at == std::string::npos)
            continue;
        result[std::stoi(line.substr(at + prefix.size()))].push_back(line);
    }
    return result;
}

// What every thread should have reached a sink with: its lines in order, as `expected` makes them.
template <typename Make>
std::map<int, std::vector<std::string>> expectedByThread(Make expected)
{
    std::map<int, std::vector<std::string>> result;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kLinesEach; ++i)
            result[t].push_back(expected(t, i));
    return result;
}

// The real log file and in-memory buffer behind a fan-out with the server's formatter.
struct RealOutputs
{
    RealOutputs()
    {
        Poco::AutoPtr<Poco::FileChannel> file = new Poco::FileChannel;
        file->setProperty("path", folder.file("server.log"));
        logFile = new LogFileChannel(file);
        Poco::AutoPtr<LogLineFormatter> formatter = new LogLineFormatter;
        formatter->setProperty("pattern", LogLineFormatter::kPattern);
        fanOut = new LogFanOut(formatter);
        fanOut->addFormattedChannel(logFile);
        fanOut->addFormattedChannel(buffer);
    }

    TempFolder folder;
    Poco::AutoPtr<LogFileChannel> logFile;
    Poco::AutoPtr<BufferChannel> buffer = new BufferChannel;
    Poco::AutoPtr<LogFanOut> fanOut;
};

} // namespace

TEST(LogFanOut, FormatsOnceAndHandsEachLineToEveryOutputInOrderFromSeveralThreads)
{
    Poco::AutoPtr<CountingFormatter> formatter = new CountingFormatter;
    Poco::AutoPtr<LogFanOut> fanOut = new LogFanOut(formatter);
    Poco::AutoPtr<CapturingChannel> first = new CapturingChannel;
    Poco::AutoPtr<CapturingChannel> second = new CapturingChannel;
    Poco::AutoPtr<CapturingChannel> raw = new CapturingChannel;
    fanOut->addFormattedChannel(first);
    fanOut->addFormattedChannel(second);
    fanOut->addChannel(raw);
    EXPECT_EQ(3, fanOut->count());

    logFromThreads(*fanOut);

    EXPECT_EQ(kThreads * kLinesEach, formatter->calls.load());
    const auto formatted = expectedByThread([](int t, int i) { return "T" + std::to_string(t) + "| " + lineText(t, i); });
    EXPECT_EQ(formatted, byThread(first->texts(), "thread "));
    EXPECT_EQ(formatted, byThread(second->texts(), "thread "));
    EXPECT_EQ(expectedByThread(lineText), byThread(raw->texts(), "thread "));
    // The formatted line keeps everything else of the message.
    const Poco::Message sample = first->messages().front();
    EXPECT_EQ(Poco::Message::PRIO_INFORMATION, sample.getPriority());
    EXPECT_EQ(sample.getSource() + "| ", sample.getText().substr(0, sample.getSource().size() + 2));
}

TEST(LogFanOut, FileAndBufferGetTheSameLinesAndNoneIsLostAtClose)
{
    RealOutputs outputs;

    // The last lines come right before the stop, while the file still gathers them.
    logFromThreads(*outputs.fanOut);
    outputs.logFile->close();

    std::vector<std::string> buffered;
    for (const Poco::Message& message : outputs.buffer->getMessages())
        buffered.push_back(message.getText());
    const std::vector<std::string> written = logFileLines(outputs.folder.file("server.log"));
    ASSERT_EQ(static_cast<std::size_t>(kThreads * kLinesEach), written.size());
    const auto inFile = byThread(written, "thread ");
    EXPECT_EQ(inFile, byThread(buffered, "thread "));
    // Byte for byte the formatter's line of each message, in each thread's order.
    for (int t = 0; t < kThreads; ++t)
    {
        ASSERT_EQ(static_cast<std::size_t>(kLinesEach), inFile.at(t).size());
        for (int i = 0; i < kLinesEach; ++i)
        {
            const std::string& line = inFile.at(t)[static_cast<std::size_t>(i)];
            EXPECT_EQ(" (I) T" + std::to_string(t) + ": " + lineText(t, i), line.substr(19)) << line;
        }
    }
}

TEST(LogFanOut, FailingOutputKeepsNoOtherFromTheLineAndRemovedOutputsGetNoMore)
{
    Poco::AutoPtr<LogFanOut> fanOut = new LogFanOut;
    Poco::AutoPtr<ThrowingChannel> failing = new ThrowingChannel;
    Poco::AutoPtr<CapturingChannel> formatted = new CapturingChannel;
    Poco::AutoPtr<CapturingChannel> raw = new CapturingChannel;
    fanOut->addFormattedChannel(failing);
    fanOut->addFormattedChannel(formatted);
    fanOut->addChannel(raw);
    fanOut->addChannel(nullptr);

    // Without a formatter the formatted outputs get the message as logged.
    EXPECT_THROW(fanOut->log(Poco::Message("S", "one", Poco::Message::PRIO_WARNING)), Poco::WriteFileException);
    EXPECT_EQ(std::vector<std::string>{"one"}, formatted->texts());
    EXPECT_EQ(std::vector<std::string>{"one"}, raw->texts());

    fanOut->removeChannel(failing.get());
    fanOut->removeChannel(raw.get());
    fanOut->removeChannel(raw.get());
    EXPECT_EQ(1, fanOut->count());
    fanOut->log(Poco::Message("S", "two", Poco::Message::PRIO_WARNING));
    EXPECT_EQ((std::vector<std::string>{"one", "two"}), formatted->texts());
    EXPECT_EQ(std::vector<std::string>{"one"}, raw->texts());
}

TEST(LogFanOut, CutsALongTextBeforeTheFileTheBufferAndTheRawOutputsSeeIt)
{
    RealOutputs outputs;
    Poco::AutoPtr<CapturingChannel> raw = new CapturingChannel;
    outputs.fanOut->addChannel(raw);

    const std::string kept(kMaxLogText - 40, 'x');
    const std::string mark = " [... " + std::to_string((16 << 20) - kept.size()) + " bytes cut]";
    outputs.fanOut->log(Poco::Message("Huge", std::string(16 << 20, 'x'), Poco::Message::PRIO_ERROR));
    outputs.fanOut->log(Poco::Message("Huge", std::string(kMaxLogText, 'y'), Poco::Message::PRIO_ERROR));
    outputs.logFile->close();

    const std::vector<std::string> written = logFileLines(outputs.folder.file("server.log"));
    ASSERT_EQ(2u, written.size());
    EXPECT_TRUE(written[0].substr(19) == " (E) Huge: " + kept + mark) << written[0].size() << " bytes";
    EXPECT_TRUE(written[1].substr(19) == " (E) Huge: " + std::string(kMaxLogText, 'y')) << written[1].size() << " bytes";
    const std::vector<Poco::Message> buffered = outputs.buffer->getMessages();
    ASSERT_EQ(2u, buffered.size());
    EXPECT_TRUE(buffered[0].getText() == written[0]);
    const std::vector<std::string> rawTexts = raw->texts();
    ASSERT_EQ(2u, rawTexts.size());
    EXPECT_TRUE(rawTexts[0] == kept + mark);
    EXPECT_EQ(kMaxLogText, rawTexts[1].size());
}
