#pragma once

#include <string>

class Control;

// The layout rules as a script's layout updates need them (the catalogue's Lua
// layout parser, which the Libs library cannot name). One object serves one
// update on the thread of the calling script; made by ScriptHost::newLayoutParser.
class ScriptLayoutParser
{
public:
    virtual ~ScriptLayoutParser() = default;

    // Fills `control` from the value on the top of the Lua stack, which stays there:
    // string keys are attributes, "children" holds child tables, a table without an
    // id gets a generated one, a value that is no table gives an empty control.
    // Throws for a table nested too deeply or an attribute that cannot be applied.
    virtual void parseControl(Control& control) = 0;
    // Applies one control attribute; an unknown name is ignored.
    virtual void setControlProperty(Control& control, const std::string& name, const std::string& value) = 0;
};
