#pragma once

#include <string>

#include <lua.hpp>
#include <Poco/Dynamic/Var.h>

#include "Libs/Lib.h"

// Native state of the `data` module: pure conversions (JSON, XML, Base64/32, digests,
// time spans), so it holds nothing. Its JSON reader also serves the server module.
class LibData : public Lib
{
public:
    explicit LibData(ScriptHost* owner);

    // `value` as JSON text: compact for indent 0, else indented by `indent` blanks per
    // level. Strings are escaped. Any thread.
    static std::string toJson(const Poco::Dynamic::Var& value, int indent);
    // The JSON document `text` as a Var (objects keep their member order). Throws
    // Poco::JSON::JSONException for malformed or too deeply nested text. Any thread.
    static Poco::Dynamic::Var fromJson(const std::string& text);
};

// Opener of the `data` module (tojson, tojsonpretty, fromjson, fromxml, tobase64,
// frombase64, tobase32, frombase32, sec2span, span2sec, timestamp, nonce, digest,
// digesthex); defines no global.
int luaopen_data(lua_State* state);
