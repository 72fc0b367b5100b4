#pragma once

#include <string>
#include <vector>

#include <lua.hpp>

#include "Libs/LibInput.h"

// Native state of the `keyboard` module. Each operation but the look-ups is one
// delivery to the system (one flush); `stroke` is two. Used on the thread of the
// calling script; no lock.
class LibKeyboard : public LibInput
{
public:
    explicit LibKeyboard(ScriptHost* owner);

    void down(const std::string& key);
    void up(const std::string& key);
    void press(const std::string& key);
    void character(int codePoint);
    void text(const std::string& text);
    bool isModifier(const std::string& key);
    // True when the back end knows a code (0 or more) for the name.
    bool isKey(const std::string& key);
    // Presses the modifiers, then the other keys (each in list order), flushes, waits
    // kStrokePause on the calling thread, releases in reverse order and flushes.
    void stroke(const std::vector<std::string>& keys);

    static const int kStrokePauseMs = 50;
};

// Opener of the `keyboard` module; defines no global.
int openKeyboardLibrary(lua_State* state);
