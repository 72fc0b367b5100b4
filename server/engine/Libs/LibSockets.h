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
// while a script runs). _mutex guards the set; it is never held while a socket ends.
class LibSockets : public Lib
{
public:
    explicit LibSockets(ScriptHost* owner);
    // Shuts every registered socket down and tells it that the registry is gone.
    ~LibSockets();

    // Shuts every registered socket down and forgets it (as the destructor does).
    void closeAll();

    void add(LibSocket* socket);
    void remove(LibSocket* socket);
    // The live Socket objects (tests).
    std::size_t size() const;

private:
    mutable Poco::FastMutex _mutex;
    std::set<LibSocket*> _sockets;  // guarded by _mutex; not owned
};
