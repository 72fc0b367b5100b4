#include "Libs/LibBuffer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

#include <Poco/Exception.h>

#include "Libs/Buffer.h"
#include "Libs/LuaBarrier.h"
#include "Libs/LuaModule.h"
#include "Libs/LuaValues.h"
#include "Libs/ScriptGuard.h"

namespace {

Buffer& self(lua_State* state)
{
    Buffer* buffer = checkObject<Buffer>(state, 1, kBufferType);
    if (!buffer) throw Poco::NullPointerException();
    return *buffer;
}

// A Lua number truncated toward zero to 64 bits; beyond the range it saturates and
// NaN gives 0, where a plain conversion would be undefined.
int64_t toInt64(double number)
{
    if (std::isnan(number)) return 0;
    if (number >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (number <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(number);
}

// Truncated to a 32-bit integer (modulo 2^32), as the byte and integer writes take it.
uint32_t toUInt32Bits(double number)
{
    return static_cast<uint32_t>(static_cast<uint64_t>(toInt64(number)));
}

// The count of read, readbytes and readbuffer: argument 2 truncated, else what is available.
uint64_t readCount(lua_State* state, const Buffer& buffer)
{
    if (lua_gettop(state) < 2) return buffer.available();
    const double number = luaL_checknumber(state, 2);
    if (number < 0) throw std::length_error("cannot create std::vector larger than max_size()");
    if (std::isnan(number)) return 0;
    if (number >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(number);
}

void pushText(lua_State* state, const std::string& text)
{
    lua_pushlstring(state, text.data(), text.size());
}

int bufferLength(lua_State* state)
{
    lua_pushnumber(state, static_cast<lua_Number>(self(state).length()));
    return 1;
}

int bufferAvailable(lua_State* state)
{
    lua_pushnumber(state, static_cast<lua_Number>(self(state).available()));
    return 1;
}

int bufferPosition(lua_State* state)
{
    lua_pushnumber(state, static_cast<lua_Number>(self(state).position()));
    return 1;
}

// A write's body, run once more after the state's garbage is collected when the memory
// limit refused it: a write charges its room before it changes anything.
template <lua_CFunction Body>
int collectingRetry(lua_State* state)
{
    try {
        return Body(state);
    } catch (const MemoryRefused&) {
        // Collected outside the handler: finalisers run script code.
    }
    ScriptGuard::collectRefused(state);
    return Body(state);
}

template <bool Hex>
int bufferFormat(lua_State* state)
{
    const std::string& content = self(state).content();
    // Up to five characters per byte, held natively until Lua has its copy.
    MemoryCharge charge = ScriptGuard::newCharge(state);
    ScriptGuard::charge(state, charge, content.size() * 5 + 2);
    std::string text = "[";
    text.reserve(content.size() * 5 + 2);
    char digits[8];
    for (std::size_t i = 0; i < content.size(); ++i) {
        if (i > 0) text += ',';
        const unsigned value = static_cast<unsigned char>(content[i]);
        std::snprintf(digits, sizeof digits, Hex ? "0x%02X" : "%u", value);
        text += digits;
    }
    text += ']';
    pushText(state, text);
    return 1;
}

int bufferAt(lua_State* state)
{
    const std::string& content = self(state).content();
    lua_pushinteger(state, content.empty() ? 0 : static_cast<signed char>(content[0]));
    return 1;
}

int bufferWrite(lua_State* state)
{
    Buffer& buffer = self(state);
    const char* text = luaL_checkstring(state, 2);
    buffer.write(text, std::char_traits<char>::length(text));
    return 0;
}

int bufferWriteBuffer(lua_State* state)
{
    Buffer& buffer = self(state);
    Buffer* other = checkObject<Buffer>(state, 2, kBufferType);
    if (!other) throw Poco::NullPointerException();
    buffer.append(*other);
    return 0;
}

// The text of a string write: up to its first zero byte, read in place.
template <void (Buffer::*Write)(const char*, std::size_t)>
int bufferWriteText(lua_State* state)
{
    Buffer& buffer = self(state);
    const char* text = luaL_checkstring(state, 2);
    (buffer.*Write)(text, std::char_traits<char>::length(text));
    return 0;
}

template <int Width>
int bufferWriteInteger(lua_State* state)
{
    Buffer& buffer = self(state);
    const double number = luaL_checknumber(state, 2);
    buffer.writeInteger(Width == 8 ? static_cast<uint64_t>(toInt64(number)) : toUInt32Bits(number), Width);
    return 0;
}

int bufferWriteFloat(lua_State* state)
{
    Buffer& buffer = self(state);
    buffer.writeFloat(static_cast<float>(luaL_checknumber(state, 2)));
    return 0;
}

int bufferWriteDouble(lua_State* state)
{
    Buffer& buffer = self(state);
    buffer.writeDouble(luaL_checknumber(state, 2));
    return 0;
}

// One byte per element t[1] .. t[n] of the table given last; a table with any key that
// is not a positive integer writes nothing.
int bufferWriteBytes(lua_State* state)
{
    Buffer& buffer = self(state);
    if (!lua_istable(state, -1)) return 0;
    const int count = luaArrayLength(state);
    std::string bytes;
    for (int i = 1; i <= count; ++i) {
        lua_rawgeti(state, -1, i);
        bytes += static_cast<char>(toUInt32Bits(lua_tonumber(state, -1)) & 0xFF);
        lua_pop(state, 1);
    }
    buffer.write(bytes.data(), bytes.size());
    return 0;
}

int bufferRead(lua_State* state)
{
    Buffer& buffer = self(state);
    pushText(state, buffer.read(readCount(state, buffer)));
    return 1;
}

int bufferReadBuffer(lua_State* state)
{
    Buffer& buffer = self(state);
    const uint64_t count = readCount(state, buffer);
    // Room for the bytes read and their copy is charged before anything is consumed,
    // so a refusal loses nothing; the copy then takes over its part of the charge.
    const uint64_t size = std::min<uint64_t>(count, buffer.available() + Buffer::kMaxReadPadding);
    MemoryCharge charge = ScriptGuard::newCharge(state);
    ScriptGuard::charge(state, charge, static_cast<std::size_t>(size) * 2);
    const std::string bytes = buffer.read(count);
    charge.resize(bytes.size());
    return pushObject<Buffer>(state, kBufferType, [&]() {
        Buffer* copy = new Buffer(buffer.encoding(), buffer.byteOrder(), ScriptGuard::newCharge(state));
        copy->write(bytes.data(), bytes.size());
        return copy;
    });
}

int bufferReadBytes(lua_State* state)
{
    Buffer& buffer = self(state);
    const std::string bytes = buffer.read(readCount(state, buffer));
    lua_createtable(state, static_cast<int>(bytes.size()), 0);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        lua_pushinteger(state, static_cast<signed char>(bytes[i]));
        lua_rawseti(state, -2, static_cast<int>(i + 1));
    }
    return 1;
}

int bufferReadString(lua_State* state)
{
    pushText(state, self(state).readString());
    return 1;
}

template <int Width, bool Signed>
int bufferReadInteger(lua_State* state)
{
    const uint64_t bits = self(state).readInteger(Width);
    lua_Number value = 0;
    if (!Signed)
        value = static_cast<lua_Number>(bits);
    else if (Width == 1)
        value = static_cast<int8_t>(bits);
    else if (Width == 2)
        value = static_cast<int16_t>(bits);
    else if (Width == 4)
        value = static_cast<int32_t>(bits);
    else
        value = static_cast<lua_Number>(static_cast<int64_t>(bits));
    lua_pushnumber(state, value);
    return 1;
}

int bufferReadFloat(lua_State* state)
{
    lua_pushnumber(state, self(state).readFloat());
    return 1;
}

int bufferReadDouble(lua_State* state)
{
    lua_pushnumber(state, self(state).readDouble());
    return 1;
}

int bufferReadLine(lua_State* state)
{
    std::string line;
    if (self(state).readLine(line))
        pushText(state, line);
    else
        lua_pushnil(state);
    return 1;
}

// No barrier (an object constructor): Lua's own argument errors reach the script, and
// an unknown byte order leaves as a native exception, which Lua reports generically.
int bufferNew(lua_State* state)
{
    const int arguments = lua_gettop(state);
    return pushObject<Buffer>(state, kBufferType, [&]() {
        const std::string encoding = arguments >= 1 ? luaL_checkstring(state, 1) : "utf8";
        const std::string order = arguments >= 2 ? luaL_checkstring(state, 2) : "network";
        return new Buffer(encoding, Buffer::byteOrderNamed(order), ScriptGuard::newCharge(state));
    });
}

const luaL_Reg kBufferFunctions[] = {
    {"new", bufferNew},
    {nullptr, nullptr},
};

const luaL_Reg kBufferMethods[] = {
    {"length", luaExceptionBarrier<bufferLength>},
    {"available", luaExceptionBarrier<bufferAvailable>},
    {"position", luaExceptionBarrier<bufferPosition>},
    {"tostring", luaExceptionBarrier<bufferFormat<false>>},
    {"tohex", luaExceptionBarrier<bufferFormat<true>>},
    {"at", luaExceptionBarrier<bufferAt>},
    {"write", luaExceptionBarrier<collectingRetry<bufferWrite>>},
    {"writebuffer", luaExceptionBarrier<collectingRetry<bufferWriteBuffer>>},
    {"writestring", luaExceptionBarrier<collectingRetry<bufferWriteText<&Buffer::writeString>>>},
    {"writebyte", luaExceptionBarrier<collectingRetry<bufferWriteInteger<1>>>},
    {"writebytes", luaExceptionBarrier<collectingRetry<bufferWriteBytes>>},
    {"writeint8", luaExceptionBarrier<collectingRetry<bufferWriteInteger<1>>>},
    {"writeint16", luaExceptionBarrier<collectingRetry<bufferWriteInteger<2>>>},
    {"writeint32", luaExceptionBarrier<collectingRetry<bufferWriteInteger<4>>>},
    {"writeint64", luaExceptionBarrier<collectingRetry<bufferWriteInteger<8>>>},
    {"writefloat", luaExceptionBarrier<collectingRetry<bufferWriteFloat>>},
    {"writedouble", luaExceptionBarrier<collectingRetry<bufferWriteDouble>>},
    {"writeline", luaExceptionBarrier<collectingRetry<bufferWriteText<&Buffer::writeLine>>>},
    {"read", luaExceptionBarrier<bufferRead>},
    {"readbuffer", luaExceptionBarrier<bufferReadBuffer>},
    {"readstring", luaExceptionBarrier<bufferReadString>},
    {"readbyte", luaExceptionBarrier<bufferReadInteger<1, true>>},
    {"readbytes", luaExceptionBarrier<bufferReadBytes>},
    {"readuint8", luaExceptionBarrier<bufferReadInteger<1, false>>},
    {"readint8", luaExceptionBarrier<bufferReadInteger<1, true>>},
    {"readuint16", luaExceptionBarrier<bufferReadInteger<2, false>>},
    {"readint16", luaExceptionBarrier<bufferReadInteger<2, true>>},
    {"readuint32", luaExceptionBarrier<bufferReadInteger<4, false>>},
    {"readint32", luaExceptionBarrier<bufferReadInteger<4, true>>},
    {"readuint64", luaExceptionBarrier<bufferReadInteger<8, false>>},
    {"readint64", luaExceptionBarrier<bufferReadInteger<8, true>>},
    {"readfloat", luaExceptionBarrier<bufferReadFloat>},
    {"readdouble", luaExceptionBarrier<bufferReadDouble>},
    {"readline", luaExceptionBarrier<bufferReadLine>},
    {nullptr, nullptr},
};

} // namespace

int luaopen_buffer(lua_State* state)
{
    registerObjectType(state, kBufferType, kBufferMethods, deleteObject<Buffer, kBufferType>);
    return registerLibrary(state, "buffer", kBufferFunctions);
}
