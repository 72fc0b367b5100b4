#include "Libs/LibInput.h"

#include <Poco/Exception.h>

#include "Input/InputBuilder.h"
#include "Libs/InstanceContext.h"
#include "Libs/ScriptHost.h"

LibInput::LibInput(ScriptHost* owner) : Lib(owner)
{
}

Poco::SharedPtr<InputBuilder> LibInput::requireInputBuilder() const
{
    if (!owner()) throw Poco::NullPointerException();
    Poco::SharedPtr<InputBuilder> builder = owner()->inputBuilder();
    if (builder.isNull()) throw Poco::Exception("No input builder available");
    return builder;
}

void zoomInput(InstanceContext& context, int direction)
{
    context.libs().keyboard().down("ctrl");
    context.libs().mouse().vscroll(direction);
    context.libs().keyboard().up("ctrl");
}
