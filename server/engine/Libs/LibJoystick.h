#pragma once

#include <lua.hpp>

#include "Libs/LibInput.h"

// Native state of the `joystick` module: each operation is one delivery to the
// system; `normalize` is a pure range mapping. Used on the thread of the calling
// script; no lock.
class LibJoystick : public LibInput
{
public:
    explicit LibJoystick(ScriptHost* owner);

    void look(int x, int y);
    void rotate(int x, int y);
    void throttle(int value);
    // `value` mapped from inMin..inMax onto outMin..outMax in single precision,
    // rounded half away from zero, then limited by outMax and then by outMin.
    // An empty input range gives outMin.
    static int normalize(int value, int inMin, int inMax, int outMin, int outMax);
};

// Opener of the `joystick` module; defines no global.
int openJoystickLibrary(lua_State* state);
