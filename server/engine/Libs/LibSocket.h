#pragma once

#include <memory>
#include <string>

#include <lua.hpp>
#include <Poco/Mutex.h>
#include <Poco/SharedPtr.h>

#include "Libs/Callback.h"
#include "Libs/Lib.h"
#include "Libs/ScriptMemory.h"
#include "Libs/SimpleSocket.h"

class LibSockets;

// The values of an ondata callback: the received bytes with their length.
class LibSocketDataArgs : public CallbackArgs
{
public:
    std::string data;
    MemoryCharge charge;  // the data's, against the script's memory limit, until it is delivered
    // The connection reads no more until these values are gone: one data callback of a
    // socket waits at a time, and the peer is held back meanwhile.
    SimpleSocket::ReadHold hold;
};

// The values of an onerror callback: the error text.
class LibSocketErrorArgs : public CallbackArgs
{
public:
    std::string message;
};

// Type name of the `socket` module's objects (a LibSocket per userdata).
constexpr char kSocketType[] = "Socket";

// The native state of one Lua Socket object: its current connection (a SimpleSocket,
// made anew for each connect) and the four script functions that receive its events.
// Owned by the Lua userdata and destroyed by its __gc; registered meanwhile with the
// instance's LibSockets, which ends it first when the instance's states go.
//
// Threads: the operations and the destructor run on the event-loop thread, abandon on
// any thread; the event handlers run on the connection's worker (closed also on the
// event loop, from close), copy what they carry and only hand it to Callback::fire.
// Lock order: _socketMutex, then the connection's mutex, then _mutex, then the agent's
// locks (inside Callback::fire).
class LibSocket : public Lib
{
public:
    // Registers with `registry` (may be null).
    LibSocket(ScriptHost* owner, LibSockets* registry);
    // shutDown, then leaves the registry. Never throws.
    ~LibSocket();

    // Starts a connection unless one exists (connecting, connected, failed or ended:
    // connecting again takes close first). Throws Poco::IllegalStateException once the
    // object was abandoned.
    void connect(const std::string& host, int port);
    // Sends all of `text`. Throws Poco::Exception("Socket not connected") without a
    // connection, the socket library's exception when the send fails.
    void write(const std::string& text);
    // Ends and drops the connection; onclose is queued first when it was established.
    // Nothing without a connection. The functions stay for a later connect.
    void close();
    // Whether the connection is established. Throws Poco::NullPointerException without
    // a connection.
    bool connected() const;

    // Replace a handler; the one replaced is cancelled, so its function is released
    // once the calls already queued for it have run.
    void setOnConnect(Poco::SharedPtr<Callback> callback);
    void setOnData(Poco::SharedPtr<Callback> callback);
    void setOnClose(Poco::SharedPtr<Callback> callback);
    void setOnError(Poco::SharedPtr<Callback> callback);

    // Closes the connection and cancels the four handlers: the end of the object, run
    // by the destructor or, when the instance's states go first, by the registry.
    // Never throws.
    void shutDown();
    // Called by the registry as it goes: this object no longer leaves it.
    void forgetRegistry() { _registry = nullptr; }
    // The end of the object from another thread, while the event loop's thread may be in
    // one of the operations: the connection ends at once (SimpleSocket::abort), nothing
    // fires any more and no later connect starts one. What close frees is left to the
    // object's own end on its thread. Never throws.
    void abandon();

    // Delegate targets of the connection's events (worker or event-loop thread).
    void onConnected(SimpleSocket::ConnectedArgs& args);
    void onData(SimpleSocket::DataArgs& args);
    void onClosed(SimpleSocket::ClosedArgs& args);
    void onError(SimpleSocket::ErrorArgs& args);

private:
    void replace(Poco::SharedPtr<Callback>& handle, Poco::SharedPtr<Callback> callback);
    void fire(const Poco::SharedPtr<Callback>& handle, Poco::SharedPtr<CallbackArgs> args);
    void unsubscribe();

    LibSockets* _registry;                  // not owned; null once it has gone
    // The memory limit that received data counts against while it waits for the event
    // loop: set by the first connect (event loop), read by the connection's worker.
    std::shared_ptr<ScriptMemory> _memory;
    // Written on the event-loop thread under _socketMutex, read there without it and
    // by abandon under it.
    Poco::SharedPtr<SimpleSocket> _socket;
    Poco::FastMutex _socketMutex;
    bool _abandoned = false;  // guarded by _socketMutex
    Poco::FastMutex _mutex;
    // guarded by _mutex
    Poco::SharedPtr<Callback> _connectCallback;
    Poco::SharedPtr<Callback> _dataCallback;
    Poco::SharedPtr<Callback> _closeCallback;
    Poco::SharedPtr<Callback> _errorCallback;
};

// Pushes the values of a socket callback: the data or the error text, whole; nothing
// for other values. The module's ArgumentPusher.
int pushSocketArgs(lua_State* state, const CallbackArgs* args);

// Opener of the `socket` module: builds the "Socket" metatable, then the module table,
// whose only entry is new(). Defines no global.
int openSocketLibrary(lua_State* state);
