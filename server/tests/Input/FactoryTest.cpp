#include <cstdlib>
#include <cstring>
#include <string>

#include <linux/uinput.h>

#include <gtest/gtest.h>
#include <json/json.h>
#include <Poco/Exception.h>

#include "App/TempFolder.h"
#include "Fakes/CapturingChannel.h"
#include "Fakes/RecordingUInputCalls.h"
#include "Input/InputBuilder.h"
#include "Input/InputBuilderFactoryImpl.h"
#include "Input/ScreenSize.h"

#include <X11/Xlib.h>

namespace {

// Sets (or with null, unsets) an environment variable while it lives.
class ScopedEnv
{
public:
    ScopedEnv(const char* name, const char* value) : _name(name)
    {
        if (const char* old = std::getenv(name))
            _old = old, _had = true;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (_had)
            setenv(_name.c_str(), _old.c_str(), 1);
        else
            unsetenv(_name.c_str());
    }

private:
    std::string _name;
    std::string _old;
    bool _had = false;
};

bool hasDisplay()
{
    const char* display = std::getenv("DISPLAY");
    return display && *display;
}

Json::Value inputStatus(const InputBuilderFactoryImpl& factory)
{
    Json::Value root;
    factory.status(root);
    return root["input"];
}

bool contains(const std::vector<std::string>& texts, const std::string& text)
{
    for (const std::string& t : texts)
        if (t.find(text) != std::string::npos)
            return true;
    return false;
}

}  // namespace

TEST(InputFactory, WaylandGoesStraightToUInput)
{
    ScopedEnv session("XDG_SESSION_TYPE", "wayland");
    LogCapture log("InputBuilderFactoryImpl");
    RecordingUInputCalls calls;
    InputBuilderFactoryImpl::Options options;
    options.uinputCalls = &calls;
    options.x11Library = "libc.so.6";  // would fail the start if it were loaded
    options.drmRoot = "/nonexistent";
    InputBuilderFactoryImpl factory(options);
    const std::vector<std::string> expected = {"XDG_SESSION_TYPE=wayland",
                                               "since wayland WAS detected. try to fallback to uinput instead...",
                                               "falling back to uinput...",
                                               "uinput pointer spans the screen: 1920x1080 (setting input.screen-size)",
                                               "uinput client available"};
    EXPECT_EQ(expected, log.channel().texts());
    EXPECT_FALSE(factory.x11InUse());
    ASSERT_FALSE(factory.getInputBuilder().isNull());
    EXPECT_EQ(30, factory.getInputBuilder()->keyCode("a"));  // the uinput names
    const Json::Value input = inputStatus(factory);
    EXPECT_TRUE(input["available"].asBool());
    EXPECT_EQ("uinput (X11 not available)", input["mode"].asString());
}

TEST(InputFactory, NoBackEndIsNoErrorAndReportsNone)
{
    ScopedEnv session("XDG_SESSION_TYPE", "x11-wayland");
    LogCapture log("InputBuilderFactoryImpl");
    RecordingUInputCalls calls;
    calls.failOpen = {"/dev/uinput", "/dev/input/uinput"};
    InputBuilderFactoryImpl::Options options;
    options.uinputCalls = &calls;
    InputBuilderFactoryImpl factory(options);
    EXPECT_TRUE(factory.getInputBuilder().isNull());
    EXPECT_EQ("uinput not available", log.channel().texts().back());
    const Json::Value input = inputStatus(factory);
    EXPECT_FALSE(input["available"].asBool());
    EXPECT_EQ("None (access denied and/or X11 not available)", input["mode"].asString());
}

// The start tells the user why there is no back end: what kept X11 out, and uinput.
TEST(InputFactory, NoBackEndSaysWhyNeitherServes)
{
    const struct
    {
        const char* session;
        const char* display;
        const char* xtestLibrary;
        bool uinputMissing;  // else there, but refused
        const char* reason;
    } cases[] = {
        {"wayland", ":0", "libXtst.so.6", true,
         "a Wayland session (XDG_SESSION_TYPE=wayland) is not driven through X11, and there is no /dev/uinput "
         "(the uinput module is not loaded)"},
        {"x11", ":4093", "libXtst.so.6", true,
         "the X display \":4093\" cannot be opened, and there is no /dev/uinput (the uinput module is not loaded)"},
        {"x11", "", "libXtst.so.6", false,
         "no X display (DISPLAY is not set), and /dev/uinput cannot be opened: Permission denied"},
        {"x11", ":0", "libNoSuchLibrary.so.6", false,
         "the X11 libraries (libX11.so.6, libNoSuchLibrary.so.6) cannot be loaded, and /dev/uinput cannot be "
         "opened: Permission denied"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.reason);
        ScopedEnv session("XDG_SESSION_TYPE", c.session);
        ScopedEnv display("DISPLAY", c.display);
        RecordingUInputCalls calls;
        if (c.uinputMissing)
            calls.failOpen = {"/dev/uinput", "/dev/input/uinput"};
        else
            calls.failOpensAfter = 0;
        InputBuilderFactoryImpl::Options options;
        options.uinputCalls = &calls;
        options.xtestLibrary = c.xtestLibrary;
        options.drmRoot = "/nonexistent";
        InputBuilderFactoryImpl factory(options);
        EXPECT_FALSE(factory.available());
        EXPECT_EQ(c.reason, factory.unavailableReason());
    }
    // A back end that serves has no reason to give.
    ScopedEnv session("XDG_SESSION_TYPE", "wayland");
    RecordingUInputCalls calls;
    InputBuilderFactoryImpl::Options options;
    options.uinputCalls = &calls;
    options.drmRoot = "/nonexistent";
    InputBuilderFactoryImpl factory(options);
    EXPECT_TRUE(factory.available());
    EXPECT_EQ("", factory.unavailableReason());
}

TEST(InputFactory, MissingLibrariesFallBackToUInput)
{
    ScopedEnv session("XDG_SESSION_TYPE", nullptr);
    LogCapture log("InputBuilderFactoryImpl");
    RecordingUInputCalls calls;
    InputBuilderFactoryImpl::Options options;
    options.uinputCalls = &calls;
    options.xtestLibrary = "libNoSuchLibrary.so.6";
    InputBuilderFactoryImpl factory(options);
    const auto texts = log.channel().texts();
    EXPECT_EQ("XDG_SESSION_TYPE=", texts.at(0));
    EXPECT_EQ("wayland NOT detected. trying X libraries instead...", texts.at(1));
    EXPECT_EQ(0u, texts.at(2).find("could not load X11 and Xtst libraries (")) << texts.at(2);
    EXPECT_TRUE(contains({texts.at(2)}, "libNoSuchLibrary.so.6"));
    EXPECT_EQ("falling back to uinput...", texts.at(3));
    EXPECT_EQ("uinput (X11 not available)", inputStatus(factory)["mode"].asString());
}

TEST(InputFactory, ALibraryWithoutTheEntryPointsFailsTheStart)
{
    ScopedEnv session("XDG_SESSION_TYPE", "Wayland");  // not Wayland: the spelling is exact
    RecordingUInputCalls calls;
    InputBuilderFactoryImpl::Options options;
    options.uinputCalls = &calls;
    options.x11Library = "libc.so.6";
    try {
        InputBuilderFactoryImpl factory(options);
        FAIL() << "no error";
    } catch (const Poco::NotFoundException& e) {
        EXPECT_EQ("XOpenDisplay", e.message());
    }
    EXPECT_TRUE(calls.calls().empty());
}

TEST(InputFactory, ADisplayThatDoesNotOpenFallsBackToUInput)
{
    ScopedEnv session("XDG_SESSION_TYPE", "");
    ScopedEnv display("DISPLAY", ":4093");
    LogCapture log("InputBuilderFactoryImpl");
    RecordingUInputCalls calls;
    InputBuilderFactoryImpl::Options options;
    options.uinputCalls = &calls;
    InputBuilderFactoryImpl factory(options);
    const auto texts = log.channel().texts();
    EXPECT_TRUE(contains(texts, "loaded X libraries"));
    EXPECT_TRUE(contains(log.channel().texts(Poco::Message::PRIO_TRACE), "X11 not available"));
    EXPECT_EQ("uinput client available", texts.back());
    EXPECT_FALSE(factory.x11InUse());
}

TEST(InputFactory, X11WinsWhenADisplayOpens)
{
    if (!hasDisplay())
        GTEST_SKIP() << "no X display (DISPLAY is not set)";
    ScopedEnv session("XDG_SESSION_TYPE", nullptr);
    LogCapture log("InputBuilderFactoryImpl");
    RecordingUInputCalls calls;
    InputBuilderFactoryImpl::Options options;
    options.uinputCalls = &calls;
    {
        InputBuilderFactoryImpl factory(options);
        EXPECT_TRUE(factory.x11InUse());
        EXPECT_TRUE(contains(log.channel().texts(Poco::Message::PRIO_TRACE), "X11 available"));
        const Json::Value input = inputStatus(factory);
        EXPECT_TRUE(input["available"].asBool());
        EXPECT_EQ("X11", input["mode"].asString());
        EXPECT_EQ(0x41, factory.getInputBuilder()->keyCode("a"));  // the X11 names
    }
    EXPECT_TRUE(calls.calls().empty());  // the uinput device is never made
}

namespace {

// The absolute pointer's axis ranges as the factory's uinput device declared them.
std::string pointerSpan(const RecordingUInputCalls& calls)
{
    const auto writes = calls.only("write", 4);  // the pointer is the second device
    if (writes.size() != 1 || writes[0].bytes.size() != sizeof(uinput_user_dev))
        return "no pointer record";
    uinput_user_dev record;
    std::memcpy(&record, writes[0].bytes.data(), sizeof record);
    return std::to_string(record.absmax[ABS_X] + 1) + "x" + std::to_string(record.absmax[ABS_Y] + 1);
}

}  // namespace

TEST(InputFactory, UInputPointerSpansTheLargestConnectedModeElseTheSetting)
{
    ScopedEnv session("XDG_SESSION_TYPE", "wayland");
    ScopedEnv display("DISPLAY", nullptr);  // no X display to ask
    TempFolder drm;
    const auto output = [&](const std::string& name, const std::string& status, const std::string& modes) {
        Poco::File(drm.file(name)).createDirectories();
        if (!status.empty())
            TempFolder::write(drm.file(name + "/status"), status);
        TempFolder::write(drm.file(name + "/modes"), modes);
    };
    output("card0", "", "");
    output("card0-HDMI-A-1", "connected\n", "1920x1080\n2560x1440\n1280x720\n");
    output("card0-DP-1", "disconnected\n", "3840x2160\n");
    output("card1-eDP-1", "connected\n", "1920x1200i\nnot a mode\n");
    const std::string hdmi = Poco::Path(drm.file("card0-HDMI-A-1")).toString();

    const struct {
        std::string root;
        std::string setting;
        std::string span;
        std::string log;
    } cases[] = {
        {drm.path(), "800x600", "2560x1440", "uinput pointer spans the screen: 2560x1440 (" + hdmi + ")"},
        {"/nonexistent", "1280x1024", "1280x1024", "uinput pointer spans the screen: 1280x1024 (setting input.screen-size)"},
        {"/nonexistent", "wide", "1920x1080", "input.screen-size is not <width>x<height>: wide"},
    };
    for (const auto& c : cases) {
        LogCapture log("InputBuilderFactoryImpl");
        RecordingUInputCalls calls;
        InputBuilderFactoryImpl::Options options;
        options.uinputCalls = &calls;
        options.drmRoot = c.root;
        options.screenSize = c.setting;
        InputBuilderFactoryImpl factory(options);
        EXPECT_EQ(c.span, pointerSpan(calls)) << c.setting;
        EXPECT_TRUE(contains(log.channel().texts(), c.log)) << c.log;
    }
}

TEST(InputFactory, UInputPointerSpansTheXDisplayWhenOneOpens)
{
    if (!hasDisplay())
        GTEST_SKIP() << "no X display (DISPLAY is not set)";
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(nullptr, display);
    const std::string size = std::to_string(DisplayWidth(display, DefaultScreen(display))) + "x" +
                             std::to_string(DisplayHeight(display, DefaultScreen(display)));
    XCloseDisplay(display);

    ScopedEnv session("XDG_SESSION_TYPE", "wayland");  // uinput, with an X display beside it
    RecordingUInputCalls calls;
    InputBuilderFactoryImpl::Options options;
    options.uinputCalls = &calls;
    options.screenSize = "800x600";
    InputBuilderFactoryImpl factory(options);
    EXPECT_EQ(size, pointerSpan(calls));
}

TEST(ScreenSize, ReadsWidthTimesHeightOnly)
{
    const struct {
        const char* text;
        const char* size;  // null: refused
    } cases[] = {
        {"1920x1080", "1920x1080"}, {"1x1", "1x1"},   {"65535x2", "65535x2"}, {"0x10", nullptr},
        {"1920x", nullptr},         {"x1080", nullptr}, {"1920X1080", nullptr}, {" 1920x1080", nullptr},
        {"65536x1", nullptr},       {"1920x1080i", nullptr}, {"", nullptr},
    };
    for (const auto& c : cases) {
        ScreenSize size{7, 7};
        EXPECT_EQ(c.size != nullptr, parseScreenSize(c.text, size)) << c.text;
        EXPECT_EQ(c.size ? c.size : "7x7", size.toString()) << c.text;
    }
}
