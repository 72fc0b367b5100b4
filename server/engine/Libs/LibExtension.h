#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <string>
#include <utility>

#include <lua.hpp>
#include <Poco/Mutex.h>
#include <Poco/SharedPtr.h>

#include "Libs/Callback.h"
#include "Libs/ExtensionRequest.h"
#include "Libs/Lib.h"

// The values of one extension result: its data, which reaches the script as one
// string (zero bytes kept), or for a refused result nil and the error text.
class ExtensionReplyArgs : public CallbackArgs
{
public:
    explicit ExtensionReplyArgs(std::string data, std::string error = std::string())
        : data(std::move(data)), error(std::move(error))
    {
    }
    const std::string data;
    const std::string error;
};

// Native state of the `extension` module for one instance: hands the script's
// requests to the host's extension hub, each with a fresh random tag, remembers the
// script's reply function under that tag, and fires it once when a result with the
// tag comes back. Every instance's state hears every result; only the one that queued
// the tag reacts.
//
// queue runs on the event-loop thread; onExtensionCallback on whichever thread posts
// a result. The mutex guards the pending replies. Lock order: the subscription's own
// lock (held by the event during a delivery), the state's mutex, then the agent's
// (through Callback::fire and Callback::cancel). The destructor unsubscribes first,
// which waits for a delivery in progress, so no result reaches a destroyed state.
class LibExtension : public Lib
{
public:
    // Pending replies kept per instance; past this the oldest is forgotten (its
    // function released, never called), so requests that nobody answers cannot grow
    // memory without bound.
    static constexpr std::size_t kMaxPending = 1024;

    explicit LibExtension(ScriptHost* owner);
    ~LibExtension();

    // Gives the request a fresh tag (in place), remembers `callback` under it when
    // set, and queues the request on the host; the entry exists before the request is
    // queued, so an immediate result finds it.
    void queue(ExtensionRequest& request, Poco::SharedPtr<Callback> callback);

    // The result event's delegate target: fires and then cancels the pending function
    // of the tag and forgets it; an unknown tag does nothing.
    void onExtensionCallback(ExtensionCallbackArgs& args);

    // Replies waiting for their result.
    std::size_t pending() const;

private:
    using Entry = std::pair<std::string, Poco::SharedPtr<Callback>>;

    mutable Poco::Mutex _mutex;
    // guarded by _mutex: entries oldest first, and each tag's place in that list
    std::list<Entry> _order;
    std::map<std::string, std::list<Entry>::iterator> _pending;
};

// Opener of the `extension` module (queue); defines no global.
int luaopen_extension(lua_State* state);
