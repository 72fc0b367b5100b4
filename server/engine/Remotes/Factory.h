#pragma once

#include <string>

#include <Poco/SharedPtr.h>
#include <Poco/UUID.h>

#include "Libs/Instance.h"

class Server;

// Makes the running instances of one remote. Every loaded remote carries one
// (Remote::factory): the agent asks it for an instance and drives the instance
// through the Instance operations, never knowing which kind it got.
class Factory
{
public:
    virtual ~Factory() = default;

    // A new instance, owned by the returned pointer; two calls never share state.
    virtual Poco::SharedPtr<Instance> create(Server& server, const Poco::UUID& instanceId,
                                             const std::string& remoteId) = 0;
};
