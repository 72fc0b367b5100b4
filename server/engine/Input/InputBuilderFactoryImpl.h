#pragma once

#include <string>

namespace Json { class Value; }
namespace Poco { class Logger; }

// Picks the input back end at every server start and keeps it until the factory
// is released at the next stop. This build knows one probe: X11 with its XTest
// extension on the default display, loaded at run time; injection itself is not
// built yet, so the factory only reports what it found.
class InputBuilderFactoryImpl
{
public:
    // Probes X11 unless XDG_SESSION_TYPE names Wayland.
    InputBuilderFactoryImpl();
    // Closes the display and unloads the X11 libraries.
    ~InputBuilderFactoryImpl();
    InputBuilderFactoryImpl(const InputBuilderFactoryImpl&) = delete;
    InputBuilderFactoryImpl& operator=(const InputBuilderFactoryImpl&) = delete;

    bool available() const { return !_mode.empty(); }
    // "X11", or empty when no back end is usable.
    const std::string& mode() const { return _mode; }

    // Sets "input" of `root` to {"available", "mode"}.
    void status(Json::Value& root) const;

private:
    bool probeX11();

    Poco::Logger& _logger;
    void* _x11 = nullptr;      // dlopen handle of libX11
    void* _xtest = nullptr;    // dlopen handle of libXtst
    void* _display = nullptr;  // Display* held open while the factory lives
    std::string _mode;
};
