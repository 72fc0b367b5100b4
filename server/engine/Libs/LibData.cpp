#include "Libs/LibData.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <openssl/evp.h>
#include <Poco/AutoPtr.h>
#include <Poco/Base32Decoder.h>
#include <Poco/Base32Encoder.h>
#include <Poco/Base64Decoder.h>
#include <Poco/Base64Encoder.h>
#include <Poco/Crypto/DigestEngine.h>
#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/Element.h>
#include <Poco/DOM/NamedNodeMap.h>
#include <Poco/DOM/NodeList.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/MemoryStream.h>
#include <Poco/NumberParser.h>
#include <Poco/RandomStream.h>
#include <Poco/SAX/DefaultHandler.h>
#include <Poco/SAX/SAXParser.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>

#include "Libs/InstanceContext.h"
#include "Libs/LuaBarrier.h"
#include "Libs/LuaModule.h"
#include "Libs/LuaValues.h"
#include "Libs/ScriptGuard.h"
#include "Util/VectorOutputStream.h"

LibData::LibData(ScriptHost* owner) : Lib(owner)
{
}

std::string LibData::toJson(const Poco::Dynamic::Var& value, int indent)
{
    std::ostringstream out;
    Poco::JSON::Stringifier::stringify(value, out, static_cast<unsigned>(indent), -1, Poco::JSON_WRAP_STRINGS);
    return out.str();
}

Poco::Dynamic::Var LibData::fromJson(const std::string& text)
{
    // The parser's own depth bound (128 levels) keeps a deeply nested document from
    // exhausting the stack.
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && (text[first] == '{' || text[first] == '[')) {
        Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(true));
        return parser.parse(text);
    }
    // Poco 1.11's handler takes no scalar at the top level: the document is read as the
    // one element of an array.
    Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(true));
    const Poco::Dynamic::Var wrapped = parser.parse("[" + text + "]");
    const Poco::JSON::Array::Ptr array = wrapped.extract<Poco::JSON::Array::Ptr>();
    if (array->size() != 1) throw Poco::JSON::JSONException("expected one JSON value");
    return array->get(0);
}

namespace {

// Native bytes that a parser holds at its peak, per byte of its input: the copy of the
// input, the tree of the document and the text it gathers.
constexpr std::size_t kParsePeak = 16;

// The charge of a parse of the text at `index` (other values are short), held until
// the call returns; throws MemoryRefused past the state's memory limit.
MemoryCharge chargeConversion(lua_State* state, int index, std::size_t peak)
{
    const std::size_t size = lua_type(state, index) == LUA_TSTRING ? lua_objlen(state, index) : 0;
    MemoryCharge charge = ScriptGuard::newCharge(state);
    if (size > std::numeric_limits<std::size_t>::max() / peak) throw MemoryRefused();
    ScriptGuard::charge(state, charge, size * peak);
    return charge;
}

int dataToJson(lua_State* state, int indent)
{
    InstanceContextPtr context = getContext(state);
    // The last argument; none converts as nil.
    const Poco::Dynamic::Var value = lua_gettop(state) > 0 ? luaToVar(state) : Poco::Dynamic::Var();
    if (context.isNull()) throw Poco::NullPointerException();
    const std::string text = LibData::toJson(value, indent);
    lua_pushlstring(state, text.data(), text.size());
    return 1;
}

int dataToJsonCompact(lua_State* state)
{
    return dataToJson(state, 0);
}

int dataToJsonPretty(lua_State* state)
{
    return dataToJson(state, 4);
}

int dataFromJson(lua_State* state)
{
    InstanceContextPtr context = getContext(state);
    const std::string text = luaL_checkstring(state, 1);
    if (context.isNull()) throw Poco::NullPointerException();
    const MemoryCharge charge = chargeConversion(state, 1, kParsePeak);
    const Poco::Dynamic::Var value = LibData::fromJson(text);
    // JSON booleans stay booleans (false must not be truthy); integers of any width
    // become numbers.
    varToLua(state, value, VarToLuaMode::StrictJson);
    return 1;
}

// Refuses documents nested deeper than the Lua tables may be, before the DOM is built:
// the DOM's teardown and text gathering recurse once per level.
class DepthLimit : public Poco::XML::DefaultHandler
{
public:
    void startElement(const Poco::XML::XMLString&, const Poco::XML::XMLString&, const Poco::XML::XMLString&,
                      const Poco::XML::Attributes&) override
    {
        if (++_depth > kMaxLuaNesting) throw Poco::InvalidArgumentException("XML elements nested too deeply");
    }
    void endElement(const Poco::XML::XMLString&, const Poco::XML::XMLString&, const Poco::XML::XMLString&) override
    {
        --_depth;
    }

private:
    int _depth = 0;
};

void checkXmlDepth(const std::string& text)
{
    DepthLimit limit;
    Poco::XML::SAXParser parser;
    parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACES, true);
    parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACE_PREFIXES, true);
    parser.setContentHandler(&limit);
    parser.parseString(text);
}

void pushElement(lua_State* state, const Poco::XML::Element& element)
{
    if (!lua_checkstack(state, 4)) throw Poco::InvalidArgumentException("XML elements nested too deeply");
    lua_createtable(state, 0, 4);
    const std::string& name = element.localName();
    lua_pushlstring(state, name.data(), name.size());
    lua_setfield(state, -2, "name");
    const std::string text = element.innerText();
    lua_pushlstring(state, text.data(), text.size());
    lua_setfield(state, -2, "text");

    lua_newtable(state);
    Poco::AutoPtr<Poco::XML::NamedNodeMap> attributes = element.attributes();
    for (unsigned long i = 0; i < attributes->length(); ++i) {
        const Poco::XML::Node* attribute = attributes->item(i);
        const std::string& key = attribute->localName();
        const std::string value = attribute->nodeValue();
        lua_pushlstring(state, key.data(), key.size());
        lua_pushlstring(state, value.data(), value.size());
        lua_rawset(state, -3);
    }
    lua_setfield(state, -2, "attributes");

    lua_newtable(state);
    int index = 0;
    for (const Poco::XML::Node* child = element.firstChild(); child; child = child->nextSibling()) {
        if (child->nodeType() != Poco::XML::Node::ELEMENT_NODE) continue;
        pushElement(state, static_cast<const Poco::XML::Element&>(*child));
        lua_rawseti(state, -2, ++index);
    }
    lua_setfield(state, -2, "children");
}

int dataFromXml(lua_State* state)
{
    InstanceContextPtr context = getContext(state);
    const std::string text = luaL_checkstring(state, 1);
    if (context.isNull()) throw Poco::NullPointerException();
    const MemoryCharge charge = chargeConversion(state, 1, kParsePeak);
    checkXmlDepth(text);
    Poco::XML::DOMParser parser;
    Poco::AutoPtr<Poco::XML::Document> document(parser.parseString(text));
    if (document.isNull()) throw Poco::NullPointerException();
    if (const Poco::XML::Element* root = document->documentElement())
        pushElement(state, *root);
    else
        lua_pushnil(state);
    return 1;
}

void pushText(lua_State* state, const std::string& text)
{
    lua_pushlstring(state, text.data(), text.size());
}

// The text of the value at `index`: a string's own bytes in place, another value's
// text form (short) in `holder`.
std::string_view argumentText(lua_State* state, int index, std::string& holder)
{
    if (lua_type(state, index) == LUA_TSTRING) {
        std::size_t size = 0;
        const char* text = lua_tolstring(state, index, &size);
        return std::string_view(text, size);
    }
    holder = luaToString(state, index);
    return holder;
}

// Encodes the value at index 1 with the encoder that `open` makes on a stream and
// pushes the text, which takes `size(input bytes)` bytes. A conversion holds the input
// (Lua's), the output and Lua's copy of it: the output is made in a block of just its
// size, charged until the copy is made.
template <class Open, class Size>
int pushEncoded(lua_State* state, Open open, Size size)
{
    std::string holder;
    const std::string_view input = argumentText(state, 1, holder);
    const std::size_t outputSize = size(input.size());
    MemoryCharge charge = ScriptGuard::newCharge(state);
    ScriptGuard::charge(state, charge, outputSize);
    ByteVector output;
    output.reserve(outputSize);
    {
        VectorOutputStream stream(output);
        auto encoder = open(stream);
        encoder->write(input.data(), static_cast<std::streamsize>(input.size()));
        encoder->close();
    }
    lua_pushlstring(state, output.data(), output.size());
    return 1;
}

int dataToBase64(lua_State* state)
{
    return pushEncoded(
        state,
        [](std::ostream& out) {
            auto encoder = std::make_unique<Poco::Base64Encoder>(out, 0);
            encoder->rdbuf()->setLineLength(0);
            return encoder;
        },
        [](std::size_t bytes) { return (bytes + 2) / 3 * 4; });
}

int dataToBase32(lua_State* state)
{
    return pushEncoded(
        state, [](std::ostream& out) { return std::make_unique<Poco::Base32Encoder>(out, true); },
        [](std::size_t bytes) { return (bytes + 4) / 5 * 8; });
}

// Reads until the end or the first malformed group, which ends the stream quietly.
// The text goes up to its first zero byte; the bytes, at most `Out` for every `In`
// characters begun, are made in a block of that size, charged until Lua has its copy.
template <class Decoder, std::size_t In, std::size_t Out>
int dataDecode(lua_State* state)
{
    const char* text = luaL_checkstring(state, 1);
    const std::size_t size = std::char_traits<char>::length(text);
    const std::size_t most = (size + In - 1) / In * Out;
    MemoryCharge charge = ScriptGuard::newCharge(state);
    ScriptGuard::charge(state, charge, most);
    std::string bytes;
    bytes.reserve(most);
    Poco::MemoryInputStream in(text, static_cast<std::streamsize>(size));
    Decoder decoder(in);
    for (int c = decoder.get(); c != std::char_traits<char>::eof(); c = decoder.get())
        bytes += static_cast<char>(c);
    pushText(state, bytes);
    return 1;
}

int dataSec2Span(lua_State* state)
{
    // Clamped to what a Timespan holds in microseconds: a larger (or NaN) number would
    // make the conversion undefined.
    constexpr double kMaxSeconds = 9.0e12;
    double number = lua_gettop(state) > 0 ? lua_tonumber(state, -1) : 0;
    if (std::isnan(number)) number = 0;
    number = std::max(-kMaxSeconds, std::min(kMaxSeconds, number));
    const auto seconds = static_cast<Poco::Int64>(number);
    const Poco::Timespan span(static_cast<long>(seconds), 0);
    pushText(state, Poco::DateTimeFormatter::format(span, seconds > 3599 ? "%h:%M:%S" : "%M:%S"));
    return 1;
}

int dataSpan2Sec(lua_State* state)
{
    const char* text = lua_gettop(state) > 0 ? lua_tostring(state, -1) : nullptr;
    // The text the standard library gives for a string built from no text at all.
    if (!text) throw std::logic_error("basic_string: construction from null is not valid");
    const std::string span = text;
    std::vector<std::string> fields;
    if (!span.empty()) {
        std::size_t start = 0;
        for (std::size_t colon; (colon = span.find(':', start)) != std::string::npos; start = colon + 1)
            fields.push_back(span.substr(start, colon - start));
        fields.push_back(span.substr(start));
    }
    double total = 0;
    const double weights[] = {1, 60, 3600};
    for (std::size_t i = 0; i < 3 && i < fields.size(); ++i)
        total += weights[i] * Poco::NumberParser::parse(fields[fields.size() - 1 - i], ',');
    lua_pushnumber(state, total);
    return 1;
}

int dataTimestamp(lua_State* state)
{
    lua_pushnumber(state, static_cast<lua_Number>(Poco::Timestamp().epochMicroseconds() / 1000000));
    return 1;
}

// Two 31-bit values from the system's secure random source, summed: the decimal form
// scripts know, without the predictability of generators seeded with the clock.
int dataNonce(lua_State* state)
{
    std::uint32_t values[2] = {0, 0};
    Poco::RandomInputStream random;
    random.read(reinterpret_cast<char*>(values), sizeof(values));
    const std::uint64_t sum = std::uint64_t(values[0] & 0x7FFFFFFF) + (values[1] & 0x7FFFFFFF);
    pushText(state, std::to_string(sum));
    return 1;
}

template <bool Hex>
int dataDigest(lua_State* state)
{
    const std::string name = luaL_checkstring(state, 1);
    const std::string value = luaToString(state, 2);
    // Poco's engine leaks its OpenSSL context when its constructor throws for an
    // unknown name, so the name is looked up first.
    if (EVP_get_digestbyname(name.c_str()) == nullptr) throw Poco::NotFoundException(name);
    Poco::Crypto::DigestEngine engine(name);
    engine.update(value.data(), static_cast<unsigned>(value.size()));
    const Poco::DigestEngine::Digest& digest = engine.digest();
    if (Hex)
        pushText(state, Poco::DigestEngine::digestToHex(digest));
    else
        lua_pushlstring(state, reinterpret_cast<const char*>(digest.data()), digest.size());
    return 1;
}

const luaL_Reg kDataFunctions[] = {
    {"tojson", luaExceptionBarrier<dataToJsonCompact>},
    {"tojsonpretty", luaExceptionBarrier<dataToJsonPretty>},
    {"fromjson", luaExceptionBarrier<dataFromJson>},
    {"fromxml", luaExceptionBarrier<dataFromXml>},
    {"tobase64", luaExceptionBarrier<dataToBase64>},
    {"frombase64", luaExceptionBarrier<dataDecode<Poco::Base64Decoder, 4, 3>>},
    {"tobase32", luaExceptionBarrier<dataToBase32>},
    {"frombase32", luaExceptionBarrier<dataDecode<Poco::Base32Decoder, 8, 5>>},
    {"sec2span", luaExceptionBarrier<dataSec2Span>},
    {"span2sec", luaExceptionBarrier<dataSpan2Sec>},
    {"timestamp", luaExceptionBarrier<dataTimestamp>},
    {"nonce", luaExceptionBarrier<dataNonce>},
    {"digest", luaExceptionBarrier<dataDigest<false>>},
    {"digesthex", luaExceptionBarrier<dataDigest<true>>},
    {nullptr, nullptr},
};

} // namespace

int luaopen_data(lua_State* state)
{
    return registerLibrary(state, "data", kDataFunctions);
}
