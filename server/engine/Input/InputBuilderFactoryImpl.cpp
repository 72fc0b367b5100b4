#include "Input/InputBuilderFactoryImpl.h"

#include <dlfcn.h>

#include <Poco/Environment.h>
#include <Poco/Logger.h>
#include <Poco/String.h>
#include <json/json.h>

namespace {

using OpenDisplayFn = void* (*)(const char*);
using CloseDisplayFn = int (*)(void*);
using QueryExtensionFn = int (*)(void*, const char*, int*, int*, int*);

}  // namespace

InputBuilderFactoryImpl::InputBuilderFactoryImpl() : _logger(Poco::Logger::get("InputBuilderFactoryImpl"))
{
    const std::string session = Poco::toLower(Poco::Environment::get("XDG_SESSION_TYPE", ""));
    if (session != "wayland" && probeX11())
        _mode = "X11";
}

InputBuilderFactoryImpl::~InputBuilderFactoryImpl()
{
    if (_display && _x11) {
        auto closeDisplay = reinterpret_cast<CloseDisplayFn>(dlsym(_x11, "XCloseDisplay"));
        if (closeDisplay)
            closeDisplay(_display);
    }
    if (_xtest)
        dlclose(_xtest);
    if (_x11)
        dlclose(_x11);
}

bool InputBuilderFactoryImpl::probeX11()
{
    _x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    _xtest = dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!_x11 || !_xtest)
        return false;
    auto openDisplay = reinterpret_cast<OpenDisplayFn>(dlsym(_x11, "XOpenDisplay"));
    auto queryExtension = reinterpret_cast<QueryExtensionFn>(dlsym(_x11, "XQueryExtension"));
    if (!openDisplay || !queryExtension)
        return false;
    _display = openDisplay(nullptr);
    if (!_display)
        return false;
    int opcode = 0, event = 0, error = 0;
    return queryExtension(_display, "XTEST", &opcode, &event, &error) != 0;
}

void InputBuilderFactoryImpl::status(Json::Value& root) const
{
    Json::Value input(Json::objectValue);
    input["available"] = available();
    input["mode"] = available() ? _mode : std::string("None (access denied and/or X11 not available)");
    root["input"] = input;
}
