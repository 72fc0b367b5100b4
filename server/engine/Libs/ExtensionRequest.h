#pragma once

#include <string>

// One request to, or one result from, an outside extension process.
struct ExtensionRequest
{
    std::string id;    // the extension the request is for
    std::string name;  // chosen by the requester
    std::string data;  // payload, or the result text on the way back
    std::string tag;   // ties a result to its request; empty when no result is expected
};

// Argument of the extension hub's result event.
struct ExtensionCallbackArgs
{
    std::string tag;
    std::string data;
    std::string error;  // why the result was refused (then data is empty); empty for a result
};
