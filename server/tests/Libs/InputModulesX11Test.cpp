// The input modules against a real X server (the test script starts Xvfb): a script's
// calls reach the X11 back end that the input factory picks, watched by an X client
// of the test's own.
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Fakes/XObserver.h"
#include "Input/InputBuilderFactoryImpl.h"
#include "LuaTestSupport.h"

namespace {

class InputModulesX11 : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY"))
            GTEST_SKIP() << "no X display (DISPLAY is not set)";
        observer = std::make_unique<XObserver>();
        if (!observer->display())
            GTEST_SKIP() << "the X display named by DISPLAY does not open";
        factory = std::make_unique<InputBuilderFactoryImpl>();
        if (!factory->x11InUse())
            GTEST_SKIP() << "the input factory did not choose X11 (XDG_SESSION_TYPE names Wayland?)";
        script.host().setInput(factory->getInputBuilder());
    }
    void TearDown() override
    {
        script.host().setInput(nullptr);
    }

    std::unique_ptr<XObserver> observer;
    ScriptState script;
    std::unique_ptr<InputBuilderFactoryImpl> factory;
};

TEST_F(InputModulesX11, MoveToFromAScriptMovesThePointer)
{
    ASSERT_EQ("", script.run("libs.mouse.moveto(100, 200)"));
    EXPECT_TRUE(eventually([&] { return observer->pointer() == std::make_pair(100, 200); }, std::chrono::seconds(2)));
    ASSERT_EQ("", script.run("libs.mouse.moveby(5, -7)"));
    EXPECT_TRUE(eventually([&] { return observer->pointer() == std::make_pair(105, 193); }, std::chrono::seconds(2)));
}

TEST_F(InputModulesX11, TextFromAScriptReachesTheFocusedWindow)
{
    ASSERT_EQ("", script.run("libs.mouse.moveto(200, 200)"));
    // Characters are typed on a spare keycode whose keysym changes per character: the
    // observer reads each key with the map of its moment, so it watches while typing.
    std::vector<XObserved> events;
    std::thread watcher([&] { events = observer->take(4); });
    const std::string error = script.run("libs.keyboard.text('ab')");
    watcher.join();
    ASSERT_EQ("", error);
    // Two presses and two releases reach the window. Which keysym a client reads for
    // each depends on when it fetches the remapped keycode's map (another test's typing
    // may have changed it since), so the back end's own tests check the keysyms.
    int presses = 0, releases = 0;
    for (const XObserved& event : events) {
        presses += event.type == KeyPress;
        releases += event.type == KeyRelease;
    }
    EXPECT_EQ(2, presses);
    EXPECT_EQ(2, releases);
}

} // namespace
