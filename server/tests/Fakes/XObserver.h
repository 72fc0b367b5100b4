#pragma once

// An X client of the test's own that watches what the input back ends deliver: a
// window that takes the keyboard focus and the pointer and records its key and button
// events, and the pointer position. Include only in tests linked to X11.
//
// Tests of several executables share one display while ctest runs them in parallel,
// and each moves the one pointer and takes the focus: an observer holds an exclusive
// lock (flock on a file named after $DISPLAY) from before it opens the display until
// it is destroyed, so tests that watch the display run one at a time.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
// Xlib's macros collide with names of the test framework.
constexpr long kNone = None;
#undef None
#undef Bool
#undef Status

#include "Fakes/Eventually.h"

struct XObserved
{
    int type;
    unsigned detail;    // keycode or button
    unsigned state;     // modifier state
    KeySym keysym;      // keys: the keysym the event types
};

// The lock on the display named by $DISPLAY, held while the object lives.
class XDisplayLock
{
public:
    XDisplayLock()
    {
        const char* display = std::getenv("DISPLAY");
        std::string path = "/tmp/zr-test-display";
        for (const char* c = display ? display : ""; *c; ++c) path += (*c == '/' ? '_' : *c);
        _fd = ::open((path + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
        while (_fd >= 0 && ::flock(_fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~XDisplayLock()
    {
        if (_fd >= 0) ::close(_fd);
    }
    XDisplayLock(const XDisplayLock&) = delete;
    XDisplayLock& operator=(const XDisplayLock&) = delete;

private:
    int _fd = -1;
};

// A window that takes the keyboard focus and the pointer, and records its events.
class XObserver
{
public:
    XObserver()
    {
        // Xvfb started without -noreset resets when its last client leaves, and refuses
        // connections meanwhile.
        if (!eventually([this] { return (_display = XOpenDisplay(nullptr)) != nullptr; }, std::chrono::seconds(3)))
            return;
        _window = XCreateSimpleWindow(_display, DefaultRootWindow(_display), 0, 0, 400, 400, 0, 0, 0);
        XSelectInput(_display, _window, KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                                            StructureNotifyMask);
        XMapRaised(_display, _window);
        XEvent event;
        do
            XNextEvent(_display, &event);
        while (event.type != MapNotify);
        XSetInputFocus(_display, _window, RevertToParent, CurrentTime);
        XWarpPointer(_display, kNone, _window, 0, 0, 0, 0, 200, 200);
        XSync(_display, False);
    }
    ~XObserver()
    {
        if (_display)
            XCloseDisplay(_display);
    }

    Display* display() { return _display; }

    // Waits until `count` key or button events have come (or a second passed).
    std::vector<XObserved> take(size_t count)
    {
        std::vector<XObserved> events;
        eventually(
            [&] {
                while (XPending(_display)) {
                    XEvent event;
                    XNextEvent(_display, &event);
                    if (event.type == MappingNotify) {
                        XRefreshKeyboardMapping(&event.xmapping);
                    } else if (event.type == KeyPress || event.type == KeyRelease) {
                        char text[8];
                        KeySym keysym = 0;
                        XLookupString(&event.xkey, text, sizeof text, &keysym, nullptr);
                        events.push_back({event.type, event.xkey.keycode, event.xkey.state, keysym});
                    } else if (event.type == ButtonPress || event.type == ButtonRelease) {
                        events.push_back({event.type, event.xbutton.button, event.xbutton.state, 0});
                    }
                }
                return events.size() >= count;
            },
            std::chrono::seconds(1));
        return events;
    }

    std::pair<int, int> pointer()
    {
        Window root, child;
        int x = 0, y = 0, wx, wy;
        unsigned mask;
        XQueryPointer(_display, DefaultRootWindow(_display), &root, &child, &x, &y, &wx, &wy, &mask);
        return {x, y};
    }

private:
    XDisplayLock _lock;  // first: taken before the display opens, released after it closes
    Display* _display = nullptr;
    Window _window = 0;
};
