// The X11 back end against a real X server (the test script starts Xvfb); observed
// with an X client of the test's own.
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <Poco/SharedLibrary.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
// Xlib's macros collide with names of the test framework.
constexpr long kNone = None;
#undef None
#undef Bool
#undef Status

#include "Fakes/CapturingChannel.h"
#include "Fakes/Eventually.h"
#include "Input/XInputBuilder.h"
#include "Input/XLibraryCalls.h"

namespace {

struct Observed
{
    int type;
    unsigned detail;    // keycode or button
    unsigned state;     // modifier state
    KeySym keysym;      // keys: the keysym the event types
};

// A window that takes the keyboard focus and the pointer, and records its events.
class Observer
{
public:
    Observer()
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
    ~Observer()
    {
        if (_display)
            XCloseDisplay(_display);
    }

    Display* display() { return _display; }

    // Waits until `count` key or button events have come (or a second passed).
    std::vector<Observed> take(size_t count)
    {
        std::vector<Observed> events;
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
    Display* _display = nullptr;
    Window _window = 0;
};

class XDisplayFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY"))
            GTEST_SKIP() << "no X display (DISPLAY is not set)";
        observer.reset(new Observer);
        if (!observer->display())
            GTEST_SKIP() << "the X display named by DISPLAY does not open";
        x11.load("libX11.so.6");
        xtest.load("libXtst.so.6");
        builder.reset(new XInputBuilder(x11, xtest));
        ASSERT_TRUE(builder->isAvailable());
        builder->setCharacterDelay(20000);
    }
    void TearDown() override
    {
        builder.reset();
        if (x11.isLoaded())
            x11.unload();
        if (xtest.isLoaded())
            xtest.unload();
    }

    std::unique_ptr<Observer> observer;
    Poco::SharedLibrary x11;
    Poco::SharedLibrary xtest;
    std::unique_ptr<XInputBuilder> builder;
};

}  // namespace

TEST_F(XDisplayFixture, MoveToPlacesThePointerAfterFlush)
{
    builder->moveTo(100, 200, 3).flush();
    EXPECT_TRUE(eventually([&] { return observer->pointer() == std::make_pair(100, 200); }, std::chrono::seconds(2)));
    builder->moveBy(5, -7).flush();
    EXPECT_TRUE(eventually([&] { return observer->pointer() == std::make_pair(105, 193); }, std::chrono::seconds(2)));
}

TEST_F(XDisplayFixture, KeysClicksAndScrollsArriveInTheWindow)
{
    builder->moveTo(200, 200, 0).keyPress("a").click("left").verticalScroll(3).flush();
    const auto events = observer->take(10);
    ASSERT_EQ(10u, events.size());
    EXPECT_EQ(KeyPress, events[0].type);
    EXPECT_EQ(XK_a, events[0].keysym);
    EXPECT_EQ(KeyRelease, events[1].type);
    EXPECT_EQ(ButtonPress, events[2].type);
    EXPECT_EQ(1u, events[2].detail);
    EXPECT_EQ(ButtonRelease, events[3].type);
    for (size_t i = 4; i < 10; ++i) {
        EXPECT_EQ(i % 2 == 0 ? ButtonPress : ButtonRelease, events[i].type);
        EXPECT_EQ(4u, events[i].detail);
    }
}

TEST_F(XDisplayFixture, CharactersAndTextArriveWithTheirKeysyms)
{
    const unsigned typing = builder->typingKeycode();
    ASSERT_NE(0u, typing);
    auto pressesOf = [typing](const std::vector<Observed>& events) {
        std::vector<Observed> presses;
        for (const Observed& event : events)
            if (event.type == KeyPress && event.detail == typing)
                presses.push_back(event);
        return presses;
    };
    builder->character(0xC9);  // É: Shift held around the key
    auto presses = pressesOf(observer->take(4));
    ASSERT_EQ(1u, presses.size());
    EXPECT_EQ(static_cast<KeySym>(0xC9), presses[0].keysym);
    EXPECT_TRUE(presses[0].state & ShiftMask);

    // A client reads each key with the map of its moment: the observer runs beside
    // the typing, which waits after each character for clients to catch up.
    builder->setCharacterDelay(XInputBuilder::kCharacterDelayMicroseconds);
    std::vector<Observed> events;
    std::thread watcher([&] { events = observer->take(4); });
    builder->text("\xC3\xA9\xC5\x82");  // é and ł (a Latin-2 keysym)
    watcher.join();
    presses = pressesOf(events);
    ASSERT_EQ(2u, presses.size());
    EXPECT_EQ(static_cast<KeySym>(0xE9), presses[0].keysym);
    EXPECT_FALSE(presses[0].state & ShiftMask);
    EXPECT_EQ(static_cast<KeySym>(0x1B3), presses[1].keysym);

    // The typing keycode had no keysym before and has none again once the builder goes.
    builder.reset();
    XSync(observer->display(), False);
    int per = 0;
    KeySym* keysyms = XGetKeyboardMapping(observer->display(), static_cast<KeyCode>(typing), 1, &per);
    for (int i = 0; i < per; ++i)
        EXPECT_EQ(static_cast<KeySym>(NoSymbol), keysyms[i]);
    XFree(keysyms);
}

TEST_F(XDisplayFixture, ProtocolErrorsAreLoggedInsteadOfEndingTheProcess)
{
    LogCapture log("XInputBuilder");
    XLibraryCalls calls(x11, xtest);
    calls.installErrorHandler();
    void* display = calls.openDisplay();
    ASSERT_NE(nullptr, display);
    calls.fakeButtonEvent(display, 0, true);  // BadValue
    calls.freeKeycode(display);               // a round trip reads the error
    calls.closeDisplay(display);
    calls.restoreErrorHandler();
    const auto errors = log.channel().texts(Poco::Message::PRIO_ERROR);
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(0u, errors[0].find("X error 2 (BadValue")) << errors[0];
}
