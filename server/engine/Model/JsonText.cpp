#include "Model/JsonText.h"

#include <json/writer.h>

#include "Model/Utf8Text.h"

namespace {

bool wellFormed(const std::string& text)
{
    return isWellFormedUtf8(text.data(), text.size());
}

bool allWellFormed(const Json::Value& value)
{
    if (value.isString())
    {
        const char* begin = nullptr;
        const char* end = nullptr;
        value.getString(&begin, &end);
        return begin == nullptr || isWellFormedUtf8(begin, static_cast<std::size_t>(end - begin));
    }
    if (value.isArray())
    {
        for (const Json::Value& item : value)
            if (!allWellFormed(item))
                return false;
        return true;
    }
    if (!value.isObject())
        return true;
    for (const std::string& name : value.getMemberNames())
        if (!wellFormed(name) || !allWellFormed(value[name]))
            return false;
    return true;
}

Json::Value repaired(const Json::Value& value)
{
    if (value.isString())
        return Json::Value(replaceMalformedUtf8(value.asString()));
    if (value.isArray())
    {
        Json::Value result(Json::arrayValue);
        for (const Json::Value& item : value)
            result.append(repaired(item));
        return result;
    }
    if (!value.isObject())
        return value;
    Json::Value result(Json::objectValue);
    for (const std::string& name : value.getMemberNames())
        result[replaceMalformedUtf8(name)] = repaired(value[name]);
    return result;
}

} // namespace

Json::Value withWellFormedText(const Json::Value& tree)
{
    return allWellFormed(tree) ? tree : repaired(tree);
}

std::string styledJsonText(const Json::Value& tree)
{
    Json::StyledWriter writer;
    if (allWellFormed(tree))
        return writer.write(tree);
    return writer.write(repaired(tree));
}
