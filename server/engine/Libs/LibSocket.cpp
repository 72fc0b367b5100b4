#include "Libs/LibSocket.h"

#include <Poco/Delegate.h>
#include <Poco/Exception.h>

#include "Libs/LibSockets.h"
#include "Libs/ScriptGuard.h"

namespace {

// What one queued read holds beyond its bytes: its values, its handler in the queue.
constexpr std::size_t kQueuedOverhead = 256;

} // namespace

LibSocket::LibSocket(ScriptHost* owner, LibSockets* registry) : Lib(owner), _registry(registry)
{
    if (_registry) _registry->add(this);
}

LibSocket::~LibSocket()
{
    shutDown();
    if (_registry) _registry->remove(this);
}

void LibSocket::connect(const std::string& host, int port)
{
    if (!_socket.isNull()) return;
    // Set once: a worker of an earlier connection may still be reading it.
    if (!_memory) _memory = ScriptGuard::currentMemory();
    Poco::SharedPtr<SimpleSocket> socket(new SimpleSocket);
    socket->closedEvent += Poco::delegate(this, &LibSocket::onClosed);
    socket->connectedEvent += Poco::delegate(this, &LibSocket::onConnected);
    socket->errorEvent += Poco::delegate(this, &LibSocket::onError);
    socket->dataEvent += Poco::delegate(this, &LibSocket::onData);
    {
        Poco::FastMutex::ScopedLock lock(_socketMutex);
        if (_abandoned) throw Poco::IllegalStateException("the socket was abandoned");
        _socket = socket;
    }
    // An abandon from now on ends the attempt, or keeps it from starting.
    socket->connect(host, port);
}

void LibSocket::write(const std::string& text)
{
    if (_socket.isNull()) throw Poco::Exception("Socket not connected");
    _socket->send(text);
}

void LibSocket::close()
{
    if (_socket.isNull()) return;
    // The events fire while the delegates are subscribed: an established connection
    // queues onclose here, and nothing fires once close has returned.
    _socket->close();
    unsubscribe();
    Poco::SharedPtr<SimpleSocket> closed;
    Poco::FastMutex::ScopedLock lock(_socketMutex);
    closed.swap(_socket);
}

void LibSocket::abandon()
{
    Poco::FastMutex::ScopedLock lock(_socketMutex);
    _abandoned = true;
    if (!_socket.isNull()) _socket->abort();
}

bool LibSocket::connected() const
{
    if (_socket.isNull()) throw Poco::NullPointerException();
    return _socket->isConnected();
}

void LibSocket::unsubscribe()
{
    _socket->closedEvent -= Poco::delegate(this, &LibSocket::onClosed);
    _socket->connectedEvent -= Poco::delegate(this, &LibSocket::onConnected);
    _socket->errorEvent -= Poco::delegate(this, &LibSocket::onError);
    _socket->dataEvent -= Poco::delegate(this, &LibSocket::onData);
}

void LibSocket::setOnConnect(Poco::SharedPtr<Callback> callback)
{
    replace(_connectCallback, std::move(callback));
}

void LibSocket::setOnData(Poco::SharedPtr<Callback> callback)
{
    replace(_dataCallback, std::move(callback));
}

void LibSocket::setOnClose(Poco::SharedPtr<Callback> callback)
{
    replace(_closeCallback, std::move(callback));
}

void LibSocket::setOnError(Poco::SharedPtr<Callback> callback)
{
    replace(_errorCallback, std::move(callback));
}

void LibSocket::replace(Poco::SharedPtr<Callback>& handle, Poco::SharedPtr<Callback> callback)
{
    Poco::SharedPtr<Callback> previous;
    {
        Poco::FastMutex::ScopedLock lock(_mutex);
        previous = handle;
        handle = std::move(callback);
    }
    // Cancelled after the calls already queued for it, which still run: a replaced
    // function never runs for a later event and its registry slot is released.
    if (!previous.isNull() && previous != handle) Callback::cancel(previous);
}

void LibSocket::shutDown()
{
    try {
        close();
    } catch (...) {
        // The object goes anyway; close reports nothing that could be acted on here.
    }
    Poco::SharedPtr<Callback> handles[4];
    {
        Poco::FastMutex::ScopedLock lock(_mutex);
        handles[0].swap(_errorCallback);
        handles[1].swap(_closeCallback);
        handles[2].swap(_dataCallback);
        handles[3].swap(_connectCallback);
    }
    for (Poco::SharedPtr<Callback>& handle : handles) {
        try {
            Callback::cancel(handle);
        } catch (...) {
            // A sink that refuses the cancel leaves the function to the state's close.
        }
    }
}

void LibSocket::fire(const Poco::SharedPtr<Callback>& handle, Poco::SharedPtr<CallbackArgs> args)
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    if (!handle.isNull()) Callback::fire(handle, std::move(args));
}

void LibSocket::onConnected(SimpleSocket::ConnectedArgs&)
{
    fire(_connectCallback, Poco::SharedPtr<CallbackArgs>());
}

void LibSocket::onData(SimpleSocket::DataArgs& args)
{
    Poco::SharedPtr<LibSocketDataArgs> values(new LibSocketDataArgs);
    // One read waits for the script at a time (the hold), so a fast peer costs one read's
    // bytes; when even those do not fit, the script hears "not enough memory" and the
    // connection ends, as at a failed receive.
    values->charge = MemoryCharge(_memory);
    if (!values->charge.resize(args.data.size() + kQueuedOverhead)) {
        args.end = true;
        SimpleSocket::ErrorArgs refused{kNotEnoughMemory};
        onError(refused);
        return;
    }
    values->data = std::move(args.data);
    values->hold = args.hold;
    fire(_dataCallback, values);
}

void LibSocket::onClosed(SimpleSocket::ClosedArgs&)
{
    fire(_closeCallback, Poco::SharedPtr<CallbackArgs>());
}

void LibSocket::onError(SimpleSocket::ErrorArgs& args)
{
    Poco::SharedPtr<LibSocketErrorArgs> values(new LibSocketErrorArgs);
    values->message = args.message;
    fire(_errorCallback, values);
}
