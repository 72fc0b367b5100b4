#include "Interface/ReactorThread.h"

#include <Poco/Exception.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Observer.h>

#include "Util/FileDescriptor.h"

namespace {

using WakeObserver = Poco::Observer<ReactorThread, Poco::Net::ReadableNotification>;

} // namespace

ReactorThread::ReactorThread(const Poco::Timespan& timeout)
    : _reactor(timeout)
    , _wakeSocket(Poco::Net::SocketAddress("127.0.0.1", 0), false)
{
    _wakeSocket.setBlocking(false);
    // The reactor's poll set is made inside Poco without close-on-exec.
    setCloseOnExecEverywhere();
    _reactor.addEventHandler(_wakeSocket, WakeObserver(*this, &ReactorThread::onWake));
}

ReactorThread::~ReactorThread()
{
    requestStop();
    join();
    _reactor.removeEventHandler(_wakeSocket, WakeObserver(*this, &ReactorThread::onWake));
}

void ReactorThread::start()
{
    std::lock_guard<std::mutex> lock(_joinMutex);
    _thread.start(_reactor);
    _joinPending = true;
}

void ReactorThread::requestStop()
{
    _reactor.stop();
    try {
        const char byte = 0;
        _wakeSocket.sendTo(&byte, 1, _wakeSocket.address());
    } catch (Poco::Exception&) {
        // The loop still ends at its next timeout.
    }
}

void ReactorThread::stop()
{
    requestStop();
    join();
}

void ReactorThread::join()
{
    if (isCurrentThread())
        return;
    // Not isRunning(): it turns false as soon as the loop returns, and a thread that
    // ended unjoined keeps its resources until it is joined.
    std::lock_guard<std::mutex> lock(_joinMutex);
    if (!_joinPending)
        return;
    _thread.join();
    _joinPending = false;
}

bool ReactorThread::isCurrentThread() const
{
    return Poco::Thread::current() == &_thread;
}

void ReactorThread::onWake(Poco::Net::ReadableNotification* notification)
{
    notification->release();
    char data[64];
    Poco::Net::SocketAddress sender;
    try {
        while (_wakeSocket.receiveFrom(data, sizeof(data), sender) > 0) {
        }
    } catch (Poco::Exception&) {
        // Drained (the non-blocking socket reports an empty queue as an error).
    }
}
