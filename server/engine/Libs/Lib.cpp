#include "Libs/Lib.h"

Lib::Lib(ScriptHost* owner) : _owner(owner), _logger(Poco::Logger::get("Lib"))
{
}
