#include "Libs/Libs.h"

Libs::Libs(ScriptHost* owner)
    : _owner(owner),
      _logger(Poco::Logger::get("Libs")),
      _keyboard(owner),
      _mouse(owner),
      _timer(owner),
      _log(owner),
      _data(owner),
      _http(owner),
      _extension(owner),
      _joystick(owner),
      _screen(owner),
      _digitizer(owner),
      _gpio(owner),
      _sockets(owner)
{
}

void Libs::abandon()
{
    _timer.abandon();
    _sockets.abandon();
    _http.abandon();
}
