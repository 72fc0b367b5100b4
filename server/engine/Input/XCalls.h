#pragma once

#include <vector>

// The X11 and XTest entry points that the X11 back end calls, behind one table so
// that tests can fake it. The display is an opaque handle (Xlib's Display*); keysyms
// are Xlib's KeySym, keycodes 8 to 255. Used by one thread at a time.
class XCalls
{
public:
    using Display = void;
    using KeySym = unsigned long;

    virtual ~XCalls() = default;

    // XOpenDisplay of the default display (DISPLAY); null when none opens.
    virtual Display* openDisplay() = 0;
    virtual void closeDisplay(Display* display) = 0;
    virtual void flush(Display* display) = 0;
    // Binds `keysym` alone to `keycode` (NoSymbol, 0, clears it).
    virtual void changeKeyboardMapping(Display* display, int keycode, KeySym keysym) = 0;
    // 0 when no key of the keyboard map has the keysym.
    virtual unsigned keysymToKeycode(Display* display, KeySym keysym) = 0;
    virtual void fakeKeyEvent(Display* display, unsigned keycode, bool press) = 0;
    virtual void fakeButtonEvent(Display* display, unsigned button, bool press) = 0;
    // Screen -1 is the screen of the pointer.
    virtual void fakeMotionEvent(Display* display, int screen, int x, int y) = 0;
    virtual void fakeRelativeMotionEvent(Display* display, int dx, int dy) = 0;
    // A keycode between the display's first and last keycode that has no keysym,
    // the highest such; 0 when every keycode has one.
    virtual unsigned freeKeycode(Display* display) = 0;
    // Makes X protocol errors log on the logger "XInputBuilder" instead of ending
    // the process (Xlib's own handler exits), and so does a broken connection, after
    // which every call but closeDisplay does nothing; `restoreErrorHandler` puts back
    // the handlers that were there before. The handlers are process-wide: they stay in
    // while any object that installed them has not restored them, whatever threads
    // the objects live on.
    virtual void installErrorHandler() = 0;
    virtual void restoreErrorHandler() = 0;
};
