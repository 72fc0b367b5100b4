#include "Remotes/LuaFactory.h"

#include <Poco/Exception.h>
#include <Poco/Mutex.h>

namespace {

Poco::FastMutex& makerMutex()
{
    static Poco::FastMutex mutex;
    return mutex;
}

LuaFactory::InstanceMaker& maker()
{
    static LuaFactory::InstanceMaker instanceMaker;
    return instanceMaker;
}

} // namespace

LuaFactory::LuaFactory(const Poco::Path& script) : _script(script)
{
}

Poco::SharedPtr<Instance> LuaFactory::create(Server& server, const Poco::UUID& instanceId,
                                             const std::string& remoteId)
{
    InstanceMaker make;
    {
        Poco::FastMutex::ScopedLock lock(makerMutex());
        make = maker();
    }
    if (!make)
        throw Poco::IllegalStateException("no Lua instance maker installed");
    return make(server, instanceId, remoteId, _script);
}

void LuaFactory::setInstanceMaker(InstanceMaker instanceMaker)
{
    Poco::FastMutex::ScopedLock lock(makerMutex());
    maker() = std::move(instanceMaker);
}
