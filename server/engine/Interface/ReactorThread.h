#pragma once

#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/SocketNotification.h>
#include <Poco/Net/SocketReactor.h>
#include <Poco/Thread.h>
#include <Poco/Timespan.h>

#include <mutex>

// A socket reactor and the thread that runs it: the event loop of one interface.
// Register the handlers on reactor(), then start(). stop() may come from any
// thread, the loop's own included; the object must outlive its thread, so whoever
// stops it on its own thread keeps it until another thread has joined it.
class ReactorThread
{
public:
    // `timeout` bounds each wait for events when nothing wakes the loop.
    explicit ReactorThread(const Poco::Timespan& timeout);
    // Joins the thread unless this is it.
    ~ReactorThread();

    ReactorThread(const ReactorThread&) = delete;
    ReactorThread& operator=(const ReactorThread&) = delete;

    Poco::Net::SocketReactor& reactor() { return _reactor; }

    void start();

    // Tells the loop to end and wakes it from its wait, without waiting for it:
    // several loops then end together. Any thread.
    void requestStop();

    // Ends the loop (every handler gets the shutdown notice on the way out) and
    // waits for it, unless called on the loop's own thread: it then ends after the
    // running handler, and join() must follow from another thread.
    void stop();

    // Waits for the thread to end and joins it, once for each start() however often
    // it is called and whether or not the loop has already returned; nothing on the
    // loop's own thread. Any thread.
    void join();

    bool isCurrentThread() const;

private:
    void onWake(Poco::Net::ReadableNotification* notification);

    Poco::Net::SocketReactor _reactor;
    // A datagram to itself ends the reactor's wait at once: the reactor of this
    // Poco version has no wake-up of its own while it polls sockets.
    Poco::Net::DatagramSocket _wakeSocket;
    Poco::Thread _thread;
    // Held across the join itself: a second joiner waits for the first, then finds
    // nothing left to join.
    std::mutex _joinMutex;
    bool _joinPending = false;  // started and not yet joined; guarded by _joinMutex
};
