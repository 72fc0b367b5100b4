#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "Input/XCalls.h"

// X entry points without a display server: every call is recorded as a line of text
// ("key 38 down", "button 4 up", "map 255 0xc9", "motion -1 100 200", "flush"...).
// Keysyms resolve through `keycodes`; the display is a fixed handle unless `noDisplay`.
class FakeXCalls : public XCalls
{
public:
    struct Shared
    {
        std::vector<std::string> lines;
        bool noDisplay = false;
        unsigned freeKeycode = 255;
        bool errorHandlerInstalled = false;
        // keysym -> keycode; keysyms not listed have no keycode
        std::vector<std::pair<KeySym, unsigned>> keycodes = {{0x41, 38}, {0xFFE1, 50}, {0xFF0D, 36}, {0xFFE3, 37}};
    };

    // `shared` outlives the fake (the builder owns the fake; the test keeps `shared`).
    explicit FakeXCalls(Shared& shared) : _s(shared) {}

    Display* openDisplay() override { return _s.noDisplay ? nullptr : reinterpret_cast<Display*>(&_s); }
    void closeDisplay(Display*) override { _s.lines.push_back("close"); }
    void flush(Display*) override { _s.lines.push_back("flush"); }
    void changeKeyboardMapping(Display*, int keycode, KeySym keysym) override
    {
        _s.lines.push_back("map " + std::to_string(keycode) + " " + hex(keysym));
    }
    unsigned keysymToKeycode(Display*, KeySym keysym) override
    {
        for (const auto& entry : _s.keycodes)
            if (entry.first == keysym)
                return entry.second;
        return 0;
    }
    void fakeKeyEvent(Display*, unsigned keycode, bool press) override
    {
        _s.lines.push_back("key " + std::to_string(keycode) + (press ? " down" : " up"));
    }
    void fakeButtonEvent(Display*, unsigned button, bool press) override
    {
        _s.lines.push_back("button " + std::to_string(button) + (press ? " down" : " up"));
    }
    void fakeMotionEvent(Display*, int screen, int x, int y) override
    {
        _s.lines.push_back("motion " + std::to_string(screen) + " " + std::to_string(x) + " " + std::to_string(y));
    }
    void fakeRelativeMotionEvent(Display*, int dx, int dy) override
    {
        _s.lines.push_back("relative " + std::to_string(dx) + " " + std::to_string(dy));
    }
    unsigned freeKeycode(Display*) override { return _s.freeKeycode; }
    void installErrorHandler() override { _s.errorHandlerInstalled = true; }
    void restoreErrorHandler() override { _s.errorHandlerInstalled = false; }

    static std::string hex(KeySym keysym)
    {
        char text[32];
        std::snprintf(text, sizeof text, "0x%lx", keysym);
        return text;
    }

private:
    Shared& _s;
};
