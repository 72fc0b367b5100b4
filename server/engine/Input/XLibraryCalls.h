#pragma once

#include <memory>

#include "Input/XCalls.h"

namespace Poco { class SharedLibrary; }

// `XCalls` on the X11 and XTest libraries loaded at run time. The libraries are not
// owned and must stay loaded while this object lives.
class XLibraryCalls : public XCalls
{
public:
    // Looks up every entry point; throws Poco::NotFoundException naming the first
    // that is missing.
    XLibraryCalls(Poco::SharedLibrary& x11, Poco::SharedLibrary& xtest);
    ~XLibraryCalls() override;

    Display* openDisplay() override;
    void closeDisplay(Display* display) override;
    void flush(Display* display) override;
    void changeKeyboardMapping(Display* display, int keycode, KeySym keysym) override;
    unsigned keysymToKeycode(Display* display, KeySym keysym) override;
    void fakeKeyEvent(Display* display, unsigned keycode, bool press) override;
    void fakeButtonEvent(Display* display, unsigned button, bool press) override;
    void fakeMotionEvent(Display* display, int screen, int x, int y) override;
    void fakeRelativeMotionEvent(Display* display, int dx, int dy) override;
    unsigned freeKeycode(Display* display) override;
    void installErrorHandler() override;
    void restoreErrorHandler() override;
    // True once the connection of the display opened here broke (needs Xlib 1.7 or
    // later; before, Xlib still ends the process). Any thread.
    bool connectionLost() const;

private:
    struct Functions;
    std::unique_ptr<Functions> _fn;
    bool _handlerInstalled = false;
};
