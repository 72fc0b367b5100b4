#include "Input/InputBuilderFactoryImpl.h"

#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <json/json.h>

#include "App/Engine.h"
#include "Input/InputBuilder.h"
#include "Input/ScreenSize.h"
#include "Input/UInputCalls.h"
#include "Input/UInputInputBuilder.h"
#include "Input/XInputBuilder.h"

InputBuilderFactoryImpl::InputBuilderFactoryImpl() : InputBuilderFactoryImpl(Options())
{
}

InputBuilderFactoryImpl::InputBuilderFactoryImpl(const Options& options)
    : _logger(Poco::Logger::get("InputBuilderFactoryImpl")),
      _uinput(options.uinputCalls ? *options.uinputCalls : systemUInputCalls())
{
    try {
        choose(options);
    } catch (...) {
        // The destructor does not run for a failed construction: release in its order.
        _builder.reset();
        unloadX11Libraries();
        throw;
    }
}

InputBuilderFactoryImpl::~InputBuilderFactoryImpl()
{
    // The X11 builder closes its display through the X11 library: it goes first.
    _builder.reset();
    unloadX11Libraries();
    _uinput.close();
}

void InputBuilderFactoryImpl::choose(const Options& options)
{
    const std::string session = Poco::Environment::get("XDG_SESSION_TYPE", "");
    _logger.information("XDG_SESSION_TYPE=%s", session);
    std::string noX11;
    if (session.find("wayland") != std::string::npos) {
        _logger.information("since wayland WAS detected. try to fallback to uinput instead...");
        noX11 = "a Wayland session (XDG_SESSION_TYPE=" + session + ") is not driven through X11";
    } else {
        _logger.information("wayland NOT detected. trying X libraries instead...");
        if (loadX11Libraries(options)) {
            Poco::SharedPtr<XInputBuilder> x11(new XInputBuilder(_x11, _xtest));
            if (x11->isAvailable()) {
                _builder = x11;
                _x11InUse = true;
                _logger.trace("X11 available");
                return;
            }
            _logger.trace("X11 not available");
            const std::string display = Poco::Environment::get("DISPLAY", "");
            noX11 = display.empty() ? "no X display (DISPLAY is not set)"
                                    : "the X display \"" + display + "\" cannot be opened";
        } else {
            noX11 = "the X11 libraries (" + options.x11Library + ", " + options.xtestLibrary + ") cannot be loaded";
        }
    }
    _logger.information("falling back to uinput...");
    sizeUInputPointer(options);
    if (_uinput.open()) {
        _logger.information("uinput client available");
        _builder = new UInputInputBuilder(_uinput);
    } else {
        _logger.information("uinput not available");
        _unavailableReason = noX11 + ", and " + _uinput.failure();
    }
}

void InputBuilderFactoryImpl::sizeUInputPointer(const Options& options)
{
    ScreenSize size;
    std::string source = "X display";
    if (!xDisplaySize(options.x11Library, size) && !largestConnectedMode(options.drmRoot, size, source)) {
        std::string configured = options.screenSize;
        if (configured.empty() && Engine::instance) {
            const Json::Value value = Engine::instance->config().value(Setting::InputScreenSize);
            if (value.isString())
                configured = value.asString();
        }
        const std::string key = EngineConfig2::entry(Setting::InputScreenSize).key;
        source = "setting " + key;
        if (!parseScreenSize(configured, size)) {
            if (!configured.empty())
                _logger.warning("%s is not <width>x<height>: %s", key, configured);
            parseScreenSize(EngineConfig2::entry(Setting::InputScreenSize).fallback.asString(), size);
        }
    }
    _logger.information("uinput pointer spans the screen: %s (%s)", size.toString(), source);
    _uinput.setScreenSize(size.width, size.height);
}

bool InputBuilderFactoryImpl::loadX11Libraries(const Options& options)
{
    try {
        _x11.load(options.x11Library);
        _xtest.load(options.xtestLibrary);
        _logger.information("loaded X libraries");
        return true;
    } catch (const Poco::LibraryAlreadyLoadedException& e) {
        _logger.information("X11 already loaded for some weird reason (%s)", e.displayText());
    } catch (const Poco::LibraryLoadException& e) {
        _logger.information("could not load X11 and Xtst libraries (%s)", e.displayText());
    }
    unloadX11Libraries();
    return false;
}

void InputBuilderFactoryImpl::unloadX11Libraries()
{
    if (_x11.isLoaded())
        _x11.unload();
    if (_xtest.isLoaded())
        _xtest.unload();
}

void InputBuilderFactoryImpl::status(Json::Value& root) const
{
    Json::Value input(Json::objectValue);
    input["available"] = available();
    if (!available())
        input["mode"] = "None (access denied and/or X11 not available)";
    else
        input["mode"] = _x11InUse ? "X11" : "uinput (X11 not available)";
    root["input"] = input;
}
