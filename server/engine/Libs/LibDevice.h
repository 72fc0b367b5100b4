#pragma once

#include <string>

#include <lua.hpp>

#include "Model/Records.h"

// The `device` module: requests to the phone that uses the remote (toast, vibrate,
// switch remote ...). Each function builds an Action whose name and target begin
// with "@" and hands it to the agent in use with the instance's current request;
// the agent sends it back to that request's connection. No state; runs on the
// thread of the calling script.
namespace LibDevice {

// An Action with every field absent.
Action newAction();
Action& setActionName(Action& action, const std::string& name);
Action& setActionTarget(Action& action, const std::string& target);
// Appends an Extra with Value `value` and no Key (the Extras list is made first
// when absent).
Action& addExtraValue(Action& action, const std::string& value);

} // namespace LibDevice

// Opener of the `device` module; defines no global.
int openDeviceLibrary(lua_State* state);
