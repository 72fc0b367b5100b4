// Input back ends: the XTest back end beside raw XTest calls on the same display
// (run under Xvfb: DISPLAY must name a display), the uinput builder on system calls
// that do nothing, and the name look-ups.
#include <cstdlib>
#include <memory>

#include <benchmark/benchmark.h>
#include <Poco/SharedLibrary.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "Input/UInput.h"
#include "Input/UInputCalls.h"
#include "Input/UInputInputBuilder.h"
#include "Input/UInputNames.h"
#include "Input/X11Names.h"
#include "Input/XInputBuilder.h"

namespace {

bool hasDisplay()
{
    const char* display = std::getenv("DISPLAY");
    return display && *display;
}

struct Libraries
{
    Libraries()
    {
        x11.load("libX11.so.6");
        xtest.load("libXtst.so.6");
    }
    Poco::SharedLibrary x11;
    Poco::SharedLibrary xtest;
};

Libraries& libraries()
{
    static Libraries libs;
    return libs;
}

void rawMotionFlush(benchmark::State& state)
{
    if (!hasDisplay())
        return state.SkipWithError("no X display (DISPLAY is not set)");
    Display* display = XOpenDisplay(nullptr);
    int i = 0;
    for (auto _ : state) {
        XTestFakeMotionEvent(display, -1, 100 + (i & 255), 200, CurrentTime);
        XFlush(display);
        ++i;
    }
    XSync(display, False);
    XCloseDisplay(display);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(rawMotionFlush);

void builderMoveFlush(benchmark::State& state)
{
    if (!hasDisplay())
        return state.SkipWithError("no X display (DISPLAY is not set)");
    XInputBuilder builder(libraries().x11, libraries().xtest);
    int i = 0;
    for (auto _ : state) {
        builder.moveTo(100 + (i & 255), 200, 0).flush();
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(builderMoveFlush);

void builderKeyPressFlush(benchmark::State& state)
{
    if (!hasDisplay())
        return state.SkipWithError("no X display (DISPLAY is not set)");
    XInputBuilder builder(libraries().x11, libraries().xtest);
    for (auto _ : state)
        builder.keyPress("shift").flush();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(builderKeyPressFlush);


void xdotoolKey(benchmark::State& state)
{
    if (!hasDisplay())
        return state.SkipWithError("no X display (DISPLAY is not set)");
    for (auto _ : state)
        if (std::system("xdotool key shift") != 0)
            return state.SkipWithError("xdotool failed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(xdotoolKey)->Iterations(50)->Unit(benchmark::kMillisecond);

class NoCalls : public UInputCalls
{
public:
    int open(const char*, int) override { return 3; }
    int ioctl(int, unsigned long, unsigned long) override { return 0; }
    long write(int, const void*, std::size_t size) override { return static_cast<long>(size); }
    int close(int) override { return 0; }
};

void uinputKeyPressFlush(benchmark::State& state)
{
    NoCalls calls;
    UInput device(calls);
    device.open();
    UInputInputBuilder builder(device);
    for (auto _ : state)
        builder.keyPress("a").flush();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(uinputKeyPressFlush);

void nameLookUps(benchmark::State& state)
{
    const char* names[] = {"a", "PageUp", "numpad7", "volume_mute", "30", "nonsense"};
    for (auto _ : state)
        for (const char* name : names) {
            benchmark::DoNotOptimize(uinputKeyCode(name));
            benchmark::DoNotOptimize(x11KeySym(name));
        }
    state.SetItemsProcessed(state.iterations() * 12);
}
BENCHMARK(nameLookUps);

}  // namespace

BENCHMARK_MAIN();
