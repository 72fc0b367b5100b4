#include "Interface/TCPClient.h"

#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <vector>

#include <Poco/AbstractObserver.h>
#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketReactor.h>
#include <Poco/Notification.h>

#include "Interface/PeerLog.h"
#include "Model/Framing.h"
#include "Model/PacketCodec.h"
#include "Util/ErrorText.h"

namespace {

// Bytes taken per readable notice: more than one frame of a busy client, and a
// large frame in a sixteenth of the wake-ups that 1024-byte reads would need.
constexpr int kReadSize = 16 * 1024;

// Receive and send buffers of an idle link are given back: a thousand idle
// phones must not each keep a buffer of their last burst.
constexpr std::size_t kIdleCapacity = 4096;

constexpr std::size_t kTypicalFrame = 256;

// A client's observer. Unlike Poco::Observer it holds no lock while the handler
// runs, so its removal never waits for one: the client removes and adds its
// observers with its send mutex held, and its handlers take that mutex (and,
// through the host, the connection manager's). With a lock per observer each
// removal would close a lock cycle. Only the reactor thread runs a client's
// handlers and removes its observers, so there is nothing to wait for.
template <typename Notification>
class ClientObserver : public Poco::AbstractObserver
{
public:
    using Callback = void (TCPClient::*)(Notification*);

    ClientObserver(TCPClient& client, Callback method) : _client(&client), _method(method) {}
    ClientObserver(const ClientObserver& other)
        : Poco::AbstractObserver(other), _client(other._client.load()), _method(other._method)
    {
    }
    ClientObserver& operator=(const ClientObserver&) = delete;

    void notify(Poco::Notification* notification) const override
    {
        TCPClient* client = _client.load();
        auto* typed = dynamic_cast<Notification*>(notification);
        if (client == nullptr || typed == nullptr)
            return;
        typed->duplicate();  // the handler releases it
        (client->*_method)(typed);
    }

    bool equals(const Poco::AbstractObserver& other) const override
    {
        const auto* same = dynamic_cast<const ClientObserver*>(&other);
        return same != nullptr && same->_client.load() == _client.load() && same->_method == _method;
    }

    bool accepts(Poco::Notification* notification, const char* name = nullptr) const override
    {
        return dynamic_cast<Notification*>(notification) != nullptr && (name == nullptr || notification->name() == name);
    }

    Poco::AbstractObserver* clone() const override { return new ClientObserver(*this); }

    // A dispatch already under way (the reactor copies its observers first) then
    // passes this observer by.
    void disable() override { _client.store(nullptr); }

private:
    std::atomic<TCPClient*> _client;
    const Callback _method;
};

} // namespace

TCPClient::TCPClient(const Poco::Net::StreamSocket& socket, Poco::Net::SocketReactor& reactor,
                     CryptoKeySource& keys, const Poco::UUID& id)
    : _logger(Poco::Logger::get("TCPClient"))
    , _socket(socket)
    , _reactor(&reactor)
    , _keys(keys)
    , _id(id)
{
    try {
        _peer = _socket.peerAddress();
        _socket.setBlocking(false);
    } catch (Poco::Exception&) {
        // A peer that is gone already shows up at the first read.
    }
}

TCPClient::~TCPClient() = default;

void TCPClient::attach()
{
    Poco::FastMutex::ScopedLock lock(_sendMutex);
    if (_closed || _attached.load())
        return;
    _reactor->addEventHandler(_socket, ClientObserver<Poco::Net::ReadableNotification>(*this, &TCPClient::onReadable));
    // Errors keep the socket in the poll set while the client reads nothing (held,
    // with nothing to write): see narrowPollLocked.
    _reactor->addEventHandler(_socket, ClientObserver<Poco::Net::ErrorNotification>(*this, &TCPClient::onError));
    _reactor->addEventHandler(_socket, ClientObserver<Poco::Net::ShutdownNotification>(*this, &TCPClient::onShutdown));
    _attached = true;
}

void TCPClient::detach()
{
    {
        Poco::FastMutex::ScopedLock lock(_sendMutex);
        if (!_attached.exchange(false))
            return;
        // Removed on the reactor thread, which runs the handlers: a handler of
        // this client still in the reactor's current dispatch then passes by.
        _reactor->removeEventHandler(_socket, ClientObserver<Poco::Net::ReadableNotification>(*this, &TCPClient::onReadable));
        _reactor->removeEventHandler(_socket, ClientObserver<Poco::Net::ShutdownNotification>(*this, &TCPClient::onShutdown));
        _reactor->removeEventHandler(_socket, ClientObserver<Poco::Net::ErrorNotification>(*this, &TCPClient::onError));
        dropWritableInterestLocked();
        // The socket is closed under the send mutex so that no other thread can
        // write to its descriptor number after the system has reused it.
        try {
            _socket.close();
        } catch (Poco::Exception&) {
        }
        _closed = true;
        ByteVector().swap(_outbox);
        _outOffset = 0;
    }
    ByteVector().swap(_receiveBuffer);
    if (_account && _kept != 0)
        _account->charge(0);
    _kept = 0;
    TCPClientStoppedEventArgs args;
    args.id = _id;
    stopped.notify(this, args);
}

void TCPClient::send(const PacketHolder& holder)
{
    // One frame buffer per thread, kept between sends: a reply costs no block of
    // its own. Nothing below calls send again on this thread.
    thread_local ByteVector frame;
    frame.clear();
    frame.reserve(kTypicalFrame);
    encodePacket(_keys, _id, holder, frame);
    framePacket(frame);
    sendFrame(frame);
    if (frame.capacity() > kIdleCapacity)
        ByteVector().swap(frame);
}

void TCPClient::sendFrame(const ByteVector& frame)
{
    Poco::FastMutex::ScopedLock lock(_sendMutex);
    if (_closed || _shut || _closing.load())
        return;
    const std::size_t waiting = _outbox.size() - _outOffset;
    if (waiting + frame.size() > kMaxQueuedBytes) {
        PeerLog::shared().write(_logger, Poco::Message::PRIO_WARNING,
                                Poco::format("tcp client %s: %z bytes waiting for a peer that does not read, closing",
                                             _peer.toString(), waiting + frame.size()));
        shutdownLocked();
        return;
    }
    _outbox.insert(_outbox.end(), frame.begin(), frame.end());
    if (_corked)
        return;
    if (!flushLocked())
        shutdownLocked();
}

void TCPClient::close()
{
    Poco::FastMutex::ScopedLock lock(_sendMutex);
    if (_closed)
        return;
    shutdownLocked();
    // A client held back must see the end of its stream too.
    if (_held && _attached.load()) {
        _held = false;
        _reactor->addEventHandler(_socket, ClientObserver<Poco::Net::ReadableNotification>(*this, &TCPClient::onReadable));
    }
}

void TCPClient::closeAfterSending()
{
    Poco::FastMutex::ScopedLock lock(_sendMutex);
    if (_closed || _shut || _closing.exchange(true))
        return;
    _closeBy = std::chrono::steady_clock::now() + kCloseTime;
    // What the read pass under way queued leaves now, before the sending side shuts.
    if (!flushLocked())
        shutdownLocked();
    else if (_outOffset == _outbox.size())
        finishSendingLocked();
    // A client held back must see what the peer still sends, and its end.
    if (_held && _attached.load()) {
        _held = false;
        _reactor->addEventHandler(_socket, ClientObserver<Poco::Net::ReadableNotification>(*this, &TCPClient::onReadable));
    }
}

void TCPClient::expireClose(std::chrono::steady_clock::time_point now)
{
    Poco::FastMutex::ScopedLock lock(_sendMutex);
    if (_closing.load() && !_closed && now >= _closeBy)
        shutdownLocked();
}

void TCPClient::finishSendingLocked()
{
    if (_sendingShut)
        return;
    _sendingShut = true;
    // The peer reads the queued bytes, then the end of the stream.
    ::shutdown(_socket.impl()->sockfd(), SHUT_WR);
}

void TCPClient::drain(std::size_t bytes)
{
    bool end = false;
    {
        Poco::FastMutex::ScopedLock lock(_sendMutex);
        _drained += bytes;
        end = _drained > kCloseBytes || std::chrono::steady_clock::now() >= _closeBy;
    }
    if (end)
        detach();
}

void TCPClient::resume()
{
    Poco::FastMutex::ScopedLock lock(_sendMutex);
    if (_closed || _shut)
        return;
    if (!_held) {
        _resumeAsked = true;
        return;
    }
    _held = false;
    if (!_attached.load())
        return;
    _reactor->addEventHandler(_socket, ClientObserver<Poco::Net::ReadableNotification>(*this, &TCPClient::onReadable));
    // The frames already read may be all the peer sent: a writable notice, which comes
    // at once unless the peer does not read its replies either, brings the reactor
    // thread back to them.
    _resumePending = true;
    if (!_writableRegistered) {
        _reactor->addEventHandler(_socket, ClientObserver<Poco::Net::WritableNotification>(*this, &TCPClient::onWritable));
        _writableRegistered = true;
    }
}

bool TCPClient::isHeld() const
{
    Poco::FastMutex::ScopedLock lock(_sendMutex);
    return _held;
}

bool TCPClient::holdBack()
{
    Poco::FastMutex::ScopedLock lock(_sendMutex);
    if (_resumeAsked) {
        _resumeAsked = false;
        return false;
    }
    if (_closed || _shut || _closing.load())
        return false;
    _held = true;
    // Inside this observer's own dispatch: the removal does not wait.
    _reactor->removeEventHandler(_socket, ClientObserver<Poco::Net::ReadableNotification>(*this, &TCPClient::onReadable));
    narrowPollLocked();
    return true;
}

void TCPClient::narrowPollLocked()
{
    // The reactor leaves a socket's poll set entry as it was when one of several
    // observers goes, so a held client's unread bytes, or room to write that nothing
    // waits for, would wake the loop at every turn: it would spin for as long as the
    // connection lasts. The shutdown observer taken out and put back sets the entry
    // to what the observers left ask for. The error observer is one of them, so the
    // entry always asks for something: the reactor never keeps a socket it does not
    // poll, whose later removal would fail.
    if (!_attached.load())
        return;
    const ClientObserver<Poco::Net::ShutdownNotification> shutdown(*this, &TCPClient::onShutdown);
    _reactor->removeEventHandler(_socket, shutdown);
    _reactor->addEventHandler(_socket, shutdown);
}

std::size_t TCPClient::queuedBytes() const
{
    Poco::FastMutex::ScopedLock lock(_sendMutex);
    return _outbox.size() - _outOffset;
}

void TCPClient::shutdownLocked()
{
    if (_shut)
        return;
    _shut = true;
    ByteVector().swap(_outbox);
    _outOffset = 0;
    try {
        // The reactor sees the end of the stream next and detaches.
        _socket.shutdown();
    } catch (Poco::Exception&) {
        // Not connected any more: the reactor reports that socket as well.
    }
}

bool TCPClient::flushLocked()
{
    while (_outOffset < _outbox.size()) {
        // The socket's own send reports a full buffer as an error; the system
        // call tells it apart.
        const ssize_t sent = ::send(_socket.impl()->sockfd(), _outbox.data() + _outOffset,
                                    _outbox.size() - _outOffset, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            // A peer that resets its end causes it: through the peers' throttle.
            PeerLog::shared().write(_logger, Poco::Message::PRIO_DEBUG,
                                    "tcp client " + _peer.toString() + ": send failed: " + systemErrorText(errno));
            return false;
        }
        if (sent < 0) {
            // The socket's buffer is full: the reactor writes the rest when it drains.
            if (_outOffset > _outbox.size() / 2) {
                _outbox.erase(_outbox.begin(), _outbox.begin() + static_cast<std::ptrdiff_t>(_outOffset));
                _outOffset = 0;
            }
            if (!_writableRegistered && _attached.load()) {
                _reactor->addEventHandler(_socket, ClientObserver<Poco::Net::WritableNotification>(*this, &TCPClient::onWritable));
                _writableRegistered = true;
            }
            return true;
        }
        _outOffset += static_cast<std::size_t>(sent);
    }
    _outbox.clear();
    _outOffset = 0;
    if (_outbox.capacity() > kIdleCapacity)
        ByteVector().swap(_outbox);
    return true;
}

void TCPClient::dropWritableInterestLocked()
{
    // Only the reactor thread removes the observer, so no handler of it runs
    // elsewhere meanwhile.
    if (!_writableRegistered)
        return;
    _reactor->removeEventHandler(_socket, ClientObserver<Poco::Net::WritableNotification>(*this, &TCPClient::onWritable));
    _writableRegistered = false;
    narrowPollLocked();
}

bool TCPClient::uncork()
{
    Poco::FastMutex::ScopedLock lock(_sendMutex);
    _corked = false;
    if (_closed || _shut)
        return true;
    return flushLocked();
}

void TCPClient::onWritable(Poco::Net::WritableNotification* notification)
{
    notification->release();
    bool takeUp = false;
    {
        Poco::FastMutex::ScopedLock lock(_sendMutex);
        if (_closed)
            return;
        if (!_shut && !flushLocked())
            shutdownLocked();
        if (_closing.load() && !_shut && _outOffset == _outbox.size())
            finishSendingLocked();
        takeUp = _resumePending && !_shut && !_closing.load();
        _resumePending = false;
        if (_shut || _outOffset == _outbox.size())
            dropWritableInterestLocked();
    }
    if (takeUp && _attached.load())
        takeIn(nullptr, 0);
}

void TCPClient::onReadable(Poco::Net::ReadableNotification* notification)
{
    notification->release();
    if (!_attached.load())
        return;
    char data[kReadSize];
    int n = -1;
    try {
        n = _socket.receiveBytes(data, kReadSize);
    } catch (Poco::Exception& e) {
        PeerLog::shared().write(_logger, Poco::Message::PRIO_DEBUG, "tcp client " + _peer.toString() + ": " + e.displayText());
        n = 0;
    }
    if (n == 0)
        detach();
    // A negative count is a wake-up without data on the non-blocking socket.
    else if (n > 0 && _closing.load())
        drain(static_cast<std::size_t>(n));
    else if (n > 0)
        takeIn(data, static_cast<std::size_t>(n));
}

void TCPClient::takeIn(const char* data, std::size_t length)
{
    // Replies to every packet of this read leave in one write.
    {
        Poco::FastMutex::ScopedLock lock(_sendMutex);
        _corked = true;
    }
    bool keep = true;
    try {
        // processData logged why when the link must close.
        if (!processData(data, length))
            keep = false;
    } catch (Poco::Exception& e) {
        PeerLog::shared().write(_logger, Poco::Message::PRIO_DEBUG, "tcp client " + _peer.toString() + ": " + e.displayText());
        keep = false;
    } catch (std::exception& e) {
        PeerLog::shared().write(_logger, Poco::Message::PRIO_ERROR, "tcp client " + _peer.toString() + ": " + e.what());
    }
    // The replies to the packets handled before a failure still leave.
    if (!uncork())
        keep = false;
    if (!keep)
        detach();
}

void TCPClient::onError(Poco::Net::ErrorNotification* notification)
{
    // A socket error ends the link; while the client reads, the read that fails ends it
    // first.
    notification->release();
    if (!_attached.load())
        return;
    PeerLog::shared().write(_logger, Poco::Message::PRIO_DEBUG, "tcp client " + _peer.toString() + ": socket error");
    {
        Poco::FastMutex::ScopedLock lock(_sendMutex);
        shutdownLocked();
    }
    detach();
}

void TCPClient::onShutdown(Poco::Net::ShutdownNotification* notification)
{
    notification->release();
    {
        Poco::FastMutex::ScopedLock lock(_sendMutex);
        shutdownLocked();
    }
    detach();
}

bool TCPClient::processData(const char* data, std::size_t length)
{
    const char* const end = data + length;
    const std::size_t framesBefore = _framesCut;
    // Most reads hold whole frames only: they are decoded where they lie, and the client
    // keeps no buffer at all. Otherwise the buffer is taken out of the client while its
    // frames are handled, so that a handler that detaches cannot pull it away
    // underneath; bytes are appended in place and frames cut by offset: a large frame
    // costs each of its bytes one copy, not one per read.
    ByteVector buffer;
    const bool inPlace = _receiveBuffer.empty();
    if (!inPlace) {
        buffer.swap(_receiveBuffer);
        appendReceived(buffer, data, end);
    }
    const char* const begin = inPlace ? data : buffer.data();
    const char* const stop = inPlace ? end : begin + buffer.size();
    const char* next = begin;
    Cut cut = Cut::Partial;
    try {
        cut = handleFrames(begin, stop, next);
    } catch (...) {
        Cut after = Cut::Partial;
        if (!keep(buffer, begin, skipFrames(next, stop), stop, framesBefore, after))
            close();
        throw;
    }
    const bool partial = cut == Cut::Partial || cut == Cut::Held;
    if (!keep(buffer, begin, partial ? next : nullptr, stop, framesBefore, cut))
        return false;
    return cut != Cut::Close;
}

bool TCPClient::keep(ByteVector& buffer, const char* begin, const char* rest, const char* stop,
                     std::size_t framesBefore, Cut& cut)
{
    const bool framed = _framesCut != framesBefore;
    if (rest == stop)
        rest = nullptr;
    const std::size_t offset = rest == nullptr ? 0 : static_cast<std::size_t>(rest - begin);
    // What the buffer will hold: the rest as it lies when it was read in place, else the
    // buffer it stays in (keepReceived's choice).
    const std::size_t bytes = rest == nullptr ? 0 : buffer.empty() ? static_cast<std::size_t>(stop - rest)
                                                                   : keptBytes(buffer, offset);
    if (_account) {
        if (framed)
            _account->completed();
        // The single-phone road: whole frames only, nothing kept, nothing to tell.
        if (bytes != _kept || (framed && bytes != 0)) {
            const FrameAccount::Verdict verdict = _account->charge(bytes);
            if (verdict == FrameAccount::Verdict::Close) {
                _kept = 0;
                return false;
            }
            _kept = bytes;
            if (verdict == FrameAccount::Verdict::Hold && cut != Cut::Held && cut != Cut::Close && holdBack())
                cut = Cut::Held;
        }
        // Its progress, apart from what it keeps: the capacity moves in steps.
        if (rest != nullptr)
            _account->arrived(static_cast<std::size_t>(stop - rest));
    }
    if (rest == nullptr)
        return true;
    if (buffer.empty())
        appendReceived(_receiveBuffer, rest, stop);
    else
        keepReceived(buffer, offset);
    return true;
}

TCPClient::Cut TCPClient::handleFrames(const char* begin, const char* end, const char*& next)
{
    next = begin;
    for (;;) {
        const char* payload = nullptr;
        std::size_t size = 0;
        const Cut cut = cutFrame(next, end, payload, size);
        if (cut != Cut::Complete)
            return cut;
        next = payload + size;
        ++_framesCut;
        PacketHolder holder;
        Poco::UUID scratch;
        decodePacket(_keys, scratch, payload, size, holder);
        if (_receiver) {
            _receiver->onPacket(*this, holder);
            // The frames after a close after sending are dropped, unread.
            if (_closing.load())
                return Cut::Discard;
            if (_receiver->holdsBack(*this) && holdBack())
                return Cut::Held;
            continue;
        }
        TCPClientReceivedEventArgs args;
        args.id = _id;
        args.holder = &holder;
        received.notify(this, args);
        if (_closing.load())
            return Cut::Discard;
    }
}

const char* TCPClient::skipFrames(const char* begin, const char* end)
{
    // The frames of the read after a failing one are lost, as the caller
    // learns; the stream stays in step for the next read.
    const char* next = begin;
    for (;;) {
        const char* payload = nullptr;
        std::size_t size = 0;
        switch (cutFrame(next, end, payload, size)) {
        case Cut::Complete:
            next = payload + size;
            break;
        case Cut::Partial:
            return next;
        case Cut::Discard:
            return nullptr;
        case Cut::Close:
            close();
            return nullptr;
        case Cut::Held:
            return next;
        }
    }
}

TCPClient::Cut TCPClient::cutFrame(const char* begin, const char* end, const char*& payload, std::size_t& size)
{
    payload = nullptr;
    if (end - begin < 4)
        return Cut::Partial;
    const std::int32_t length = readFrameLength(begin);
    if (length < 0) {
        PeerLog::shared().write(_logger, Poco::Message::PRIO_DEBUG,
                                "tcp client " + _peer.toString() + ": negative frame length, buffered bytes dropped");
        _largeFrameAdmitted = false;
        return Cut::Discard;
    }
    if (length > kMaxFrameSize) {
        PeerLog::shared().write(_logger, Poco::Message::PRIO_WARNING,
                                Poco::format("tcp client %s: frame length %d above the largest frame, closing",
                                             _peer.toString(), static_cast<int>(length)));
        return Cut::Close;
    }
    if (length > kMaxUnauthenticatedFrameSize && !_largeFrameAdmitted) {
        // Asked once per frame: the header is read again at every read until
        // the frame is complete.
        if (_receiver == nullptr || !_receiver->admitsLargeFrame(*this)) {
            PeerLog::shared().write(_logger, Poco::Message::PRIO_WARNING,
                                    Poco::format("tcp client %s: frame of %d bytes before authentication, closing",
                                                 _peer.toString(), static_cast<int>(length)));
            return Cut::Close;
        }
        _largeFrameAdmitted = true;
    }
    if (static_cast<std::size_t>(length) > static_cast<std::size_t>(end - begin) - 4)
        return Cut::Partial;
    payload = begin + 4;
    size = static_cast<std::size_t>(length);
    _largeFrameAdmitted = false;
    return Cut::Complete;
}

void TCPClient::appendReceived(ByteVector& buffer, const char* begin, const char* end)
{
    const std::size_t length = static_cast<std::size_t>(end - begin);
    if (buffer.capacity() - buffer.size() < length) {
        // Growth copies what the buffer holds; doubling keeps that linear. It stops at
        // the end of the frame the buffer begins with: its bytes are charged as held.
        std::size_t grown = 2 * buffer.capacity();
        if (buffer.size() >= 4) {
            const std::int32_t announced = readFrameLength(buffer.data());
            if (announced >= 0)
                grown = std::min(grown, static_cast<std::size_t>(announced) + 4);
        }
        buffer.reserve(std::max(buffer.size() + length, grown));
        _receiveCopied += buffer.size();
    }
    buffer.insert(buffer.end(), begin, end);
    _receiveCopied += length;
}

std::size_t TCPClient::keptBytes(const ByteVector& buffer, std::size_t offset)
{
    const std::size_t rest = buffer.size() - offset;
    if (rest == 0)
        return 0;
    if (offset != 0 && buffer.capacity() > kIdleCapacity && rest * 4 < buffer.capacity())
        return rest;  // moved to a buffer of its own
    return buffer.capacity();
}

void TCPClient::keepReceived(ByteVector& buffer, std::size_t offset)
{
    const std::size_t rest = buffer.size() - offset;
    if (rest == 0)
        return;  // nothing pending: the buffer goes
    if (offset == 0) {
        _receiveBuffer.swap(buffer);
        return;
    }
    // Only the one incomplete frame is left, and it is moved once: it stays at
    // the front until it is complete. (keptBytes follows this choice.)
    if (buffer.capacity() > kIdleCapacity && rest * 4 < buffer.capacity()) {
        // The capacity of a large frame already handled is given back.
        ByteVector smaller(buffer.begin() + static_cast<std::ptrdiff_t>(offset), buffer.end());
        _receiveBuffer.swap(smaller);
    } else {
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(offset));
        _receiveBuffer.swap(buffer);
    }
    _receiveCopied += rest;
}
