#pragma once

#include <string>

#include <Poco/SharedLibrary.h>
#include <Poco/SharedPtr.h>

#include "Input/UInput.h"

namespace Json { class Value; }
namespace Poco { class Logger; }
class InputBuilder;
class UInputCalls;

// Picks the input back end at every server start and keeps it until the factory is
// released at the next stop: X11 through XTest unless XDG_SESSION_TYPE names Wayland,
// else (or when no display opens) uinput. Owns the builder, the two X11 libraries and
// the uinput device, whose absolute pointer it sizes to the screen. Built and released by the thread that starts and stops the
// server; `getInputBuilder` and `status` may be called from any thread meanwhile.
class InputBuilderFactoryImpl
{
public:
    // Where the factory looks for its back ends; tests name other libraries or give
    // recording system calls for the uinput device.
    struct Options
    {
        std::string x11Library = "libX11.so.6";
        std::string xtestLibrary = "libXtst.so.6";
        UInputCalls* uinputCalls = nullptr;  // null: the real system calls
        // Where connected outputs and their modes are listed.
        std::string drmRoot = "/sys/class/drm";
        // The screen size when neither an X display nor a connected output gives one;
        // empty: the setting "input.screen-size".
        std::string screenSize;
    };

    // Chooses and builds the back end. Having none is no error (the builder is then
    // empty); an X11 library that lacks an entry point throws Poco::NotFoundException.
    InputBuilderFactoryImpl();
    explicit InputBuilderFactoryImpl(const Options& options);
    // Releases the builder, then the X11 libraries, then the uinput device.
    ~InputBuilderFactoryImpl();
    InputBuilderFactoryImpl(const InputBuilderFactoryImpl&) = delete;
    InputBuilderFactoryImpl& operator=(const InputBuilderFactoryImpl&) = delete;

    // The back end, empty when none is usable. Callers keep the copy for one request.
    Poco::SharedPtr<InputBuilder> getInputBuilder() const { return _builder; }
    bool available() const { return !_builder.isNull(); }
    // True when the X11 back end was chosen.
    bool x11InUse() const { return _x11InUse; }
    // Without a back end: why neither X11 nor uinput serves, for the user ("no X
    // display (DISPLAY is not set), and /dev/uinput cannot be opened: ..."); else empty.
    const std::string& unavailableReason() const { return _unavailableReason; }

    // Sets "input" of `root` to {"available", "mode"}.
    void status(Json::Value& root) const;

private:
    void choose(const Options& options);
    bool loadX11Libraries(const Options& options);
    // Sizes the uinput absolute pointer from the X display, else the largest mode of a
    // connected output, else the configured size, and logs the size chosen.
    void sizeUInputPointer(const Options& options);
    void unloadX11Libraries();

    Poco::Logger& _logger;
    Poco::SharedLibrary _x11;
    Poco::SharedLibrary _xtest;
    UInput _uinput;
    Poco::SharedPtr<InputBuilder> _builder;
    bool _x11InUse = false;
    std::string _unavailableReason;
};
