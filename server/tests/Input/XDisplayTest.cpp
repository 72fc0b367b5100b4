// The X11 back end against a real X server (the test script starts Xvfb); observed
// with an X client of the test's own.
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <Poco/Environment.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/Process.h>
#include <Poco/SharedLibrary.h>

#include "Fakes/CapturingChannel.h"
#include "Fakes/Eventually.h"
#include "Fakes/ScopedEnvironment.h"
#include "Fakes/XObserver.h"
#include "Input/XInputBuilder.h"
#include "Input/XLibraryCalls.h"

namespace {

class XDisplayFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY"))
            GTEST_SKIP() << "no X display (DISPLAY is not set)";
        observer.reset(new XObserver);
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

    std::unique_ptr<XObserver> observer;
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
    auto pressesOf = [typing](const std::vector<XObserved>& events) {
        std::vector<XObserved> presses;
        for (const XObserved& event : events)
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
    std::vector<XObserved> events;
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

// Builders come and go on several threads (a status request probes one while a
// restart makes another); Xlib's handlers are process-wide. Whichever builder goes
// first, the one still alive keeps the logging handlers, and Xlib's own come back
// with the last.
TEST_F(XDisplayFixture, ErrorHandlersStayWhileAnyInstallerLives)
{
    builder.reset();
    const XErrorHandler before = XSetErrorHandler(nullptr);
    XSetErrorHandler(before);

    LogCapture log("XInputBuilder");
    XLibraryCalls first(x11, xtest);
    XLibraryCalls second(x11, xtest);
    first.installErrorHandler();
    second.installErrorHandler();
    first.restoreErrorHandler();
    void* display = second.openDisplay();
    ASSERT_NE(nullptr, display);
    second.fakeButtonEvent(display, 0, true);  // BadValue: Xlib's own handler would exit
    second.freeKeycode(display);
    second.closeDisplay(display);
    second.restoreErrorHandler();
    EXPECT_EQ(1u, log.channel().texts(Poco::Message::PRIO_ERROR).size());

    const XErrorHandler after = XSetErrorHandler(nullptr);
    XSetErrorHandler(after);
    EXPECT_EQ(before, after);
}

// The X server going away (the session closed) must not take the server with it:
// the loss is logged once and later input does nothing. Runs against an X server of
// its own, which it ends.
TEST(XConnectionLoss, ALostDisplayIsLoggedAndInputIsDropped)
{
    Poco::Path xvfb;
    if (!Poco::Path::find(Poco::Environment::get("PATH", ""), "Xvfb", xvfb))
        GTEST_SKIP() << "no Xvfb";
    int number = 150 + static_cast<int>(Poco::Process::id() % 700);
    while (Poco::File("/tmp/.X" + std::to_string(number) + "-lock").exists() ||
           Poco::File("/tmp/.X11-unix/X" + std::to_string(number)).exists())
        ++number;
    const std::string name = ":" + std::to_string(number);
    Poco::ProcessHandle server = Poco::Process::launch(
        xvfb.toString(), {name, "-screen", "0", "640x480x24", "-nolisten", "tcp"}, nullptr, nullptr, nullptr);
    ScopedEnvironment display("DISPLAY", name);

    Poco::SharedLibrary x11("libX11.so.6");
    Poco::SharedLibrary xtest("libXtst.so.6");
    std::unique_ptr<XInputBuilder> builder;
    ASSERT_TRUE(eventually(
        [&] {
            builder.reset(new XInputBuilder(x11, xtest));
            return builder->isAvailable();
        },
        std::chrono::seconds(10)));
    builder->moveTo(10, 10, 0).flush();

    LogCapture log("XInputBuilder");
    Poco::Process::kill(server);
    server.wait();
    for (int i = 0; i < 5; ++i)
    {
        builder->moveTo(20 + i, 20, 0).flush();
        builder->keyPress("a");
    }
    builder.reset();
    const std::vector<std::string> errors = log.channel().texts(Poco::Message::PRIO_ERROR);
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ("X connection lost: input is dropped until the server restarts", errors[0]);
}
