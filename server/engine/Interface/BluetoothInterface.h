#pragma once

#include <chrono>

#include <cstddef>
#include <memory>
#include <string>

#include <Poco/Mutex.h>
#include <Poco/Runnable.h>
#include <Poco/SharedLibrary.h>
#include <Poco/Thread.h>
#include <Poco/UUID.h>

#include "Interface/BluetoothCalls.h"
#include "Interface/FrameAccount.h"
#include "Interface/Interface.h"
#include "Interface/SdpService.h"
#include "Util/ByteVector.h"
#include "Util/WakeUpEvent.h"

namespace Poco { class Logger; }

// Carries the client protocol over Bluetooth: advertises a service record with
// the local SDP server, listens on RFCOMM channel 11 and serves one client at a
// time with the same length-prefixed frames as TCP. The Bluetooth library is
// loaded at run time; without it the interface reports NotAvailable.
//
// Threads: the listener thread "BluetoothInterface" accepts, reads, decodes, calls
// the host and writes its client's replies; the host calls send and close from
// any thread (with its own lock held); start and stop come from the thread that
// starts or stops the server and are serialised.
// Lock order: the host's, then _writeMutex, then _mutex, then the base's state
// lock. _mutex is held only for short reads and updates of the client fields and
// never while calling the host or writing. Only the listener thread closes a
// descriptor; other threads shut it down, which ends the listener's wait or read.
class BluetoothInterface : public Interface, public Poco::Runnable
{
public:
    static constexpr const char* kLibraryName = "libbluetooth.so.3";
    // Bytes of one read from the client.
    static constexpr std::size_t kReadSize = 1024;
    // Length of the device name the library may write.
    static constexpr int kNameLength = 248;
    // How long one write may wait for a client that does not read before its link is
    // shut down, in seconds: the host's lock is held while sending.
    static constexpr int kSendTimeoutSeconds = 5;
    // How long one wait for room of a held-back phone lasts before the reader looks
    // whether the interface still runs.
    static constexpr std::chrono::milliseconds kRoomWait{200};
    // Pause after a failed accept, and the longest wait for a pending connection.
    static constexpr int kPauseMs = 500;

    // Loads the system's Bluetooth library `libraryName` and uses the system's
    // socket calls. A library that cannot be loaded is logged; start then gives
    // NotAvailable.
    explicit BluetoothInterface(InterfaceHost& host, const std::string& libraryName = kLibraryName);
    // Uses `calls` in place of the library and the socket layer (tests).
    BluetoothInterface(InterfaceHost& host, BluetoothCalls calls);
    // Stops, then unloads the library.
    ~BluetoothInterface() override;

    // NotAvailable without the library, Disabled when "interfaces.bt.enable" is
    // false; otherwise registers the service record and opens the listening
    // socket (UnableToStart with the reason when either fails) and starts the
    // listener thread. True when the interface runs afterwards.
    bool start() override;
    // Ends the client's link (its connection is removed), the listener thread and
    // the service record.
    void stop() override;
    // Shuts the current client's link down when `id` is its id; the listener thread
    // then removes the connection. Never blocks on a write.
    void close(const Poco::UUID& id) override;
    // Writes one packet to the current client when `id` is its id; a packet for an
    // earlier client is dropped. Encodes before taking any lock of its own.
    void send(const Poco::UUID& id, PacketHolder& holder) override;

    // The listener thread's body.
    void run() override;

    // Whether the library (or the injected calls) is there.
    bool isAvailable() const { return _available; }

private:
    bool openListener(std::string& error);
    // Waits up to `timeoutMs` for a pending connection; false on time-out, on a wake-up
    // or when the wait fails (the state then says why).
    bool waitForClient(int listenFd, int timeoutMs);
    void pause();
    void acceptFailed(int error);
    void serveClient(int fd, const RfcommAddress& address);
    void acceptClient(const RfcommAddress& address);
    // False when the client's link must end: a frame longer than kMaxFrameSize, or
    // one above the unauthenticated bound before the connection has authenticated.
    bool processData(const char* data, std::size_t length);
    // Whether the frame at the front of the buffer may be kept. Asks the host once
    // per frame longer than kMaxUnauthenticatedFrameSize.
    bool admitsFrontFrame(const Poco::UUID& id);
    // Waits while the account holds the client back (its device past its bound); false
    // when the interface stopped meanwhile. Listener thread only.
    bool waitToRead();
    // Closes the client's descriptor and removes its connection. Listener thread only.
    void endClient(int fd);
    void dropClient(const Poco::UUID& id);
    void shutdownClient(int fd);
    // Whether `id` is the current client's; logs why not.
    bool isCurrent(const Poco::UUID& id);
    // Joins a listener thread that has ended and unregisters the record. Lifecycle only.
    void reclaim();

    BluetoothCalls _calls;
    bool _available = false;

    mutable Poco::Mutex _mutex;
    Poco::Mutex _writeMutex;  // held for each whole frame written
    Poco::FastMutex _lifecycleMutex;
    Poco::Logger& _logger;

    ByteVector _buffer;          // listener thread only
    std::shared_ptr<FrameAccount> _account;  // of the client's unfinished frame; listener thread only
    // Charges `bytes` (the buffer's capacity) to the account; false when it refuses them.
    // Listener thread only.
    bool charge(std::size_t bytes);
    bool _frontAdmitted = false;  // listener thread only
    std::size_t _charged = 0;  // the buffer's capacity charged to the account; listener thread only
    bool _frameHeld = false;   // the account held the client's frame back; listener thread only

    // guarded by _mutex
    Poco::UUID _currentId;
    int _listenFd = -1;
    int _clientFd = -1;

    Poco::Thread _thread;
    bool _threadStarted = false;  // lifecycle only
    Poco::SharedLibrary _library;
    SdpService _service;  // lifecycle only
    WakeUpEvent _wakeUp;  // woken by stop; drained by the listener
};
