#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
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
// whole of each operation, guards the entries and the hashes kept of them. It
// is a leaf lock: nothing else is locked while it is held.
//
// The record hashes of each remote's layout and description, the list hash and
// the state hash are kept until the registry changes. Lookups hand out
// read-only records, so a registered remote changes only through add (a new
// record) or update; whoever added a record changes it no more.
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
    // for an empty pointer. The caller changes the record no more (see update).
    void add(const Poco::SharedPtr<Remote>& remote);

    bool contains(const std::string& id) const;

    // The registered remote (read-only), or an empty pointer.
    ConstRemotePtr find(const std::string& id) const;

    // Changes the registered remote `id` in place: runs `change` on it under the
    // registry's lock (which therefore must lock nothing else and may save the
    // remote's settings) and forgets the hashes kept of it. False, without
    // running `change`, when no entry has the id. What `change` throws passes.
    bool update(const std::string& id, const std::function<void(Remote&)>& change);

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

    // The registry's lock, held by every operation (update included): hold it
    // to make several calls one step. Change a registered remote through update.
    Poco::Mutex& mutex() const { return _mutex; }

private:
    // One registered remote and the record hashes of its layout and
    // description, made when first asked for.
    struct Entry
    {
        Poco::SharedPtr<Remote> remote;
        mutable bool hashed = false;
        mutable std::uint32_t layoutHash = 0;
        mutable std::uint32_t infoHash = 0;
    };
    using Map = std::map<std::string, Entry, RemoteIdLess>;

    // All below: mutex held.
    const Entry& enabledEntry(const std::string& id) const;
    const Entry& hashed(const Entry& entry) const;
    // The enabled entries in the order of the remote list.
    std::vector<const Entry*> listOrder() const;
    std::int32_t listHash() const;
    // Forgets the list and state hashes (an entry's own go with the entry).
    void changed();

    Poco::Logger& _logger;
    Server* _server;

    mutable Poco::Mutex _mutex;
    // guarded by _mutex
    Map _remotes;
    mutable std::optional<std::int32_t> _listHash;
    // Read without the lock (every sync request asks for it); kNoStateHash while
    // unknown. Written under _mutex only.
    static constexpr std::int64_t kNoStateHash = INT64_MIN;
    mutable std::atomic<std::int64_t> _stateHash{kNoStateHash};
};
