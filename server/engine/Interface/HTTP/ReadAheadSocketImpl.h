#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <Poco/Net/StreamSocketImpl.h>

#include "Interface/HTTP/BodyPace.h"
#include "Interface/HTTP/ChunkRelay.h"
#include "Util/WakeUpEvent.h"

// A stream socket whose first bytes were read ahead: HTTPGate reads a request's head
// (and a small body) before any worker sees the connection, and the HTTP session then
// reads those bytes here before anything more from the socket. Bytes an HTTP session read but did not
// use go back in front (pushFront) when a kept-alive connection returns to the gate. A
// chunked body too large for the gate comes next through its relay (relayChunks), which
// reads the socket here like any other body read.
// While a body is read (pace active) every read from the socket, the relay's included,
// waits until the pace's deadline in place of the receive time-out (which holds for
// heads and replies): a read that would wait past it fails with BodyTooSlowException.
// A body read at a worker may be told to give way (giveWay, from the gate): its read
// then fails with BodyGaveWayException at once, so that the handler answers 503 on a
// socket still whole and the gate lingers before it closes it.
//
// One thread at a time: the gate while it reads a head, then the worker serving the
// request; the hand-over between them goes through a locked queue. lastActive,
// paceDeadline and giveWay are for any thread.
class ReadAheadSocketImpl : public Poco::Net::StreamSocketImpl
{
public:
    // Takes ownership of the connected socket `fd`.
    explicit ReadAheadSocketImpl(poco_socket_t fd);

    // The bytes read ahead and not handed out yet; the gate appends to them.
    std::string& ahead() { return _ahead; }
    // Puts `size` bytes before those still read ahead.
    void pushFront(const char* data, std::size_t size);
    // After the bytes read ahead, hands out the body through `relay`, which reads the
    // socket, then what the relay read past the body and the socket's bytes again.
    void relayChunks(std::unique_ptr<ChunkRelay> relay);
    // Whether a relayed body is not handed out whole yet.
    bool relaying() const { return _relay != nullptr; }

    // The pace of the body being read; the gate begins and ends it.
    BodyPace& pace() { return _pace; }
    const BodyPace& pace() const { return _pace; }
    // When bytes last came from the socket, or the connection last began to wait for its
    // next request (noteActive); any thread.
    std::chrono::steady_clock::time_point lastActive() const;
    void noteActive(std::chrono::steady_clock::time_point now);
    // By when the body being read must be whole (its pace's deadline) as of the latest
    // read or notePace; the earlier, the further behind its pace. Any thread.
    std::chrono::steady_clock::time_point paceDeadline() const;
    // Publishes the pace's deadline after the gate began or moved the pace.
    void notePace();

    // Lets giveWay reach a worker waiting in a read of the body: makes the wake-up it
    // waits on beside the socket. The gate's thread, before the hand-over; false when no
    // descriptor was left (giveWay then shuts the socket down instead).
    bool makeYieldable();
    // The body gives way: its next read, or the one under way, fails with
    // BodyGaveWayException. Any thread; called by the gate under its mutex.
    void giveWay();
    // The request is over and the connection back at the gate: the wake-up goes (its
    // descriptor is not kept for a connection that waits) and so does any word to give
    // way. The gate's thread.
    void endYieldable();

    using Poco::Net::StreamSocketImpl::receiveBytes;
    // The bytes read ahead first (without a look at the socket), then those of a relayed
    // body (ChunkedBodyException when it fails, BodyTooSlowException when it falls behind
    // its pace), then the socket's.
    int receiveBytes(void* buffer, int length, int flags = 0) override;
    int available() override;
    // The limit of one read from the socket while no body's pace runs.
    void setReceiveTimeout(const Poco::Timespan& timeout) override;

protected:
    ~ReadAheadSocketImpl() override;

private:
    // One read from the socket under the pace (BodyTooSlowException), noting the activity.
    int receiveFromSocket(void* buffer, int length, int flags);

    std::string _ahead;
    std::unique_ptr<ChunkRelay> _relay;
    BodyPace _pace;
    Poco::Timespan _readTimeout;  // as set; 0 for none
    Poco::Timespan _applied;      // as on the socket now
    std::atomic<std::chrono::steady_clock::rep> _lastActive{0};
    std::atomic<std::chrono::steady_clock::rep> _paceDeadline{0};
    std::atomic<bool> _gaveWay{false};
    std::unique_ptr<WakeUpEvent> _yield;  // set before the hand-over; woken by giveWay
};
