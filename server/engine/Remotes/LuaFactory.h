#pragma once

#include <functional>

#include <Poco/Path.h>

#include "Remotes/Factory.h"

// The factory of remotes with a script: each instance runs the script found at load
// time (a "_linux" or "_lin" variant when one was used). The instances (LuaInstance)
// live in the Server library, above this one, so they are made through a maker that
// the Server installs once at construction. Any thread.
class LuaFactory : public Factory
{
public:
    using InstanceMaker = std::function<Poco::SharedPtr<Instance>(
        Server& server, const Poco::UUID& instanceId, const std::string& remoteId, const Poco::Path& script)>;

    explicit LuaFactory(const Poco::Path& script);

    // A new instance of the script; it makes its Lua state only when created by the
    // agent. Throws Poco::IllegalStateException when no maker is installed.
    Poco::SharedPtr<Instance> create(Server& server, const Poco::UUID& instanceId,
                                     const std::string& remoteId) override;

    const Poco::Path& script() const { return _script; }

    // Installs the maker of every LuaFactory (an empty one removes it). Called by the
    // Server's constructor before any remote loads; thread-safe.
    static void setInstanceMaker(InstanceMaker maker);

private:
    Poco::Path _script;
};
