#include "Libs/Libs.h"

Libs::Libs(ScriptHost* owner)
    : _owner(owner),
      _logger(Poco::Logger::get("Libs")),
      _timer(owner),
      _log(owner),
      _data(owner),
      _http(owner),
      _extension(owner),
      _screen(owner),
      _gpio(owner)
{
}
