#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <Poco/BasicEvent.h>
#include <Poco/EventArgs.h>
#include <Poco/Mutex.h>
#include <Poco/Net/SocketNotification.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/UUID.h>

#include "Interface/FrameAccount.h"
#include "Model/PacketHolder.h"
#include "Util/ByteVector.h"

class CryptoKeySource;

namespace Poco {
class Logger;
namespace Net { class SocketReactor; }
}

struct TCPClientStoppedEventArgs : public Poco::EventArgs
{
    Poco::UUID id;
};

// The holder lives only while the event is delivered; a handler that keeps the
// packet copies it.
struct TCPClientReceivedEventArgs : public Poco::EventArgs
{
    Poco::UUID id;
    PacketHolder* holder = nullptr;
};

class TCPClient;

// Takes the packets of a client in place of its `received` event: no list of
// subscribers is copied and locked per packet. Called on the reactor thread.
class TCPClientReceiver
{
public:
    virtual void onPacket(TCPClient& client, PacketHolder& holder) = 0;

    // Whether the client may send a frame longer than
    // kMaxUnauthenticatedFrameSize (up to kMaxFrameSize): true once its
    // connection has authenticated. Asked once per such frame, before its bytes
    // are kept, holding no lock of the client.
    virtual bool admitsLargeFrame(TCPClient& client) = 0;

    // Asked after each packet handed over: true when the client's device has its bytes of
    // requests waiting, so that it reads nothing more (the frames it has read stay
    // buffered) until TCPClient::resume. Holding no lock of the client. None by default.
    virtual bool holdsBack(TCPClient&) { return false; }

protected:
    ~TCPClientReceiver() = default;
};

// One framed packet link over a connected stream socket, served by a socket
// reactor. The reactor thread reads, cuts frames, decodes and reports them, and
// is the only thread that detaches the client or closes its socket. Any thread
// may send or close: sends never block; a frame that the socket does not take at
// once waits in a bounded queue that the reactor drains when the socket becomes
// writable. A client whose queue would pass kMaxQueuedBytes (a peer that stops
// reading) is shut down, and the reactor then detaches it.
//
// Lock order: the caller's locks, then the send mutex; nothing outside this
// class is called while the send mutex is held, except the reactor's handler
// registry (the client's observers take no lock of their own, so a removal
// never waits for a running handler).
class TCPClient
{
public:
    // Bytes that may wait for a slow peer before the link is closed: two
    // frames of the largest size a peer accepts.
    static constexpr std::size_t kMaxQueuedBytes = 32u * 1024u * 1024u + 8u;
    // How long a close after sending waits for the peer to read its last replies and
    // close its side, and how much of what the peer still sends it reads and drops
    // meanwhile: a phone reads a denial at once, a peer that does not read holds the
    // link no longer than this.
    static constexpr std::chrono::milliseconds kCloseTime{2000};
    static constexpr std::size_t kCloseBytes = 1024u * 1024u;

    // Keeps a handle to the socket and the reactor; switches the socket to
    // non-blocking. `keys` supplies the key texts of encrypted packets and must
    // outlive the client. Does not attach.
    TCPClient(const Poco::Net::StreamSocket& socket, Poco::Net::SocketReactor& reactor,
              CryptoKeySource& keys, const Poco::UUID& id);
    ~TCPClient();

    TCPClient(const TCPClient&) = delete;
    TCPClient& operator=(const TCPClient&) = delete;

    // Fired once, on the reactor thread, when the client detaches.
    Poco::BasicEvent<TCPClientStoppedEventArgs> stopped;
    // Fired on the reactor thread for every decoded packet, in the order received,
    // unless a receiver takes the packets.
    Poco::BasicEvent<TCPClientReceivedEventArgs> received;

    // Hands every decoded packet to `receiver` (which must outlive the client's
    // attachment) instead of firing `received`, and asks it which frames longer
    // than kMaxUnauthenticatedFrameSize it admits (without a receiver: none).
    // Call before attach.
    void setReceiver(TCPClientReceiver* receiver) { _receiver = receiver; }

    // Charges the bytes of the unfinished frame the client keeps to `account` before
    // it keeps them, and reads only while the account lets it (null: no account). Call
    // before attach.
    void setAccount(std::shared_ptr<FrameAccount> account) { _account = std::move(account); }

    // Registers the read and shutdown handlers with the reactor.
    void attach();

    // Removes the handlers, closes the socket and fires `stopped`; later calls do
    // nothing. Reactor thread only (or after the reactor thread has ended). The
    // client touches nothing of itself after firing.
    void detach();

    // Encodes, frames and sends one packet. The key lookup of an encrypted packet
    // reaches the connection manager's lock: call it holding no interface lock.
    // Throws the codec's exception; a broken or overflowing link is shut down
    // instead of throwing.
    void send(const PacketHolder& holder);

    // Sends one ready frame (see send). Any thread.
    void sendFrame(const ByteVector& frame);

    // Shuts the socket down in both directions; the reactor then reports the end
    // of the stream and detaches the client (held back or not). Any thread.
    void close();

    // Ends the link after what is queued: no further packet is handed over or sent, the
    // queued bytes are written, the sending side is shut down, and what the peer still
    // sends is read and dropped until it closes; past kCloseTime or kCloseBytes the link
    // is shut down as by close. Closed at once, the socket would drop the queued replies
    // and answer the peer's unread bytes with a reset. Any thread.
    void closeAfterSending();

    // Shuts the link down when a close after sending has run out of time at `now`
    // (steady clock). Any thread.
    void expireClose(std::chrono::steady_clock::time_point now);

    // Ends a hold (see TCPClientReceiver::holdsBack): the reactor thread takes up the
    // buffered frames, then reads the socket again. A resume that comes while the
    // reactor thread is deciding to hold back keeps it from doing so. Any thread.
    void resume();

    // Whether the client reads nothing for now (tests).
    bool isHeld() const;

    bool isAttached() const { return _attached.load(); }

    // The peer's address as the accept gave it.
    const Poco::Net::SocketAddress& peerAddress() const { return _peer; }

    const Poco::UUID& id() const { return _id; }

    // Bytes currently waiting to be written (for tests and the bench).
    std::size_t queuedBytes() const;

    void onReadable(Poco::Net::ReadableNotification* notification);
    void onWritable(Poco::Net::WritableNotification* notification);
    void onShutdown(Poco::Net::ShutdownNotification* notification);
    void onError(Poco::Net::ErrorNotification* notification);

    // Takes received bytes, cuts every complete frame, decodes and reports it.
    // A negative length empties the buffer, the rest of `data` included, and the
    // stream goes on with the next bytes as a new length. Returns false when the
    // link must close: a length above kMaxFrameSize, or above
    // kMaxUnauthenticatedFrameSize while the receiver does not admit it (the buffer
    // is then empty and the caller detaches). The work is linear in the bytes
    // received, however they are split into frames and reads. Reactor thread only.
    bool processData(const char* data, std::size_t length);

    // Bytes the receive path has copied into or within its buffer since the
    // client was made (appends, growth, compaction): for tests. Reactor thread only.
    std::size_t receiveBytesCopied() const { return _receiveCopied; }

private:
    // Writes what the queue holds without blocking; true while the link is
    // usable. _sendMutex held.
    bool flushLocked();
    void shutdownLocked();
    // Shuts the sending side down once a close after sending has written everything.
    void finishSendingLocked();
    // Reads and drops what a closing peer sends; detaches once it closed, or past the
    // close's time or bytes. Reactor thread only.
    void drain(std::size_t bytes);
    void dropWritableInterestLocked();
    // Makes the reactor wait only for what the client's observers still take, after
    // one of them went. _sendMutex held, reactor thread.
    void narrowPollLocked();
    // Ends the deferred-write window of one read pass and writes its replies.
    bool uncork();
    // Hands one read (or, with no bytes, what the buffer holds) to processData
    // with the replies corked, and detaches when the link must end. Reactor thread.
    void takeIn(const char* data, std::size_t length);
    // Stops reading after the receiver held the client back, unless a resume came
    // meanwhile (then false: go on). Reactor thread only.
    bool holdBack();
    enum class Cut
    {
        Complete,  // payload and size set
        Partial,   // wait for more bytes
        Discard,   // a negative length: drop everything buffered
        Close,     // a length the client may not send: end the link
        Held       // the receiver holds the client back: keep the rest for later
    };
    // The frame at `begin`. Reactor thread only.
    Cut cutFrame(const char* begin, const char* end, const char*& payload, std::size_t& size);
    // Cuts, decodes and reports the frames of [begin, end); `next` is left at the
    // first byte not cut (on an exception too). Reactor thread only.
    Cut handleFrames(const char* begin, const char* end, const char*& next);
    // Skips the complete frames of [begin, end) after a failing handler; gives
    // where the incomplete rest starts, or null when the rest is to be dropped.
    const char* skipFrames(const char* begin, const char* end);
    // Appends bytes to `buffer`, counting what is copied. Reactor thread only.
    void appendReceived(ByteVector& buffer, const char* begin, const char* end);
    // Keeps the bytes of `buffer` from `offset` on (the start of an incomplete
    // frame) as the receive buffer. Reactor thread only.
    void keepReceived(ByteVector& buffer, std::size_t offset);
    // The bytes keepReceived(buffer, offset) holds once done: what is charged for them.
    static std::size_t keptBytes(const ByteVector& buffer, std::size_t offset);
    // The one step of a read that keeps bytes: tells the account of the frames completed
    // since `framesBefore`, charges what the buffer will hold of [rest, stop) (null or
    // `stop`: nothing) and keeps it: `buffer` as it is, or, when empty, a copy of the
    // bytes read in place. False when the account refuses them (the link ends). A hold
    // of the account turns `cut` into Held. Reactor thread only.
    bool keep(ByteVector& buffer, const char* begin, const char* rest, const char* stop, std::size_t framesBefore,
              Cut& cut);

    Poco::Logger& _logger;
    Poco::Net::StreamSocket _socket;
    Poco::Net::SocketAddress _peer;
    Poco::Net::SocketReactor* _reactor;
    CryptoKeySource& _keys;
    const Poco::UUID _id;
    TCPClientReceiver* _receiver = nullptr;
    std::atomic<bool> _attached{false};

    // reactor thread only
    ByteVector _receiveBuffer;  // the start of one incomplete frame, or empty
    bool _largeFrameAdmitted = false;  // the receiver admitted the frame being received
    std::size_t _receiveCopied = 0;
    std::shared_ptr<FrameAccount> _account;
    std::size_t _kept = 0;  // bytes of the unfinished frame charged to the account
    std::size_t _framesCut = 0;

    mutable Poco::FastMutex _sendMutex;
    // guarded by _sendMutex
    ByteVector _outbox;
    std::size_t _outOffset = 0;
    bool _corked = false;
    bool _writableRegistered = false;
    bool _shut = false;
    bool _closed = false;
    bool _held = false;           // the readable handler is off: the receiver held it back
    bool _resumeAsked = false;    // a resume came while not held
    bool _resumePending = false;  // the next writable notice takes up the buffered frames
    bool _sendingShut = false;    // a close after sending shut the sending side down
    std::chrono::steady_clock::time_point _closeBy;  // a close after sending's deadline
    std::size_t _drained = 0;     // bytes a closing peer sent and that were dropped

    std::atomic<bool> _closing{false};  // a close after sending was asked
};
