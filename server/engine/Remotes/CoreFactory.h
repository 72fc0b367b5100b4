#pragma once

#include "Remotes/Factory.h"

// The factory of remotes without a script: makes CoreInstances. Any thread.
class CoreFactory : public Factory
{
public:
    Poco::SharedPtr<Instance> create(Server& server, const Poco::UUID& instanceId,
                                     const std::string& remoteId) override;
};
