#include "Model/JSONObjectWriter.h"

#include <sstream>

#include <Poco/Base64Encoder.h>

#include "Model/JsonText.h"

JSONObjectWriter::JSONObjectWriter() = default;

JSONObjectWriter::~JSONObjectWriter() = default;

void JSONObjectWriter::writeTag(const int& tag)
{
    switch (tag)
    {
    case 1:
    case 2:
        _stack.emplace_back(std::string(), Json::Value(Json::objectValue));
        break;
    case 6:
        _stack.emplace_back(std::string(), Json::Value(Json::arrayValue));
        break;
    case 0:
    {
        if (_stack.size() <= 1)
            break;
        std::pair<std::string, Json::Value> closed = std::move(_stack.back());
        _stack.pop_back();
        Json::Value& parent = _stack.back().second;
        if (parent.isArray())
            parent.append(std::move(closed.second));
        else
            parent[closed.first] = std::move(closed.second);
        break;
    }
    default:
        break;
    }
}

void JSONObjectWriter::writeName(const std::string& name)
{
    if (!_stack.empty())
        _stack.back().first = name;
}

void JSONObjectWriter::writeInt(const std::string& key, const int32_t& value)
{
    store(key, Json::Value(value));
}

void JSONObjectWriter::writeBool(const std::string& key, const bool& value)
{
    store(key, Json::Value(value));
}

void JSONObjectWriter::writeString(const std::string& key, const std::string& value)
{
    store(key, Json::Value(value));
}

void JSONObjectWriter::writeData(const std::string& key, const ByteVector& value)
{
    std::ostringstream text;
    {
        Poco::Base64Encoder encoder(text);
        encoder.rdbuf()->setLineLength(0);
        encoder.write(value.data(), static_cast<std::streamsize>(value.size()));
        encoder.close();
    }
    writeString(key, text.str());
}

void JSONObjectWriter::writeByte(const std::string& key, const char& value)
{
    store(key, Json::Value(static_cast<int>(static_cast<signed char>(value))));
}

void JSONObjectWriter::writeDouble(const std::string& key, const double& value)
{
    store(key, Json::Value(value));
}

std::string JSONObjectWriter::toString() const
{
    if (_stack.empty())
        return styledJsonText(Json::Value());
    return styledJsonText(_stack.front().second);
}

void JSONObjectWriter::store(const std::string& key, Json::Value value)
{
    if (_stack.empty())
        return;
    Json::Value& top = _stack.back().second;
    if (top.isArray())
        top.append(std::move(value));
    else
        top[key] = std::move(value);
}
