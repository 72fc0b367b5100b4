#include "Libs/LibSockets.h"

#include <vector>

#include "Libs/LibSocket.h"

LibSockets::LibSockets(ScriptHost* owner) : Lib(owner)
{
}

LibSockets::~LibSockets()
{
    closeAll();
}

void LibSockets::closeAll()
{
    std::vector<LibSocket*> sockets;
    {
        Poco::FastMutex::ScopedLock lock(_mutex);
        sockets.assign(_sockets.begin(), _sockets.end());
        _sockets.clear();
    }
    for (LibSocket* socket : sockets) {
        socket->forgetRegistry();
        socket->shutDown();
    }
}

void LibSockets::endGivenUp()
{
    std::vector<LibSocket*> sockets;
    {
        Poco::FastMutex::ScopedLock lock(_mutex);
        sockets.assign(_sockets.begin(), _sockets.end());
    }
    for (LibSocket* socket : sockets)
        socket->shutDown();
}

void LibSockets::abandon()
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    _abandoned = true;
    for (LibSocket* socket : _sockets) socket->abandon();
}

void LibSockets::add(LibSocket* socket)
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    _sockets.insert(socket);
    if (_abandoned) socket->abandon();
}

void LibSockets::remove(LibSocket* socket)
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    _sockets.erase(socket);
}

std::size_t LibSockets::size() const
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    return _sockets.size();
}
