#include "Libs/SimpleSocket.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <Poco/Exception.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/SocketImpl.h>
#include <Poco/Net/StreamSocket.h>

#include "Util/FileDescriptor.h"
#include "Util/WakeUpEvent.h"

namespace {

// Poco's own mapping of a system error to its exception kinds and texts.
struct SocketErrors : Poco::Net::SocketImpl
{
    using Poco::Net::SocketImpl::error;
};

[[noreturn]] void throwSocketError(int code, const std::string& argument)
{
    SocketErrors::error(code, argument);
    throw Poco::IOException(argument);  // not reached: error always throws
}

std::string socketErrorText(int code, const std::string& argument)
{
    try {
        throwSocketError(code, argument);
    } catch (const Poco::Exception& e) {
        return e.displayText();
    }
}

enum class Phase
{
    Idle,        // nothing started
    Resolving,   // the worker resolves the host name
    Connecting,  // the worker waits for the system's connect
    Connected,   // established; the worker reads
    Failed,      // the attempt failed
    Ended,       // the peer closed or a receive failed
    Closed       // close ran: final, nothing fires any more
};

bool attemptUnderWay(Phase phase)
{
    return phase == Phase::Resolving || phase == Phase::Connecting;
}

} // namespace

// What the worker shares with its SimpleSocket. The worker holds it by shared
// pointer, so a worker left resolving after close touches nothing of the object.
struct SimpleSocket::Link
{
    explicit Link(SimpleSocket* owner) : owner(owner)
    {
        if (!wakeUp.isOpen()) throwSocketError(wakeUp.error(), "eventfd");
        if (!resumed.isOpen()) throwSocketError(resumed.error(), "eventfd");
    }

    // The hold of one dataEvent: reading waits until its last copy goes. Its release
    // takes no lock, since a subscriber may let go of it under locks of its own (the
    // agent's, whose fire this worker waits for under mutex).
    static ReadHold newHold(const std::shared_ptr<Link>& link)
    {
        link->held = true;
        return ReadHold(nullptr, [link](void*) {
            link->held = false;
            link->resumed.wake();
        });
    }

    // Whether the worker is to end: close or abort ran; mutex held.
    bool over() const { return phase == Phase::Closed || aborted; }

    // Fires `event` of the owner unless the connection is closed; mutex held.
    template <class Args>
    void fire(Poco::BasicEvent<Args, Poco::FastMutex> SimpleSocket::*event, Args& args)
    {
        if (phase == Phase::Closed || !owner) return;
        try {
            (owner->*event).notify(nullptr, args);
        } catch (...) {
            // A subscriber's failure is its own; the connection goes on.
        }
    }

    std::mutex mutex;
    std::condition_variable settled;  // an attempt under way ended
    SimpleSocket* owner;              // guarded by mutex; null once closed
    Phase phase = Phase::Idle;        // guarded by mutex
    bool aborted = false;             // guarded by mutex; abort ran
    // Made by the worker under mutex; closed only by close, after the worker is joined.
    Poco::Net::StreamSocket socket;
    WakeUpEvent wakeUp;  // woken once close wants the worker to end; never drained
    std::atomic<bool> held{false};  // a hold of the last dataEvent is still kept
    WakeUpEvent resumed;            // woken as that hold goes; drained by the worker
};

SimpleSocket::SimpleSocket() : _link(std::make_shared<Link>(this))
{
}

SimpleSocket::~SimpleSocket()
{
    close();
}

void SimpleSocket::connect(const std::string& host, int port)
{
    std::lock_guard<std::mutex> lock(_link->mutex);
    if (_link->phase != Phase::Idle || _link->aborted) return;
    _link->phase = Phase::Resolving;
    try {
        _worker = std::thread(&SimpleSocket::work, _link, host, port);
    } catch (...) {
        // No worker: nothing must wait for an attempt that never started.
        _link->phase = Phase::Failed;
        throw;
    }
}

void SimpleSocket::work(std::shared_ptr<Link> link, std::string host, int port)
{
    ::pthread_setname_np(::pthread_self(), "SimpleSocket");
    try {
        // Name resolution cannot be interrupted: close leaves a worker here behind.
        Poco::Net::SocketAddress address;
        std::string failure;
        try {
            address = Poco::Net::SocketAddress(host, static_cast<Poco::UInt16>(port));
        } catch (const Poco::Exception& e) {
            failure = e.displayText();
        }
        int fd = -1;
        {
            std::lock_guard<std::mutex> lock(link->mutex);
            if (link->phase == Phase::Closed) return;
            if (link->aborted) {
                link->phase = Phase::Failed;
                link->settled.notify_all();
                return;
            }
            if (failure.empty()) {
                try {
                    link->socket.connectNB(address);
                    fd = link->socket.impl()->sockfd();
                    setCloseOnExec(fd);
                    link->phase = Phase::Connecting;
                } catch (const Poco::Exception& e) {
                    failure = e.displayText();
                }
            }
            if (!failure.empty()) {
                link->phase = Phase::Failed;
                link->settled.notify_all();
                ErrorArgs args{failure};
                link->fire(&SimpleSocket::errorEvent, args);
                return;
            }
        }

        // The connect is waited for beside the wake-up, so close never waits for a
        // host that does not answer.
        pollfd waits[2] = {{fd, POLLOUT, 0}, {link->wakeUp.descriptor(), POLLIN, 0}};
        while (::poll(waits, 2, -1) < 0)
            if (errno != EINTR) break;
        if (waits[1].revents) return;
        int error = link->socket.impl()->socketError();
        if (error == 0 && !(waits[0].revents & POLLOUT)) error = ENOTCONN;
        {
            std::lock_guard<std::mutex> lock(link->mutex);
            if (link->over()) return;
            if (error != 0) {
                link->phase = Phase::Failed;
                link->settled.notify_all();
                ErrorArgs args{socketErrorText(error, address.toString())};
                link->fire(&SimpleSocket::errorEvent, args);
                return;
            }
            link->socket.setBlocking(true);
            link->phase = Phase::Connected;
            link->settled.notify_all();
            ConnectedArgs args;
            link->fire(&SimpleSocket::connectedEvent, args);
        }

        char buffer[kReadSize];
        for (;;) {
            // A read goes first, and the worker waits only when it would block: with
            // 1 KiB chunks a download makes thousands of events, each worth one read
            // and one wait for its hold, not one more poll besides.
            ssize_t count = -1;
            error = 0;
            const bool held = link->held;  // read once: it clears on any thread
            if (!held) {
                count = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (count < 0) error = errno;
            }
            if (held || (count < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR))) {
                error = 0;  // would block: no fault
                // While a hold is kept the socket is not polled: the peer's data waits in
                // the system's buffers, and then in the peer's, as TCP's window closes.
                pollfd reads[3] = {{held ? -1 : fd, POLLIN, 0},
                                   {link->wakeUp.descriptor(), POLLIN, 0},
                                   {link->resumed.descriptor(), POLLIN, 0}};
                if (::poll(reads, 3, -1) < 0 && errno != EINTR) {
                    error = errno;
                } else {
                    if (reads[1].revents) return;
                    if (reads[2].revents) link->resumed.drain();
                    continue;
                }
            }
            std::lock_guard<std::mutex> lock(link->mutex);
            if (link->over()) return;
            if (count > 0) {
                // A subscriber that keeps no copy of the hold lets the next read go at once.
                DataArgs args{std::string(buffer, static_cast<std::size_t>(count)), false,
                              Link::newHold(link)};
                link->fire(&SimpleSocket::dataEvent, args);
                if (!args.end) continue;
            }
            if (count < 0) {
                ErrorArgs args{socketErrorText(error, std::string())};
                link->fire(&SimpleSocket::errorEvent, args);
            }
            ::shutdown(fd, SHUT_RDWR);
            link->phase = Phase::Ended;
            ClosedArgs args;
            link->fire(&SimpleSocket::closedEvent, args);
            return;
        }
    } catch (...) {
        // The thread body's barrier: nothing escapes a worker.
    }
}

void SimpleSocket::send(const std::string& data)
{
    int fd = -1;
    {
        std::unique_lock<std::mutex> lock(_link->mutex);
        _link->settled.wait(lock, [this] { return !attemptUnderWay(_link->phase); });
        if (_link->socket.impl()->initialized()) fd = _link->socket.impl()->sockfd();
    }
    if (fd < 0) throwSocketError(ENOTCONN, std::string());
    // Only close (on this same thread) closes the descriptor, so it stays ours here.
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t count = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (count < 0) {
            if (errno == EINTR) continue;
            throwSocketError(errno, std::string());
        }
        sent += static_cast<std::size_t>(count);
    }
}

bool SimpleSocket::isConnected() const
{
    std::unique_lock<std::mutex> lock(_link->mutex);
    _link->settled.wait(lock, [this] { return !attemptUnderWay(_link->phase); });
    return _link->phase == Phase::Connected;
}

void SimpleSocket::close()
{
    bool resolving = false;
    {
        std::lock_guard<std::mutex> lock(_link->mutex);
        if (_link->phase == Phase::Closed) return;
        resolving = _link->phase == Phase::Resolving;
        if (_link->phase == Phase::Connected) {
            ::shutdown(_link->socket.impl()->sockfd(), SHUT_RDWR);
            ClosedArgs args;
            _link->fire(&SimpleSocket::closedEvent, args);
        }
        _link->phase = Phase::Closed;
        _link->owner = nullptr;
        _link->settled.notify_all();
        _link->wakeUp.wake();
    }
    if (_worker.joinable()) {
        if (resolving)
            _worker.detach();
        else
            _worker.join();
    }
    // The worker is gone or never makes a socket now: the descriptor is free to close.
    std::lock_guard<std::mutex> lock(_link->mutex);
    try {
        _link->socket.close();
    } catch (...) {
        // Closing a descriptor cannot fail in a way the caller could act on.
    }
}

void SimpleSocket::abort()
{
    std::lock_guard<std::mutex> lock(_link->mutex);
    if (_link->over()) return;
    _link->aborted = true;
    _link->owner = nullptr;
    // The descriptor stays open until close: only its connection ends here, so no number
    // that the owner's thread may still be using is freed under it.
    if (_link->socket.impl()->initialized()) ::shutdown(_link->socket.impl()->sockfd(), SHUT_RDWR);
    // A worker still resolving sees the mark and fails the attempt itself.
    if (_link->phase == Phase::Connecting || _link->phase == Phase::Connected) _link->phase = Phase::Ended;
    _link->settled.notify_all();
    _link->wakeUp.wake();
}
