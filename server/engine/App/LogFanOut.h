#pragma once

#include <shared_mutex>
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
// Unlike a splitter, no lock is held across the outputs as a whole: every thread
// formats its own line and enters each output on its own, so loggers on several
// threads never wait for each other's formatting. Each output keeps its own short
// lock. The lines of one thread reach every output in the order they were logged.
//
// Every thread may log. Outputs may be added and removed from any thread but from
// inside an output's log; a removal returns once no thread is inside that output.
// Lock order: the fan-out's list lock (shared while logging), then an output's own.
class LogFanOut : public Poco::Channel
{
public:
    // Without a formatter the formatted outputs get the message as logged.
    explicit LogFanOut(Poco::AutoPtr<Poco::Formatter> formatter = nullptr);

    // Adds an output that gets each message's formatted line (its text replaced).
    void addFormattedChannel(Poco::AutoPtr<Poco::Channel> channel);

    // Adds an output that gets each message as logged.
    void addChannel(Poco::AutoPtr<Poco::Channel> channel);

    // Removes the output (of either kind); no effect when it is not there.
    void removeChannel(Poco::Channel* channel);

    // The number of outputs of both kinds.
    int count() const;

    // Hands the message to every output, the formatted ones first, each in the
    // order added. An output that throws does not keep the others from the line;
    // the first exception is thrown again once all have had it.
    void log(const Poco::Message& message) override;

    // Opens and closes every output.
    void open() override;
    void close() override;

protected:
    ~LogFanOut() override;

private:
    Poco::AutoPtr<Poco::Formatter> _formatter;  // set once, at construction

    mutable std::shared_mutex _mutex;
    // guarded by _mutex
    std::vector<Poco::AutoPtr<Poco::Channel>> _formatted;
    std::vector<Poco::AutoPtr<Poco::Channel>> _raw;
};
