#pragma once

#include <cstdint>
#include <string>

#include <lua.hpp>

#include "Libs/LibInput.h"

// Native state of the `mouse` module. Each operation but `position` is one delivery
// to the system (one flush). Used on the thread of the calling script; no lock.
class LibMouse : public LibInput
{
public:
    explicit LibMouse(ScriptHost* owner);

    void moveRaw(int dx, int dy);
    void moveBy(int dx, int dy);
    // The monitor is passed on as given (-1: none named).
    void moveTo(int x, int y, int monitor);
    void down(const std::string& button);
    void up(const std::string& button);
    void click(const std::string& button);
    void doubleClick(const std::string& button);
    void vscroll(int amount);
    void hscroll(int amount);
    void dragBegin();
    void dragEnd();
    // x in the low 32 bits, y in the high 32 bits; no flush.
    std::int64_t position(int monitor);
};

// Opener of the `mouse` module; defines no global.
int openMouseLibrary(lua_State* state);
