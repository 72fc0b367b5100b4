#pragma once

#include <string>

#include "Model/Records.h"

// An action request as a phone sends it: `name` on the remote `target`, with one extra
// of `value` when it is not empty.
inline Action actionWithValue(const std::string& target, const std::string& name, const std::string& value = "")
{
    Action action;
    action.setName(name);
    action.setTarget(target);
    if (!value.empty()) {
        Extra extra;
        extra.setValue(value);
        Extras extras;
        extras.setValues({extra});
        action.setExtras(extras);
    }
    return action;
}
