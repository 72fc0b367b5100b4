#pragma once

#include <Poco/Logger.h>

#include "Libs/LibData.h"
#include "Libs/LibExtension.h"
#include "Libs/LibDigitizer.h"
#include "Libs/LibGPIO.h"
#include "Libs/LibHttp.h"
#include "Libs/LibJoystick.h"
#include "Libs/LibKeyboard.h"
#include "Libs/LibLog.h"
#include "Libs/LibMouse.h"
#include "Libs/LibScreen.h"
#include "Libs/LibSockets.h"
#include "Libs/LibTimer.h"

class ScriptHost;

// The native states of the built-in modules for one running instance (or one
// pre-run of a script), held by value in this order: keyboard, mouse, timer, log,
// data, http, extension, joystick, screen, digitizer, gpio, sockets. They are built in that
// order and destroyed in reverse; when a constructor throws, those already built are
// destroyed and the exception goes on. Member of the InstanceContext, so it lives
// and dies with it. States are used on the event-loop thread (abandon on any thread);
// each guards its own data where its threads share it.
class Libs
{
public:
    explicit Libs(ScriptHost* owner);
    Libs(const Libs&) = delete;
    Libs& operator=(const Libs&) = delete;

    ScriptHost* owner() const { return _owner; }

    LibKeyboard& keyboard() { return _keyboard; }
    LibMouse& mouse() { return _mouse; }
    LibTimer& timer() { return _timer; }
    LibLog& log() { return _log; }
    LibData& data() { return _data; }
    LibHttp& http() { return _http; }
    LibExtension& extension() { return _extension; }
    LibJoystick& joystick() { return _joystick; }
    LibScreen& screen() { return _screen; }
    LibDigitizer& digitizer() { return _digitizer; }
    LibGPIO& gpio() { return _gpio; }
    LibSockets& sockets() { return _sockets; }

    // Ends what the states run on threads of their own once the instance was given up on,
    // from the thread that gives up, while the instance's own thread may still be inside a
    // module call: the timers stop, the sockets' connections end and the http requests in
    // flight are cancelled; later ones are refused. Waits for no thread: what they hold is
    // freed with the states. Never throws; never called while the states are destroyed.
    void abandon();

private:
    ScriptHost* _owner;
    Poco::Logger& _logger;
    // The states, in construction order.
    LibKeyboard _keyboard;
    LibMouse _mouse;
    LibTimer _timer;
    LibLog _log;
    LibData _data;
    LibHttp _http;
    LibExtension _extension;
    LibJoystick _joystick;
    LibScreen _screen;
    LibDigitizer _digitizer;
    LibGPIO _gpio;
    // Last, so the sockets end first: no socket thread outlives the other states.
    LibSockets _sockets;
};
