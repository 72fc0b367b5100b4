#pragma once

#include <string>
#include <utility>

#include <Poco/SharedPtr.h>

#include "Model/Records.h"
#include "Remotes/Factory.h"
#include "Remotes/RemoteMeta.h"
#include "Remotes/SettingsStore.h"

// The record of one loaded remote. Built by the loader, held through
// Poco::SharedPtr<Remote> by the registry and (read-only, as ConstRemotePtr) by
// whoever looks it up. After registration it changes only through
// Remotes::update: a reload registers a new record in its place.
struct Remote
{
    Remote() = default;
    Remote(const Remote&) = delete;
    Remote& operator=(const Remote&) = delete;

    std::string id;        // the registry key
    std::string metaPath;  // the "meta.prop" it was loaded from
    RemoteMeta meta;
    RemoteInfo info;       // what clients receive in the remote list
    Layout layout;         // never has its Hash set
    // Locks itself: scripts and the HTTP interface read and write it through a
    // read-only handle, without the registry's lock.
    mutable SettingsStore settings;
    Poco::SharedPtr<Factory> factory;  // null for a disabled remote
};

// The remote's settings file: the one the loader read, else the name its metadata
// gives (or "settings.prop") in the remote's folder, so a remote loaded without the
// file saves where its next load finds it, never relative to the working folder.
std::string settingsFilePath(const Remote& remote);

// A shared, read-only handle of a registered remote, as lookups give it: it keeps
// the record alive like the Poco::SharedPtr it holds, but gives no write access,
// so what the registry keeps of the record (its hashes) stays true.
class ConstRemotePtr
{
public:
    ConstRemotePtr() = default;
    explicit ConstRemotePtr(Poco::SharedPtr<Remote> remote) : _remote(std::move(remote)) {}

    // Throw Poco::NullPointerException when empty.
    const Remote& operator*() const { return *_remote; }
    const Remote* operator->() const { return &*_remote; }

    // Null when empty.
    const Remote* get() const { return _remote.get(); }
    bool isNull() const { return _remote.isNull(); }
    explicit operator bool() const { return !_remote.isNull(); }

private:
    Poco::SharedPtr<Remote> _remote;
};
