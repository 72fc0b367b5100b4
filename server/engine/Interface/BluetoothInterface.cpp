#include "Interface/BluetoothInterface.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <vector>

#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Logger.h>

#include "App/Engine.h"
#include "Interface/InterfaceHost.h"
#include "Interface/PeerLog.h"
#include "Util/RandomUuid.h"
#include "Model/Framing.h"
#include "Model/PacketCodec.h"
#include "Util/ErrorText.h"

namespace {

constexpr int kBluetoothFamily = 31;
constexpr int kRfcommProtocol = 3;
constexpr int kBacklog = 10;
constexpr int kReceiveLowWater = 3;
// The receive buffer of an idle client is given back past this, as TCP's is.
constexpr std::size_t kIdleCapacity = 4096;

// Accept failures that no pause will mend: the listening socket itself is gone.
bool isFatalAcceptError(int error)
{
    return error == EBADF || error == EINVAL || error == ENOTSOCK || error == EOPNOTSUPP;
}

} // namespace

BluetoothInterface::BluetoothInterface(InterfaceHost& host, const std::string& libraryName)
    : Interface(host)
    , _logger(Poco::Logger::get("BluetoothInterface"))
    , _thread("BluetoothInterface")
    , _service(_calls.library)
{
    _calls.sockets = systemSocketCalls();
    try {
        _library.load(libraryName);
        _logger.information("loaded bluetooth");
        _calls.library = lookUpLibraryCalls(_library);
        _available = true;
    } catch (Poco::LibraryAlreadyLoadedException& e) {
        _logger.information("bluetooth already loaded for some weird reason (%s)", e.displayText());
    } catch (Poco::Exception& e) {
        _logger.information("could not load bluetooth (%s)", e.displayText());
    }
    if (!_available) {
        _calls.library = BluetoothLibraryCalls();
        if (_library.isLoaded())
            _library.unload();
    }
}

BluetoothInterface::BluetoothInterface(InterfaceHost& host, BluetoothCalls calls)
    : Interface(host)
    , _calls(std::move(calls))
    , _available(true)
    , _logger(Poco::Logger::get("BluetoothInterface"))
    , _thread("BluetoothInterface")
    , _service(_calls.library)
{
}

BluetoothInterface::~BluetoothInterface()
{
    stop();
    {
        Poco::FastMutex::ScopedLock lifecycle(_lifecycleMutex);
        reclaim();
    }
    if (_library.isLoaded())
        _library.unload();
}

bool BluetoothInterface::start()
{
    Poco::FastMutex::ScopedLock lifecycle(_lifecycleMutex);
    if (!_available) {
        setState(InterfaceState::NotAvailable, "");
        return false;
    }
    if (isStarted())
        return true;
    try {
        if (!Engine::instance->config().flag(Setting::BtEnable)) {
            setState(InterfaceState::Disabled, "");
            return false;
        }
    } catch (std::exception& e) {
        _logger.error("bluetooth exception: " + std::string(e.what()));
        setState(InterfaceState::UnableToStart, e.what());
        return false;
    }
    // A listener that gave up on its own has ended; its record goes before a new one.
    reclaim();

    switch (_service.registerRecord()) {
    case SdpService::Outcome::Registered:
        break;
    case SdpService::Outcome::NoSession:
        _logger.error("bluetooth: could not connect to sdp");
        setState(InterfaceState::UnableToStart, "Could not connect to SDP");
        return false;
    case SdpService::Outcome::Refused:
        _logger.error("bluetooth: could not register sdp record");
        setState(InterfaceState::UnableToStart, "Could not register SDP record");
        return false;
    }

    std::string error;
    if (!_wakeUp.isOpen())
        error = "Could not create the wake-up event";
    if (error.empty() && openListener(error)) {
        setState(InterfaceState::Started, "");
        try {
            _thread.start(*this);
            _threadStarted = true;
            _logger.information("started bluetooth interface");
            return true;
        } catch (Poco::Exception& e) {
            error = e.displayText();
            Poco::Mutex::ScopedLock lock(_mutex);
            _calls.sockets.close(_listenFd);
            _listenFd = -1;
        }
    }
    _logger.error("bluetooth: " + error);
    _service.unregisterRecord();
    setState(InterfaceState::UnableToStart, error);
    return false;
}

bool BluetoothInterface::openListener(std::string& error)
{
    const BluetoothSocketCalls& sockets = _calls.sockets;
    const int fd = sockets.socket(kBluetoothFamily, SOCK_STREAM, kRfcommProtocol);
    if (fd < 0) {
        error = systemErrorText("Could not create RFCOMM socket", errno);
        return false;
    }
    RfcommAddress address{};
    address.family = kBluetoothFamily;
    address.channel = SdpService::kChannel;
    if (sockets.bind(fd, &address, sizeof(address)) != 0)
        error = systemErrorText("Could not bind RFCOMM socket", errno);
    else if (sockets.listen(fd, kBacklog) != 0)
        error = systemErrorText("Could not listen on RFCOMM socket", errno);
    if (!error.empty()) {
        sockets.close(fd);
        return false;
    }
    const int lowWater = kReceiveLowWater;
    if (sockets.setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof(lowWater)) != 0)
        _logger.warning(systemErrorText("bluetooth: could not set the receive low-water mark", errno));
    Poco::Mutex::ScopedLock lock(_mutex);
    _listenFd = fd;
    return true;
}

void BluetoothInterface::stop()
{
    Poco::FastMutex::ScopedLock lifecycle(_lifecycleMutex);
    if (!_available || !isStarted())
        return;
    _logger.information("stopping bluetooth interface");
    setState(InterfaceState::Stopped, "");
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        if (_clientFd >= 0)
            _calls.sockets.shutdown(_clientFd, SHUT_RDWR);
        if (_listenFd >= 0)
            _calls.sockets.shutdown(_listenFd, SHUT_RDWR);
    }
    _wakeUp.wake();
    reclaim();
}

void BluetoothInterface::reclaim()
{
    if (_threadStarted) {
        // A stop on the listener's own thread leaves the join to the next caller.
        if (Poco::Thread::current() == &_thread)
            return;
        _thread.join();
        _threadStarted = false;
    }
    _service.unregisterRecord();
}

void BluetoothInterface::close(const Poco::UUID& id)
{
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        if (!id.isNull() && id == _currentId) {
            if (_clientFd >= 0)
                _calls.sockets.shutdown(_clientFd, SHUT_RDWR);
            return;
        }
    }
    _logger.error("bluetooth: unknown connection id");
}

void BluetoothInterface::send(const Poco::UUID& id, PacketHolder& holder)
{
    if (!isCurrent(id))
        return;
    // Encoded before any lock of ours: the key lookup takes the host's lock.
    const ByteVector frame = encodeFrame(id, holder);

    Poco::Mutex::ScopedLock writeLock(_writeMutex);
    int fd = -1;
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        if (id == _currentId)
            fd = _clientFd;
    }
    // The client changed while encoding, or its link is ending.
    if (fd < 0) {
        if (isCurrent(id))
            _logger.debug("bluetooth: packet dropped, the link is ending");
        return;
    }
    const char* next = frame.data();
    std::size_t left = frame.size();
    while (left > 0) {
        const long n = _calls.sockets.send(fd, next, left);
        if (n > 0) {
            next += n;
            left -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Failed, or the client read nothing for kSendTimeoutSeconds: end its link,
        // the listener thread then removes the connection.
        _logger.debug(systemErrorText("bluetooth: write failed", errno));
        shutdownClient(fd);
        return;
    }
}

bool BluetoothInterface::isCurrent(const Poco::UUID& id)
{
    Poco::UUID current;
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        current = _currentId;
    }
    if (current.isNull()) {
        _logger.error("bluetooth: send but no connection");
        return false;
    }
    // A packet for an earlier client must not reach the phone connected now.
    if (id != current) {
        _logger.warning("bluetooth: packet for connection %s dropped, it is not the current client", id.toString());
        return false;
    }
    return true;
}

void BluetoothInterface::shutdownClient(int fd)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    if (_clientFd == fd && fd >= 0)
        _calls.sockets.shutdown(fd, SHUT_RDWR);
}

void BluetoothInterface::run()
{
    int listenFd = -1;
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        listenFd = _listenFd;
    }
    while (isStarted()) {
        try {
            if (!waitForClient(listenFd, kPauseMs))
                continue;
            RfcommAddress address{};
            socklen_t length = sizeof(address);
            const int fd = _calls.sockets.accept(listenFd, &address, &length);
            if (fd < 0) {
                const int error = errno;
                if (isStarted())
                    acceptFailed(error);
                continue;
            }
            serveClient(fd, address);
        } catch (std::exception& e) {
            _logger.error("bluetooth exception: " + std::string(e.what()));
            pause();
        } catch (...) {
            _logger.error("bluetooth exception: unknown");
            pause();
        }
    }
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        _listenFd = -1;
    }
    _calls.sockets.close(listenFd);
}

bool BluetoothInterface::waitForClient(int listenFd, int timeoutMs)
{
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {_wakeUp.descriptor(), POLLIN, 0}};
    const int n = ::poll(fds, 2, timeoutMs);
    if (n < 0) {
        if (errno == EINTR)
            return false;
        const std::string error = systemErrorText("Could not wait for a connection", errno);
        _logger.error("bluetooth: " + error);
        setState(InterfaceState::StoppedWorking, error);
        return false;
    }
    if (fds[1].revents != 0) {
        _wakeUp.drain();
        return false;
    }
    if (fds[0].revents & POLLNVAL) {
        _logger.error("bluetooth: the listening socket is gone");
        setState(InterfaceState::StoppedWorking, "Listening socket failed");
        return false;
    }
    // An error on the listening socket shows in the accept that follows.
    return fds[0].revents != 0;
}

void BluetoothInterface::pause()
{
    pollfd wake = {_wakeUp.descriptor(), POLLIN, 0};
    ::poll(&wake, 1, kPauseMs);
}

void BluetoothInterface::acceptFailed(int error)
{
    const std::string text = systemErrorText("Could not accept a connection", error);
    if (isFatalAcceptError(error)) {
        _logger.error("bluetooth: " + text);
        setState(InterfaceState::StoppedWorking, text);
        return;
    }
    PeerLog::shared().write(_logger, Poco::Message::PRIO_WARNING, "bluetooth: " + text);
    // Without a pause a lasting failure would spin: the connection stays pending.
    pause();
}

void BluetoothInterface::serveClient(int fd, const RfcommAddress& address)
{
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        _clientFd = fd;
    }
    const timeval sendTimeout{kSendTimeoutSeconds, 0};
    if (_calls.sockets.setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof(sendTimeout)) != 0)
        _logger.warning(systemErrorText("bluetooth: could not bound the write time", errno));
    try {
        // A stop that came before the descriptor was published has not shut it down.
        if (isStarted()) {
            acceptClient(address);
            char data[kReadSize];
            for (;;) {
                if (!waitToRead())
                    break;
                const long n = _calls.sockets.receive(fd, data, kReadSize);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                try {
                    // processData logged why when the link must end.
                    if (!processData(data, static_cast<std::size_t>(n)))
                        break;
                } catch (Poco::Exception&) {
                    throw;
                } catch (std::exception& e) {
                    PeerLog::shared().write(_logger, Poco::Message::PRIO_ERROR, "bluetooth client: " + std::string(e.what()));
                }
            }
        }
    } catch (Poco::Exception& e) {
        // Each client's end: a peer that connects again and again causes it.
        PeerLog::shared().write(_logger, Poco::Message::PRIO_DEBUG, "bluetooth client: " + e.displayText());
    }
    endClient(fd);
}

void BluetoothInterface::acceptClient(const RfcommAddress& address)
{
    char addressText[32] = {};
    _calls.library.ba2str(&address.device, addressText);
    addressText[sizeof(addressText) - 1] = '\0';
    int listenFd = -1;
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        listenFd = _listenFd;
    }
    // One byte more than the library may fill: a name of full length has no terminator.
    char name[kNameLength + 1] = {};
    _calls.library.hciReadRemoteName(listenFd, &address.device, kNameLength, name, 0);
    name[kNameLength] = '\0';
    // The name is the peer's own choice: lines show it clean.
    const std::string displayName = Poco::format("%s %s", PeerLog::peerText(name), std::string(addressText));
    // Recorded before the host knows it: a stop for the client may come at once.
    const Poco::UUID id = randomUuid();
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        _currentId = id;
    }
    try {
        host().registerConnection(this, id, displayName, addressText, AuthMode::Required);
    } catch (...) {
        // Never registered: its end is reported to nobody.
        Poco::Mutex::ScopedLock lock(_mutex);
        _currentId = Poco::UUID::null();
        throw;
    }
    try {
        _account = host().frameAccount(id);
    } catch (...) {
        // Registered already: its end is reported, or it would stay for good.
        {
            Poco::Mutex::ScopedLock lock(_mutex);
            _currentId = Poco::UUID::null();
        }
        dropClient(id);
        throw;
    }
}

bool BluetoothInterface::processData(const char* data, std::size_t length)
{
    Poco::UUID id;
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        id = _currentId;
    }
    if (id.isNull()) {
        _logger.error("bluetooth: received but no connection");
        return true;
    }
    // The buffer's capacity is charged before the bytes are kept: its growth stops at
    // the end of the frame it begins with, as TCP's does.
    const std::size_t needed = _buffer.size() + length;
    if (needed > _buffer.capacity()) {
        std::size_t grown = std::max(needed, 2 * _buffer.capacity());
        if (_buffer.size() >= 4) {
            const std::int32_t announced = readFrameLength(_buffer.data());
            if (announced >= 0)
                grown = std::max(needed, std::min(grown, static_cast<std::size_t>(announced) + 4));
        }
        if (!charge(grown))
            return false;
        _buffer.reserve(grown);
    }
    _buffer.insert(_buffer.end(), data, data + length);
    if (!admitsFrontFrame(id))
        return false;
    std::vector<ByteVector> frames;
    const DeframeStatus status = deframeBuffer(_buffer, frames);
    if (!frames.empty() || _buffer.empty())
        _frontAdmitted = false;
    // The capacity of a large frame already handled is given back, not kept uncharged.
    if (_buffer.empty())
        ByteVector().swap(_buffer);
    else if (_buffer.capacity() > kIdleCapacity && _buffer.size() * 4 < _buffer.capacity())
        ByteVector(_buffer).swap(_buffer);
    if (_account && !frames.empty())
        _account->completed();
    // A hold shows at the next read (waitToRead).
    if ((_buffer.capacity() != _charged || (!frames.empty() && _charged != 0)) && !charge(_buffer.capacity()))
        return false;
    if (_account && !_buffer.empty())
        _account->arrived(_buffer.size());
    bool keep = true;
    if (status == DeframeStatus::TooLong) {
        PeerLog::shared().write(_logger, Poco::Message::PRIO_WARNING,
                                "bluetooth: frame longer than the largest allowed, closing the client");
        keep = false;
    } else if (status == DeframeStatus::Discarded) {
        PeerLog::shared().write(_logger, Poco::Message::PRIO_WARNING, "bluetooth: negative frame length, received bytes dropped");
    }
    for (const ByteVector& frame : frames) {
        // A phone whose device has its bytes of requests waiting waits here, its later
        // writes in the socket: the reader is its own thread, so waiting holds back this
        // phone only, and nothing it sent is dropped. A stop ends the wait.
        while (!host().waitForRoom(id, kRoomWait)) {
            if (!isStarted())
                return false;
        }
        PacketHolder holder;
        Poco::UUID ignored;
        decodePacket(host(), ignored, frame, holder);
        std::unique_ptr<PacketHolder> reply = host().receiveFromConnection(id, holder);
        if (reply)
            send(id, *reply);
    }
    return keep && admitsFrontFrame(id);
}

bool BluetoothInterface::charge(std::size_t bytes)
{
    if (!_account)
        return true;
    const FrameAccount::Verdict verdict = _account->charge(bytes);
    if (verdict == FrameAccount::Verdict::Close) {
        _charged = 0;
        return false;
    }
    _charged = bytes;
    _frameHeld = _frameHeld || verdict == FrameAccount::Verdict::Hold;
    return true;
}

bool BluetoothInterface::waitToRead()
{
    if (!_frameHeld)
        return true;
    Poco::UUID id;
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        id = _currentId;
    }
    // Its frame waits its turn: the resume (or the client's end) ends the wait.
    while (!host().waitForRoom(id, kRoomWait)) {
        if (!isStarted())
            return false;
    }
    _frameHeld = false;
    return true;
}

bool BluetoothInterface::admitsFrontFrame(const Poco::UUID& id)
{
    if (_frontAdmitted || _buffer.size() < 4)
        return true;
    const std::int32_t announced = readFrameLength(_buffer.data());
    // Negative and overlong lengths are the deframer's to judge.
    if (announced <= kMaxUnauthenticatedFrameSize || announced > kMaxFrameSize)
        return true;
    if (!host().isAuthenticated(id)) {
        PeerLog::shared().write(_logger, Poco::Message::PRIO_WARNING,
                                Poco::format("bluetooth: frame of %d bytes before authentication, closing the client",
                                             static_cast<int>(announced)));
        return false;
    }
    _frontAdmitted = true;
    return true;
}

void BluetoothInterface::endClient(int fd)
{
    // Shut down first, so that a write in progress fails at once and gives up the
    // write lock; only then is the descriptor given up.
    shutdownClient(fd);
    Poco::UUID id;
    {
        Poco::Mutex::ScopedLock writeLock(_writeMutex);
        Poco::Mutex::ScopedLock lock(_mutex);
        _clientFd = -1;
        id = _currentId;
        _currentId = Poco::UUID::null();
    }
    _calls.sockets.close(fd);
    ByteVector().swap(_buffer);
    if (_account) {
        _account->charge(0);
        _account.reset();
    }
    _charged = 0;
    _frameHeld = false;
    _frontAdmitted = false;
    dropClient(id);
}

void BluetoothInterface::dropClient(const Poco::UUID& id)
{
    if (id.isNull())
        return;
    try {
        host().removeConnection(id);
    } catch (Poco::Exception& e) {
        _logger.error("bluetooth: could not remove connection %s: %s", id.toString(), e.displayText());
    }
}
