#pragma once

#include <string>

#include <lua.hpp>

#include "Libs/LibInput.h"

// Native state of the `digitizer` module (pen input): each operation is one delivery
// to the system. Used on the thread of the calling script; no lock.
class LibDigitizer : public LibInput
{
public:
    explicit LibDigitizer(ScriptHost* owner);

    void moveTo(int x, int y);
    void moveBy(int dx, int dy);
    void status(const std::string& status);
};

// Opener of the `digitizer` module; defines no global.
int openDigitizerLibrary(lua_State* state);
