#include "Model/JSONObjectReader.h"

#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <Poco/Base64Decoder.h>
#include <json/reader.h>

namespace {

const int kTagRoot = 1;
const int kTagObject = 2;
const int kTagArray = 6;
const int kTagEnd = 0;
const int kTagScalar = -1;

const Json::Value kNull;

} // namespace

JSONObjectReader::JSONObjectReader(std::istream& input)
{
    const std::string text{std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
    _inputSize = text.size();
    Json::Reader parser;
    Json::Value root;
    bool parsed = false;
    std::string errors;
    try
    {
        parsed = parser.parse(text, root);
        if (!parsed)
            errors = parser.getFormattedErrorMessages();
    }
    catch (const Json::Exception& e)
    {
        // jsoncpp ends a text nested deeper than its own limit with an exception; for
        // this reader that is a text that does not parse.
        errors = e.what();
    }
    if (!parsed)
    {
        std::cout << "Failed to parse json\n" << errors << "\n";
        std::cout.flush();
        return;
    }
    _entries.push_back(Entry{kTagRoot, std::string(), Json::Value()});
    appendMembers(root);
    _entries.push_back(Entry{kTagEnd, std::string(), Json::Value()});
}

JSONObjectReader::~JSONObjectReader() = default;

// A container's entry keeps an empty container of the same type, not a copy of the
// whole value: its typed reads fail alike, and a deep document then costs memory in
// proportion to its size rather than to its size times its depth.
void JSONObjectReader::appendMembers(const Json::Value& container)
{
    if (!container.isObject() && !container.isArray())
        return;
    const bool isArray = container.isArray();
    for (Json::Value::const_iterator it = container.begin(); it != container.end(); ++it)
    {
        std::string name = isArray ? std::to_string(it.index()) : it.name();
        const Json::Value& value = *it;
        if (value.isObject() || value.isArray())
        {
            const bool nestedArray = value.isArray();
            _entries.push_back(Entry{nestedArray ? kTagArray : kTagObject, std::move(name),
                                     Json::Value(nestedArray ? Json::arrayValue : Json::objectValue)});
            appendMembers(value);
            _entries.push_back(Entry{kTagEnd, std::string(), Json::Value()});
        }
        else
            _entries.push_back(Entry{kTagScalar, std::move(name), value});
    }
}

int JSONObjectReader::next()
{
    if (_position >= _entries.size())
        return 0;
    _current = _position++;
    _started = true;
    return _entries[_current].tag;
}

std::string JSONObjectReader::readName()
{
    return _started ? _entries[_current].name : std::string();
}

int32_t JSONObjectReader::readInt()
{
    try
    {
        return current().asInt();
    }
    catch (const Json::Exception& e)
    {
        throw std::runtime_error(e.what());
    }
}

bool JSONObjectReader::readBool()
{
    try
    {
        return current().asBool();
    }
    catch (const Json::Exception& e)
    {
        throw std::runtime_error(e.what());
    }
}

std::string JSONObjectReader::readString()
{
    try
    {
        return current().asString();
    }
    catch (const Json::Exception& e)
    {
        throw std::runtime_error(e.what());
    }
}

ByteVector JSONObjectReader::readData()
{
    std::istringstream text(readString());
    Poco::Base64Decoder decoder(text);
    ByteVector data;
    // A group that cannot be decoded makes the decoder throw inside the stream, which
    // fails the stream. Taken one byte at a time, every byte before it is kept (a block
    // read would lose the bytes of the block that failed).
    for (int c = decoder.get(); c != std::char_traits<char>::eof(); c = decoder.get())
        data.push_back(static_cast<char>(c));
    return data;
}

char JSONObjectReader::readByte()
{
    return static_cast<char>(static_cast<signed char>(readInt() & 0xFF));
}

double JSONObjectReader::readDouble()
{
    try
    {
        return current().asDouble();
    }
    catch (const Json::Exception& e)
    {
        throw std::runtime_error(e.what());
    }
}

bool JSONObjectReader::enter(std::size_t size)
{
    if (_position >= _entries.size())
        return false;
    if (!_account.enter(size, _inputSize))
    {
        _position = _entries.size();
        return false;
    }
    return true;
}

void JSONObjectReader::leave()
{
    _account.leave();
}

bool JSONObjectReader::charge(std::size_t size)
{
    if (_position >= _entries.size())
        return false;
    if (!_account.charge(size, _inputSize))
    {
        _position = _entries.size();
        return false;
    }
    return true;
}

void JSONObjectReader::release(std::size_t size)
{
    _account.release(size);
}

void JSONObjectReader::setLimits(const DecodeLimits& limits)
{
    _account.setLimits(limits);
}

bool JSONObjectReader::limitReached() const
{
    return _account.limitReached();
}

const Json::Value& JSONObjectReader::current() const
{
    return _started ? _entries[_current].value : kNull;
}
