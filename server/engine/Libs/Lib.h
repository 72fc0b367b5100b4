#pragma once

#include <Poco/Logger.h>

class ScriptHost;

// Base of every module's per-instance native state: the server whose instance uses
// it (not owned) and the logger "Lib". No virtual operations; states that log under
// a name of their own add a second logger.
class Lib
{
public:
    explicit Lib(ScriptHost* owner);
    Lib(const Lib&) = delete;
    Lib& operator=(const Lib&) = delete;

    ScriptHost* owner() const { return _owner; }
    Poco::Logger& logger() const { return _logger; }

private:
    ScriptHost* _owner;
    Poco::Logger& _logger;
};
