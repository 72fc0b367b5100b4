#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include <Poco/BasicEvent.h>
#include <Poco/Mutex.h>

// One outgoing TCP connection that reports through events. One worker thread per
// connection resolves the host, connects, and then reads: the outcome of the attempt,
// what each read got, a failed receive and the end of the connection come out of the
// four public events, fired with a null sender on the worker thread (closedEvent also
// on the owner's thread, from close). A subscriber that keeps the hold of a dataEvent
// stops the reading until it lets go, so a peer that sends faster than the data is
// taken is held back by TCP's flow control, not by memory. Made on the heap, held by
// its owner through a Poco::SharedPtr; serves one connection attempt.
//
// Threads: the owner's thread (the event loop) calls every operation but abort, which
// any thread may call; the worker only fires events. Every event fires under the connection's mutex and only while
// the connection is not closed, so once close has returned no event fires any more;
// subscribers must not call this object back (the mutex is not recursive) and may
// take their own locks (the connection's mutex comes first).
class SimpleSocket
{
public:
    // Kept by a subscriber that hands the bytes on: the worker reads nothing more
    // until every copy is gone. Released on any thread, without a lock.
    using ReadHold = std::shared_ptr<void>;
    struct DataArgs
    {
        std::string data;  // the bytes of one receive, zero bytes included
        bool end = false;  // set by a subscriber that takes no more: the connection ends as at the peer's close
        ReadHold hold;     // copied by a subscriber that wants the next read to wait for it
    };
    struct ErrorArgs
    {
        std::string message;
    };
    struct ConnectedArgs
    {
    };
    struct ClosedArgs
    {
    };

    // The most one read takes, and so one dataEvent carries: scripts get their data in
    // chunks of at most 1 KiB, as the socket module promises them.
    static constexpr std::size_t kReadSize = 1024;

    Poco::BasicEvent<DataArgs, Poco::FastMutex> dataEvent;
    Poco::BasicEvent<ClosedArgs, Poco::FastMutex> closedEvent;
    Poco::BasicEvent<ErrorArgs, Poco::FastMutex> errorEvent;
    Poco::BasicEvent<ConnectedArgs, Poco::FastMutex> connectedEvent;

    SimpleSocket();
    // close, with every error ignored.
    ~SimpleSocket();
    SimpleSocket(const SimpleSocket&) = delete;
    SimpleSocket& operator=(const SimpleSocket&) = delete;

    // Starts the attempt on the worker thread and returns at once; `port` counts modulo
    // 65536. Success fires connectedEvent, failure (name resolution, refusal, the
    // system's time-out) errorEvent with the library's display text. Only the first
    // call does anything.
    void connect(const std::string& host, int port);

    // Sends all of `data`, looping over partial writes. Waits for an attempt under way
    // to end first. Throws the socket library's exception (not connected, broken pipe).
    void send(const std::string& data);

    // Whether the connection is established and has not ended; waits for an attempt
    // under way to end first.
    bool isConnected() const;

    // Ends the connection: an established one is shut down and closedEvent fires before
    // this returns; an attempt under way is abandoned at once and reports nothing. The
    // worker is joined, unless it is still resolving the host name (which the system
    // cannot interrupt): then it is left to end on its own, holding only what it shares
    // with this object, and it fires nothing. A second close does nothing. Never throws.
    void close();

    // Ends the connection from any thread, while the owner's thread may be inside another
    // operation: an established one is shut down (the peer sees its end), an attempt
    // under way ends, a later connect starts nothing, a send waiting for the attempt or
    // blocked on a full window fails, and no event fires any more (not even closedEvent).
    // Joins nothing: the worker ends on its own, and the owner's close still joins it and
    // frees the descriptor. Never throws.
    void abort();

private:
    struct Link;
    static void work(std::shared_ptr<Link> link, std::string host, int port);

    std::shared_ptr<Link> _link;
    std::thread _worker;  // owner's thread only
};
