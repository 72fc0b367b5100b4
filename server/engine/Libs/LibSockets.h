#pragma once

#include <cstddef>
#include <set>

#include <Poco/Mutex.h>

#include "Libs/Lib.h"

class LibSocket;

// The socket module's state of one running instance: the Socket objects of its script
// that are still alive. The objects belong to their Lua userdata; this only lets the
// instance end them with its other states (so no socket thread outlives the module
// states, and none fires into a Lua state being closed), before the Lua state closes
// and collects them.
//
// Threads: the event-loop thread (or whichever thread tears the instance down, never
// while a script runs); abandon from any thread. _mutex guards the set; closeAll never
// holds it while a socket ends, abandon does (so that no socket of the set is destroyed
// under it). Lock order: _mutex, then a socket's own locks.
class LibSockets : public Lib
{
public:
    explicit LibSockets(ScriptHost* owner);
    // Shuts every registered socket down and tells it that the registry is gone.
    ~LibSockets();

    // Shuts every registered socket down and forgets it (as the destructor does).
    void closeAll();

    // Ends every connection of the instance from another thread while its script may
    // still run (LibSocket::abandon), now and for every socket the script makes later:
    // the peers see the end at once. What the sockets hold is freed by closeAll or the
    // destructor, on the thread they belong to. Never throws.
    void abandon();

    // On the thread the sockets belong to, once the instance was given up on: shuts
    // every registered socket down (its worker joined, its descriptor closed) and keeps
    // it registered. A given-up instance releases nothing, and the registry is what keeps
    // the sockets reachable while the Lua state that owns them is never closed.
    void endGivenUp();

    // Registers a socket; one added after abandon is abandoned at once.
    void add(LibSocket* socket);
    void remove(LibSocket* socket);
    // The live Socket objects (tests).
    std::size_t size() const;

private:
    mutable Poco::FastMutex _mutex;
    std::set<LibSocket*> _sockets;  // guarded by _mutex; not owned
    bool _abandoned = false;        // guarded by _mutex
};
