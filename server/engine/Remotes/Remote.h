#pragma once

#include <string>

#include "Model/Records.h"
#include "Remotes/RemoteMeta.h"

// The record of one loaded remote. Built by the loader, held through
// Poco::SharedPtr<Remote> by the registry and by whoever looks it up, and never
// changed after registration: a reload registers a new record in its place.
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
};
