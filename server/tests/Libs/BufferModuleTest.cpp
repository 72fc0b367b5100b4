#include <string>

#include <gtest/gtest.h>

#include "LuaTestSupport.h"

namespace {

// Each case is the body of a function; its result is compared as text.
TEST(BufferModule, WritesAndReadsAsTheCaseTableSays)
{
    ScriptState script;
    ASSERT_EQ("", script.run("B = libs.buffer.new"));
    const struct {
        const char* body;
        const char* expected;
    } cases[] = {
        // Byte orders.
        {"local b = B() b:writeint16(258) return b:tohex() .. b:tostring()", "[0x01,0x02][1,2]"},
        {"local b = B('utf8', 'le') b:writeint16(258) return b:tohex()", "[0x02,0x01]"},
        {"local b = B('utf8', 'LE') b:writeint32(1) return b:tohex()", "[0x01,0x00,0x00,0x00]"},
        {"local b = B('utf8', 'be') b:writeint32(-2) return b:tohex()", "[0xFF,0xFF,0xFF,0xFE]"},
        {"local b = B('utf8', 'native') b:writeint16(1) return b:tohex()", "[0x01,0x00]"},
        {"local b = B() b:writeint16(70000) return b:tohex()", "[0x11,0x70]"},
        {"local b = B() b:writeint64(-1) return b:readuint32() .. ',' .. b:readint32()", "4294967295,-1"},
        {"local b = B('utf8', 'le') b:writeint64(2^40 + 5) return b:readint64()", "1099511627781"},
        {"local b = B() b:writeint16(-2) return b:readuint16() .. ',' .. b:position()", "65534,2"},
        {"local b = B() b:writeint16(-2) return b:readint16()", "-2"},
        {"local b = B() b:writefloat(1.5) b:writedouble(-0.25) return b:readfloat() .. ',' .. b:readdouble()", "1.5,-0.25"},
        {"local b = B() b:writefloat(1.5) return b:tohex()", "[0x3F,0xC0,0x00,0x00]"},
        {"local b = B() b:writeint64(1e300) b:writeint32(0/0) return b:length()", "12"},
        // Bytes.
        {"local b = B() b:writebyte(200) return b:readbyte()", "-56"},
        {"local b = B() b:writebyte(200) return b:readuint8() .. ',' .. b:at()", "200,-56"},
        {"local b = B() b:writeint8(-1) return b:readint8()", "-1"},
        {"local b = B() b:writebytes({1, 256, -1, 'x'}) return b:tohex()", "[0x01,0x00,0xFF,0x00]"},
        {"local b = B() b:writebytes({1, 2, x = 3}) b:writebytes(5) return b:length()", "0"},
        {"local b = B() b:writebytes({[3] = 7}) return b:tostring()", "[0,0,7]"},
        {"local b = B() b:write('ab\\0cd') b:write(12) return b:tostring()", "[97,98,49,50]"},
        {"local b = B() b:write('abc') local c = B() c:write('z') c:writebuffer(b) c:writebuffer(c) return c:tostring()",
         "[122,97,98,99,122,97,98,99]"},
        {"local b = B() return b:at() .. b:tostring() .. b:tohex()", "0[][]"},
        {"local b = B() b:writebyte(0x80) b:writebyte(1) b:readbyte() return b:at()", "-128"},
        // Length-prefixed strings (LEB128) and encodings.
        {"local b = B() b:writestring('h\\195\\169llo') return b:tohex()", "[0x06,0x68,0xC3,0xA9,0x6C,0x6C,0x6F]"},
        {"local b = B() b:writestring('h\\195\\169llo') return b:readstring() == 'h\\195\\169llo'", "true"},
        {"local b = B() b:writestring(string.rep('x', 200)) return b:length() .. b:tohex():sub(1, 10)", "202[0xC8,0x01"},
        {"local b = B() b:writestring(string.rep('x', 200)) return #b:readstring()", "200"},
        {"local b = B('latin1') b:writestring('h\\195\\169') return b:tohex()", "[0x02,0x68,0xE9]"},
        {"local b = B('latin1') b:writestring('h\\195\\169') return b:readstring() == 'h\\195\\169'", "true"},
        {"local b = B('ascii') b:writeline('h\\195\\169') return b:tostring()", "[104,63,10]"},
        {"local b = B('no-such-encoding') b:writestring('\\195\\169') return b:tohex()", "[0x02,0xC3,0xA9]"},
        // The prefix cannot make the read take more than is there.
        {"local b = B() b:writebytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x61}) return b:readstring() .. ',' .. b:available()",
         "a,7"},
        {"local b = B() b:writebyte(0x85) return '[' .. b:readstring() .. ']' .. b:position()", "[]1.844674407371e+19"},
        // Lines.
        {"local b = B() b:writeline('a') return b:tostring()", "[97,10]"},
        {"local b = B() b:write('ab\\ncd') local l1, l2 = b:readline(), b:readline() "
         "local avail = b:available() b:writeline('x') return l1 .. ',' .. tostring(l2) .. ',' .. avail .. ',' .. b:readline()",
         "ab,nil,2,cdx"},
        {"local b = B() b:write('a\\r\\n') return #b:readline()", "2"},
        {"local b = B() b:writebytes({0x61, 0, 0x62, 10, 0x63, 10}) return b:readline() .. b:readline()", "ac"},
        // Positions and counts.
        {"local b = B() b:write('abc') b:read(1) return b:length() .. b:position() .. b:available()", "312"},
        {"local b = B() b:write('abc') return '[' .. b:read(0) .. ']' .. b:read() .. b:available()", "[]abc0"},
        {"local b = B() b:write('abcd') local r = b:readbuffer(2) "
         "return r:length() .. r:position() .. r:read() .. b:position() .. b:read()", "20ab2cd"},
        {"local b = B('utf8', 'le') b:writeint16(1) b:writeint16(2) local r = b:readbuffer(4) return r:readint16() .. r:readint16()",
         "12"},
        {"local b = B() b:write('abc') local t = b:readbytes(2) return #t .. t[1] .. t[2] .. b:position()", "297982"},
        {"local b = B() b:write('abc') return b:read(-1)", "error: cannot create std::vector larger than max_size()"},
        {"local b = B() b:write('abc') return b:readbytes(-1)", "error: cannot create std::vector larger than max_size()"},
        // Past the end: zeros for the missing bytes, then the failed state.
        {"local b = B() b:write('abcd') local r = b:read(10) "
         "return #r .. r:sub(1, 4) .. (r:sub(5) == string.rep('\\0', 6) and 'Z' or '?') .. ',' .. b:position() .. ',' "
         ".. b:available() .. ',' .. #b:read() .. ',' .. b:length()",
         "10abcdZ,1.844674407371e+19,5,5,4"},
        {"local b = B() b:write('ab') b:read(3) b:write('z') b:writeint32(1) "
         "return b:tostring() .. tostring(b:readline()) .. b:readbyte() .. '[' .. b:readstring() .. ']'", "[97,98]nil0[]"},
        // A value cut short keeps the bytes that were there, the rest zero.
        {"local b = B() b:writebyte(1) return b:readint32() .. ',' .. b:readuint8()", "16777216,0"},
        {"local b = B() b:write('ab') local r = b:readbuffer(5) return r:length() .. r:tostring()", "5[97,98,0,0,0]"},
        {"local b = B() b:write('ab') return b:read(2^40)", "error: Out of range: cannot read 1099511627776 bytes, 2 available"},
        {"local b = B() return b:readbytes(1e300)", "error: Out of range: cannot read 18446744073709551615 bytes, 0 available"},
        {"local b = B() b:write('ab') return b:readbuffer(2^33)", "error: Out of range: cannot read 8589934592 bytes, 2 available"},
        // Argument errors.
        {"local b = B() return b:writeint16('x')", "error: caught (...)"},
        {"local b = B() return b.length('x')", "error: caught (...)"},
        {"local b = B() return b:writebuffer(libs.utf8.new('x'))", "error: caught (...)"},
        {"return getmetatable(B()) == getmetatable(B()) and type(getmetatable(B()).readline)", "function"},
    };
    for (const auto& c : cases) {
        const std::string expression = std::string("(function() ") + c.body + " end)()";
        EXPECT_EQ(c.expected, script.eval(expression)) << c.body;
    }
}

TEST(BufferModule, ConstructorErrorsAreLuaOwn)
{
    ScriptState script;
    // An unknown byte order leaves as a native exception, reported by Lua itself.
    const std::string order = script.run("libs.buffer.new('utf8', 'middle')");
    EXPECT_FALSE(order.empty());
    EXPECT_EQ(std::string::npos, order.find("middle")) << order;
    EXPECT_NE(std::string::npos, script.run("libs.buffer.new({})").find("bad argument #1"));
    EXPECT_EQ("", script.run("for i = 1, 1000 do libs.buffer.new():write('x') end collectgarbage() collectgarbage()"));
}

} // namespace
