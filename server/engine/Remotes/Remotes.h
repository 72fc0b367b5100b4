#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <Poco/Mutex.h>
#include <Poco/SharedPtr.h>

#include "Model/Records.h"
#include "Remotes/Remote.h"

namespace Json { class Value; }
namespace Poco { class Logger; }

class Server;

// Orders remote ids byte by byte with ASCII capitals folded to small letters
// and every other byte compared as a signed value; a leading part sorts first.
struct RemoteIdLess
{
    bool operator()(const std::string& a, const std::string& b) const;
};

// The registry of loaded remotes by id (compared with ASCII case folded).
// Every thread may call every operation: one recursive mutex, held for the
// whole of each operation, guards the entries. It is a leaf lock: nothing
// else is locked while it is held.
class Remotes
{
public:
    Remotes();
    explicit Remotes(Server& server);
    ~Remotes();

    Remotes(const Remotes&) = delete;
    Remotes& operator=(const Remotes&) = delete;

    // Inserts the remote under its id, or replaces the remote of the entry that
    // has that id (the entry keeps its key). Throws Poco::NullPointerException
    // for an empty pointer.
    void add(const Poco::SharedPtr<Remote>& remote);

    bool contains(const std::string& id) const;

    // The registered remote, or an empty pointer.
    Poco::SharedPtr<Remote> find(const std::string& id) const;

    void clear();

    // The keys, in registry order.
    std::vector<std::string> getIds() const;
    std::size_t count() const;

    // The record hash of an enabled remote's layout. Throws Poco::Exception
    // "unknown or missing remote: <id>" or "remote is disabled".
    std::int32_t getLayoutHash(const std::string& id) const;

    // A copy of an enabled remote's layout with Hash set; throws as getLayoutHash.
    Layout getLayout(const std::string& id) const;

    // A copy of an enabled remote's description; throws as getLayoutHash.
    RemoteInfo getRemoteInfo(const std::string& id) const;

    // The descriptions of the enabled remotes sorted by name, with the list hash.
    RemoteList getRemoteList() const;
    std::int32_t getRemoteListHash() const;

    // One entry (ID and Hash only) per enabled remote whose layout the client
    // lacks or holds with another hash, in registry order. Only cached layouts
    // with both ID and Hash count; the first of a repeated ID wins.
    std::vector<Layout> getChangedLayouts(const std::vector<Layout>& cached) const;
    std::vector<Layout> getLayouts() const;

    // One hash over the remote list and every enabled remote's layout.
    std::int32_t getStateHash() const;

    // Every registered remote (disabled ones too) as a JSON array.
    Json::Value toJson() const;

    // The registry's lock, for code that changes a registered remote's settings
    // in place; hold it only while changing them.
    Poco::Mutex& mutex() const { return _mutex; }

private:
    using Map = std::map<std::string, Poco::SharedPtr<Remote>, RemoteIdLess>;

    const Remote& enabledRemote(const std::string& id) const;  // mutex held
    RemoteList buildRemoteList() const;                        // mutex held

    Poco::Logger& _logger;
    Server* _server;

    mutable Poco::Mutex _mutex;
    Map _remotes;  // guarded by _mutex
};
