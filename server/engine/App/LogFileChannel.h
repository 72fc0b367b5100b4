#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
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
// write, or as soon as kBatchBytes are gathered. A logging thread waits for the file
// only for those lines, or when kMaxPendingBytes are gathered (the flusher is behind).
// A process that dies unexpectedly therefore loses at most the lines of its last
// kQuietPeriod, never an error line; close (a normal stop) writes everything and then
// writes each later line at once, so a stop loses nothing.
//
// Every thread may log; close, flush and open may be called from any thread but the
// flusher. The lines reach the file in the order they were logged. Lock order:
// _writeMutex (one write to the file at a time, in gathering order), then _mutex (the
// gathered lines; never held while writing).
class LogFileChannel : public Poco::Channel
{
public:
    static constexpr std::chrono::milliseconds kQuietPeriod{100};
    static constexpr std::size_t kBatchBytes = 64 * 1024;
    static constexpr std::size_t kMaxPendingBytes = 1024 * 1024;

    explicit LogFileChannel(Poco::AutoPtr<Poco::FileChannel> file);

    // Gathers lines again after a close.
    void open() override;

    // Writes what is gathered, ends the flusher and writes every later line at once.
    // Closes the file channel (it opens again at the next line).
    void close() override;

    // Writes the line now or soon (see the class comment). Throws what the file
    // channel throws when a write made on this thread fails; the lines of a failed
    // write are dropped.
    void log(const Poco::Message& message) override;

    // Writes what is gathered now.
    void flush();

    // Lines gathered and not yet written (tests).
    std::size_t pendingBytes() const;

protected:
    ~LogFileChannel() override;

private:
    using Clock = std::chrono::steady_clock;

    void run();
    // Takes what is gathered and hands it to the file channel as one message. Takes
    // _writeMutex, then _mutex for the taking only; neither may be held by the caller.
    void writeGathered();

    Poco::AutoPtr<Poco::FileChannel> _file;

    std::mutex _writeMutex;
    // guarded by _writeMutex
    std::string _writing;  // the lines being written
    Poco::Message _batch;  // carries them to the file channel

    mutable std::mutex _mutex;
    // guarded by _mutex
    std::string _pending;  // gathered lines, joined by line feeds
    std::size_t _pendingLines = 0;  // an empty line leaves _pending empty
    Clock::time_point _lastWrite;
    bool _direct = false;  // after close: every line at once
    bool _stopping = false;
    std::thread _flusher;
    std::condition_variable _wake;
};
