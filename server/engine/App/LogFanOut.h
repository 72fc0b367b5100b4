#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Formatter.h>
#include <Poco/Message.h>

// The root log channel: hands every message to each of its outputs. Outputs added
// with addFormattedChannel get the line formatted once by the fan-out's formatter
// (the same text for all of them); outputs added with addChannel get the message as
// it was logged, as a Poco::SplitterChannel would hand it on.
//
// Unlike a splitter, no lock is held across the outputs: every thread formats its
// own line and enters each output on its own, so loggers on several threads never
// wait for each other's formatting, and each output keeps its own short lock. The
// lines of one thread reach every output in the order they were logged.
//
// A message whose text is longer than kMaxLogText (App/LogText.h) is cut to it, with a
// mark saying how many bytes were left out, before any output sees it.
//
// Every thread may log; outputs may be added and removed from any thread. Logging
// reads the list of outputs without a lock: a line being handed out while an output
// is removed may still reach it, and a removed output stays alive (unused) as long
// as the fan-out does.
class LogFanOut : public Poco::Channel
{
public:
    // Without a formatter the formatted outputs get the message as logged.
    explicit LogFanOut(Poco::AutoPtr<Poco::Formatter> formatter = nullptr);

    // Adds an output that gets a message carrying the formatted line in place of the
    // text (with the source, priority, time, thread and process of the logged one;
    // not its parameters).
    void addFormattedChannel(Poco::AutoPtr<Poco::Channel> channel);

    // Adds an output that gets each message as logged.
    void addChannel(Poco::AutoPtr<Poco::Channel> channel);

    // Removes the output (of either kind); no effect when it is not there.
    void removeChannel(Poco::Channel* channel);

    // The number of outputs of both kinds.
    int count() const;

    // Hands the message, cut to kMaxLogText, to every output, the formatted ones
    // first, each in the order added. An output that throws does not keep the others
    // from the line; the first exception is thrown again once all have had it.
    void log(const Poco::Message& message) override;

    // Opens and closes every output.
    void open() override;
    void close() override;

protected:
    ~LogFanOut() override;

private:
    struct Outputs
    {
        std::vector<Poco::AutoPtr<Poco::Channel>> formatted;
        std::vector<Poco::AutoPtr<Poco::Channel>> raw;
    };

    // log for a message of at most kMaxLogText bytes of text.
    void deliverAll(const Poco::Message& message);

    // Publishes a changed copy of the list; _changeMutex held.
    void publishLocked(std::unique_ptr<Outputs> outputs);

    // Read by every line: kept off the cache line of the reference count, which
    // every logger's getChannel changes.
    alignas(64) Poco::AutoPtr<Poco::Formatter> _formatter;  // set once, at construction
    std::atomic<Outputs*> _outputs;  // the current list, never changed once published

    std::mutex _changeMutex;
    std::vector<std::unique_ptr<Outputs>> _lists;  // guarded by _changeMutex: every list published
};

// Copies the source, text, priority, time, thread, thread id, process id and source
// place of `from` into `to`, reusing `to`'s storage (its parameters stay as they were).
void copyLogMessage(const Poco::Message& from, Poco::Message& to);
