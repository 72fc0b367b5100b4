#pragma once

#include <Poco/SharedPtr.h>

#include "Libs/Lib.h"

class InputBuilder;
class InstanceContext;

// Common base of the input states (keyboard, mouse, joystick, digitizer): each of
// their operations fetches the server's current back end, calls one back-end
// operation and flushes, so every request reaches the system at once. No state
// keeps a back end between calls. Used on the thread of the calling script.
class LibInput : public Lib
{
public:
    explicit LibInput(ScriptHost* owner);

    // The back end of the server's current start, held by the caller for one call.
    // Throws Poco::NullPointerException while the server is stopped and
    // Poco::Exception("No input builder available") when the start found none.
    Poco::SharedPtr<InputBuilder> requireInputBuilder() const;
};

// Control down, one wheel step (up for `direction` 1, down for -1), Control up: three
// deliveries, each fetching the back end anew. Shared by the mouse and keyboard modules.
void zoomInput(InstanceContext& context, int direction);
