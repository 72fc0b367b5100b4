#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/FileChannel.h>
#include <Poco/Message.h>


// The log file: hands the formatted lines to a Poco::FileChannel, several at a time
// when they come in a burst. The file channel makes two system calls for every message
// it writes (the write, and a seek for the file size that its rotation check asks for,
// whatever its "flush" property says), which on a busy request path costs more than
// the request.
//
// A line is written at once when nothing was written for kQuietPeriod, and so is a
// line of error priority or above, together with every line gathered before it. Other
// lines are gathered and written by the flusher thread kQuietPeriod after the last
// write, or as soon as half of kRingLines are gathered. A logging thread waits for the
// file only for those lines, or while kRingLines are gathered (the flusher is behind).
// Gathering takes no lock: each line takes the next place of a ring (one atomic
// addition) and fills it. A process that dies
// unexpectedly therefore loses at most the lines of its last kQuietPeriod, never an
// error line; close (a normal stop) writes everything and then writes each later line
// at once, so a stop loses nothing.
//
// Every thread may log; close, flush and open may be called from any thread but the
// flusher. The lines reach the file in the order they took their places (the lines of
// one thread in the order it logged them).
//
// A log that cannot be written (a full or read-only folder, a log on /dev/full) never
// ends the process: the lines of a failed write are dropped, the failure is reported
// once (on standard error unless told otherwise) and the file channel is closed, so
// the next write opens the file anew and the log goes on once it can be written. Lock order: _writeMutex (one taker of the
// ring at a time), then _mutex (the flusher's state) or _placeMutex (a leaf: the
// sleep of a logger that found the ring full). A logger never waits for
// _writeMutex while it holds a position it has not filled (a taker may wait for it).
class LogFileChannel : public Poco::Channel
{
public:
    static constexpr std::chrono::milliseconds kQuietPeriod{100};
    static constexpr std::size_t kRingLines = 4096;

    // Takes the text that says the log cannot be written. Called on the thread whose
    // write failed, with the channel's write lock held: it must not log.
    using FailureReport = std::function<void(const std::string& text)>;

    // Reports a failure of the log on standard error.
    explicit LogFileChannel(Poco::AutoPtr<Poco::FileChannel> file);
    LogFileChannel(Poco::AutoPtr<Poco::FileChannel> file, FailureReport report);

    // The server's log file at path: rotated daily at local time, ten old files kept.
    // The running server's channel and a failed start's single line both use it.
    static Poco::AutoPtr<Poco::FileChannel> makeFile(const std::string& path);

    // Gathers lines again after a close.
    void open() override;

    // Writes what is gathered, ends the flusher and writes every later line at once.
    // Closes the file channel (it opens again at the next line).
    void close() override;

    // Writes the line now or soon (see the class comment). Never throws for the
    // file: the lines of a failed write are dropped and the failure is reported, once
    // until a write succeeds again.
    void log(const Poco::Message& message) override;

    // Writes what is gathered now; never throws for the file, as log.
    void flush();

    // Lines gathered and not yet written (tests).
    std::size_t pendingLines() const;

protected:
    ~LogFileChannel() override;

private:
    using Clock = std::chrono::steady_clock;

    // One place of the ring: the line of one position until it is taken. Its state
    // says which: 2 * (position + 1) - 1 while it holds the line of `position`,
    // 2 * (position + 1) once that line is taken (0: free for position 0). The logger
    // that got the position writes the text and then the state; the taker reads the
    // text after the state.
    struct alignas(64) Place
    {
        static constexpr std::size_t kInline = 180;

        std::atomic<std::uint64_t> state{0};
        std::uint32_t length = 0;  // of an inline text
        bool inlined = true;
        char text[kInline];
        std::string longText;  // a text longer than kInline
    };

    // Waits until `place` is in the state `free` (the ring was full); the caller
    // holds the position of that place and no lock of this channel.
    void waitForPlace(const Place& place, std::uint64_t free);
    // Wakes the loggers asleep in waitForPlace, if any; after places were freed.
    void wakePlaceWaiters();

    void run();
    // Takes every line gathered so far, in order, and hands them to the file channel
    // as one message. Takes _writeMutex; the caller holds no lock of this channel and
    // no unfilled place.
    void writeGathered();
    // The write of a batch failed: reports it unless it is reported already, and
    // closes the file channel. _writeMutex held.
    void writeFailedLocked();
    // Starts or wakes the flusher; false when the channel is closed (no flusher).
    bool wakeFlusher();

    Poco::AutoPtr<Poco::FileChannel> _file;
    FailureReport _report;

    std::unique_ptr<Place[]> _ring;
    std::atomic<std::uint64_t> _next{0};  // the next position to hand out
    std::atomic<std::uint64_t> _taken{0};  // every position before it is taken
    std::atomic<long long> _lastWrite{0};  // Clock ticks of the last take
    std::atomic<bool> _direct{false};  // after close: every line at once

    std::mutex _writeMutex;
    // guarded by _writeMutex
    std::string _writing;  // the lines being written
    Poco::Message _batch;  // carries them to the file channel
    bool _failing = false;  // the last write failed, and was reported

    // Loggers asleep for a place of the full ring: counted, woken by the takers.
    static constexpr int kYieldRounds = 16;
    std::atomic<int> _placeWaiters{0};
    std::mutex _placeMutex;
    std::condition_variable _placeFreed;

    std::mutex _mutex;
    // guarded by _mutex
    bool _stopping = false;
    std::thread _flusher;
    std::condition_variable _wake;
};
