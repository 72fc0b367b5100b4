#include "Input/XLibraryCalls.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <Poco/Logger.h>
#include <Poco/SharedLibrary.h>

// Only the declarations of the X headers are used: every function is taken from the
// libraries loaded at run time, so the server never links X11.
struct XLibraryCalls::Functions
{
    decltype(&::XOpenDisplay) openDisplay;
    decltype(&::XCloseDisplay) closeDisplay;
    decltype(&::XFlush) flush;
    decltype(&::XChangeKeyboardMapping) changeKeyboardMapping;
    decltype(&::XKeysymToKeycode) keysymToKeycode;
    decltype(&::XTestFakeKeyEvent) fakeKeyEvent;
    decltype(&::XTestFakeButtonEvent) fakeButtonEvent;
    decltype(&::XTestFakeMotionEvent) fakeMotionEvent;
    decltype(&::XTestFakeRelativeMotionEvent) fakeRelativeMotionEvent;
    decltype(&::XSetErrorHandler) setErrorHandler;
    decltype(&::XGetErrorText) getErrorText;
    decltype(&::XDisplayKeycodes) displayKeycodes;
    decltype(&::XGetKeyboardMapping) getKeyboardMapping;
    decltype(&::XFree) free;
    decltype(&::XSetIOErrorHandler) setIOErrorHandler;
    // Only in Xlib 1.7 and later; null before.
    decltype(&::XSetIOErrorExitHandler) setIOErrorExitHandler = nullptr;
    // Set by the exit handler when the connection to the X server broke: every later
    // call is skipped (the display is dead, only closing it is left).
    std::atomic<bool> lost{false};
};

namespace {

template <typename Function>
void lookUp(Poco::SharedLibrary& library, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(library.getSymbol(name));
}

// XGetErrorText of the libraries of the live builders (one libX11 per process).
std::atomic<decltype(&::XGetErrorText)> errorText{nullptr};

int logError(Display* display, XErrorEvent* error)
{
    char text[256] = "";
    if (auto getText = errorText.load())
        getText(display, error->error_code, text, sizeof text);
    char line[400];
    std::snprintf(line, sizeof line, "X error %d (%s) of request %d.%d on resource 0x%lx", error->error_code, text,
                  error->request_code, error->minor_code, static_cast<unsigned long>(error->resourceid));
    Poco::Logger::get("XInputBuilder").error(line);
    return 0;
}

// Xlib calls this first when the connection breaks (the X server ended, the session
// closed); its own handler would print and then end the process.
int logConnectionLost(Display*)
{
    Poco::Logger::get("XInputBuilder").error("X connection lost: input is dropped until the server restarts");
    return 0;
}

// Then this one, per display: returning from it (rather than exiting, as Xlib's own
// does) keeps the server running with the display marked dead.
void markConnectionLost(Display*, void* lost)
{
    static_cast<std::atomic<bool>*>(lost)->store(true);
}

// Xlib's handlers are process-wide while builders come and go on several threads (a
// status request probes one while a restart makes another): ours go in with the first
// installer and the ones found then come back with the last, under one lock.
struct SharedHandlers
{
    std::mutex mutex;
    int users = 0;
    XErrorHandler previousHandler = nullptr;
    XIOErrorHandler previousIOHandler = nullptr;
};

SharedHandlers& sharedHandlers()
{
    static SharedHandlers handlers;
    return handlers;
}

}  // namespace

XLibraryCalls::XLibraryCalls(Poco::SharedLibrary& x11, Poco::SharedLibrary& xtest) : _fn(new Functions)
{
    lookUp(x11, "XOpenDisplay", _fn->openDisplay);
    lookUp(x11, "XCloseDisplay", _fn->closeDisplay);
    lookUp(x11, "XFlush", _fn->flush);
    lookUp(x11, "XChangeKeyboardMapping", _fn->changeKeyboardMapping);
    lookUp(x11, "XKeysymToKeycode", _fn->keysymToKeycode);
    lookUp(xtest, "XTestFakeKeyEvent", _fn->fakeKeyEvent);
    lookUp(xtest, "XTestFakeButtonEvent", _fn->fakeButtonEvent);
    lookUp(xtest, "XTestFakeMotionEvent", _fn->fakeMotionEvent);
    lookUp(xtest, "XTestFakeRelativeMotionEvent", _fn->fakeRelativeMotionEvent);
    lookUp(x11, "XSetErrorHandler", _fn->setErrorHandler);
    lookUp(x11, "XGetErrorText", _fn->getErrorText);
    lookUp(x11, "XDisplayKeycodes", _fn->displayKeycodes);
    lookUp(x11, "XGetKeyboardMapping", _fn->getKeyboardMapping);
    lookUp(x11, "XFree", _fn->free);
    lookUp(x11, "XSetIOErrorHandler", _fn->setIOErrorHandler);
    if (x11.hasSymbol("XSetIOErrorExitHandler"))
        lookUp(x11, "XSetIOErrorExitHandler", _fn->setIOErrorExitHandler);
}

XLibraryCalls::~XLibraryCalls()
{
    restoreErrorHandler();
}

XCalls::Display* XLibraryCalls::openDisplay()
{
    ::Display* display = _fn->openDisplay(nullptr);
    if (display && _fn->setIOErrorExitHandler)
        _fn->setIOErrorExitHandler(display, &markConnectionLost, &_fn->lost);
    return display;
}

bool XLibraryCalls::connectionLost() const
{
    return _fn->lost;
}

void XLibraryCalls::closeDisplay(Display* display)
{
    _fn->closeDisplay(static_cast<::Display*>(display));
}

void XLibraryCalls::flush(Display* display)
{
    if (_fn->lost)
        return;
    _fn->flush(static_cast<::Display*>(display));
}

void XLibraryCalls::changeKeyboardMapping(Display* display, int keycode, KeySym keysym)
{
    if (_fn->lost)
        return;
    ::KeySym keysyms[1] = {keysym};
    _fn->changeKeyboardMapping(static_cast<::Display*>(display), keycode, 1, keysyms, 1);
}

unsigned XLibraryCalls::keysymToKeycode(Display* display, KeySym keysym)
{
    if (_fn->lost)
        return 0;
    return _fn->keysymToKeycode(static_cast<::Display*>(display), keysym);
}

void XLibraryCalls::fakeKeyEvent(Display* display, unsigned keycode, bool press)
{
    if (_fn->lost)
        return;
    _fn->fakeKeyEvent(static_cast<::Display*>(display), keycode, press ? True : False, CurrentTime);
}

void XLibraryCalls::fakeButtonEvent(Display* display, unsigned button, bool press)
{
    if (_fn->lost)
        return;
    _fn->fakeButtonEvent(static_cast<::Display*>(display), button, press ? True : False, CurrentTime);
}

void XLibraryCalls::fakeMotionEvent(Display* display, int screen, int x, int y)
{
    if (_fn->lost)
        return;
    _fn->fakeMotionEvent(static_cast<::Display*>(display), screen, x, y, CurrentTime);
}

void XLibraryCalls::fakeRelativeMotionEvent(Display* display, int dx, int dy)
{
    if (_fn->lost)
        return;
    _fn->fakeRelativeMotionEvent(static_cast<::Display*>(display), dx, dy, CurrentTime);
}

unsigned XLibraryCalls::freeKeycode(Display* display)
{
    if (_fn->lost)
        return 0;
    auto* xdisplay = static_cast<::Display*>(display);
    int first = 0;
    int last = 0;
    _fn->displayKeycodes(xdisplay, &first, &last);
    if (first < 8 || last > 255 || last < first)
        return 0;
    int perKeycode = 0;
    ::KeySym* keysyms = _fn->getKeyboardMapping(xdisplay, static_cast<KeyCode>(first), last - first + 1, &perKeycode);
    if (!keysyms)
        return 0;
    unsigned found = 0;
    for (int keycode = last; keycode >= first && !found; --keycode) {
        const ::KeySym* row = keysyms + (keycode - first) * perKeycode;
        bool empty = true;
        for (int i = 0; i < perKeycode; ++i)
            empty = empty && row[i] == NoSymbol;
        if (empty)
            found = static_cast<unsigned>(keycode);
    }
    _fn->free(keysyms);
    return found;
}

void XLibraryCalls::installErrorHandler()
{
    if (_handlerInstalled)
        return;
    SharedHandlers& shared = sharedHandlers();
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (shared.users++ == 0) {
        errorText = _fn->getErrorText;
        shared.previousHandler = _fn->setErrorHandler(&logError);
        shared.previousIOHandler = _fn->setIOErrorHandler(&logConnectionLost);
    }
    _handlerInstalled = true;
}

void XLibraryCalls::restoreErrorHandler()
{
    if (!_handlerInstalled)
        return;
    SharedHandlers& shared = sharedHandlers();
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (--shared.users == 0) {
        _fn->setErrorHandler(shared.previousHandler);
        _fn->setIOErrorHandler(shared.previousIOHandler);
        errorText = nullptr;
    }
    _handlerInstalled = false;
}
