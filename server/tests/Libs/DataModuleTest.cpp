#include <string>

#include <gtest/gtest.h>

#include "LuaTestSupport.h"

namespace {

// Lua helpers for the cases: all 256 byte values, and a table nested `n` deep.
const char* const kHelpers = R"(
    local t = {}
    for i = 0, 255 do t[#t + 1] = string.char(i) end
    allBytes = table.concat(t)
    function nested(n) local v = {} for i = 1, n do v = { v } end return v end
    function xmlNested(n) return string.rep('<a>', n) .. string.rep('</a>', n) end
)";

TEST(DataModule, ConvertsAsTheCaseTableSays)
{
    ScriptState script;
    ASSERT_EQ("", script.run(kHelpers));
    const struct {
        const char* expression;
        const char* expected;
    } cases[] = {
        // Lua to JSON: key order, holes as null, texts escaped, numbers short.
        {"libs.data.tojson({})", "{}"},
        {"libs.data.tojson({1, nil, 3})", "[1,null,3]"},
        {"libs.data.tojson({b = 1, a = 2})", R"({"a":2,"b":1})"},
        {"libs.data.tojson({1, 2, x = 'y'})", R"({"1":1,"2":2,"x":"y"})"},
        {"libs.data.tojson({0.5, true, 'a\"\\n'})", R"([0.5,true,"a\"\n"])"},
        {"libs.data.tojson(1, 2, nil)", "null"},
        {"libs.data.tojson()", "null"},
        {"libs.data.tojsonpretty({a = {1}})", "{\n    \"a\": [\n        1\n    ]\n}"},
        {"(function() local t = {} t.t = t return libs.data.tojson(t) end)()",
         "error: Invalid argument: table contains itself"},
        {"libs.data.tojson(nested(1000))", "error: Invalid argument: tables nested too deeply"},
        // JSON to Lua.
        {"(function() local t = libs.data.fromjson('{\"a\":true,\"b\":null,\"c\":[1,2],\"d\":false}') "
         "return type(t.a) .. tostring(t.a) .. tostring(t.b) .. t.c[1] .. t.c[2] .. tostring(t.d) end)()",
         "booleantruenil12false"},
        {"(function() local t = libs.data.fromjson('[1,null,3]') return tostring(t[2]) .. t[3] end)()", "nil3"},
        {"libs.data.fromjson('2147483647')", "2147483647"},
        {"libs.data.fromjson('3000000000')", "3000000000"},
        {"libs.data.fromjson('[-2147483649]')[1]", "-2147483649"},
        {"libs.data.fromjson('{\"t\": 1700000000000}').t", "1700000000000"},
        {"libs.data.fromjson('18446744073709551615') == 2^64", "true"},
        {"libs.data.tojson({t = 1700000000123})", R"({"t":1700000000123})"},
        {"libs.data.fromjson(libs.data.tojson({t = 1700000000123})).t == 1700000000123", "true"},
        {"libs.data.fromjson(libs.data.tojson(1e10))", "10000000000"},
        {"libs.data.fromjson('2.5')", "2.5"},
        {"libs.data.fromjson('null')", "nil"},
        {"libs.data.fromjson(' \"s\" ')", "s"},
        {"libs.data.fromjson('1, 2')", "error: JSON Exception: expected one JSON value"},
        {"libs.data.fromjson('1] [2')", "error: JSON Exception: Excess characters found after JSON end."},
        {"libs.data.fromjson('[7]\\0garbage')[1]", "7"},
        {"type(libs.data.fromjson(string.rep('[', 100000)))", "error: JSON Exception: Maximum depth exceeded"},
        {"libs.data.fromjson()", "error: caught (...)"},
        // XML to Lua.
        {"(function() local r = libs.data.fromxml('<r k=\"v\">x<c/>y<!-- no --></r>') "
         "return r.name .. ',' .. r.text .. ',' .. r.attributes.k .. ',' .. #r.children .. ',' .. r.children[1].name "
         ".. ',' .. tostring(next(r.children[1].attributes)) .. ',' .. #r.children[1].children end)()",
         "r,xy,v,1,c,nil,0"},
        {"libs.data.fromxml('<p:r xmlns:p=\"urn:x\" p:k=\"v\"><p:c>t</p:c></p:r>').name", "r"},
        {"libs.data.fromxml('<p:r xmlns:p=\"urn:x\" p:k=\"v\"/>').attributes.k", "v"},
        {"libs.data.fromxml('<r><a>1<b>2</b></a><![CDATA[<3>]]></r>').text", "12<3>"},
        {"libs.data.fromxml(xmlNested(200)).name", "a"},
        {"libs.data.fromxml(xmlNested(201))", "error: Invalid argument: XML elements nested too deeply"},
        // Base64 and Base32: every byte value survives, no line breaks, a bad group ends quietly.
        {"libs.data.frombase64(libs.data.tobase64(allBytes)) == allBytes", "true"},
        {"libs.data.frombase32(libs.data.tobase32(allBytes)) == allBytes", "true"},
        {"libs.data.tobase64('hello')", "aGVsbG8="},
        {"libs.data.tobase32('hello')", "NBSWY3DP"},
        {"libs.data.tobase64(5)", "NQ=="},
        {"libs.data.tobase64(string.rep('x', 200)):find('\\n')", "nil"},
        {"libs.data.frombase64('aGVs!!!!')", "hel"},
        {"libs.data.frombase64({})", "error: caught (...)"},
        // Digests.
        {"libs.data.digesthex('MD5', 'abc')", "900150983cd24fb0d6963f7d28e17f72"},
        {"libs.data.digesthex('SHA256', 'abc')", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"#libs.data.digest('MD5', 'abc')", "16"},
        {"libs.data.digest('SHA1', 5) == libs.data.digest('SHA1', '5')", "true"},
        {"libs.data.digest('no-such-digest', 'x')", "error: Not found: no-such-digest"},
        // Time spans.
        {"libs.data.sec2span(59)", "00:59"},
        {"libs.data.sec2span(59.9)", "00:59"},
        {"libs.data.sec2span(125)", "02:05"},
        {"libs.data.sec2span(3599)", "59:59"},
        {"libs.data.sec2span(3600)", "1:00:00"},
        {"libs.data.sec2span(90000)", "25:00:00"},
        {"type(libs.data.sec2span(1e300))", "string"},
        {"libs.data.span2sec('1:02:03')", "3723"},
        {"libs.data.span2sec('90')", "90"},
        {"libs.data.span2sec('1:00')", "60"},
        {"libs.data.span2sec('1:2:3:4')", "7384"},
        {"libs.data.span2sec('')", "0"},
        {"libs.data.span2sec(75)", "75"},
        {"libs.data.span2sec('1::3')", "error: Syntax error: Not a valid integer"},
        {"libs.data.span2sec('1:x:3')", "error: Syntax error: Not a valid integer: x"},
        {"libs.data.span2sec({})", "error: basic_string: construction from null is not valid"},
        {"libs.data.span2sec()", "error: basic_string: construction from null is not valid"},
        // Clock values.
        {"libs.data.timestamp() == math.floor(libs.data.timestamp())", "true"},
        {"math.abs(libs.data.timestamp() - math.floor(libs.timer.time() / 1000)) <= 1", "true"},
        {"libs.data.nonce():match('^%d+$') ~= nil and #libs.data.nonce() <= 10", "true"},
        {"libs.data.nonce() ~= libs.data.nonce()", "true"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, script.eval(c.expression)) << c.expression;
}

TEST(DataModule, ConvertersThatParseNeedAnInstance)
{
    ScriptState outside(false);
    outside.run("context = nil");
    const std::string noContext = "error: Exception: context not available at current execution state";
    for (const char* call : {"libs.data.tojson({})", "libs.data.tojsonpretty(1)", "libs.data.fromjson('1')",
                             "libs.data.fromxml('<r/>')"})
        EXPECT_EQ(noContext, outside.eval(call)) << call;
    EXPECT_EQ("YQ==", outside.eval("libs.data.tobase64('a')"));
    EXPECT_EQ("01:00", outside.eval("libs.data.sec2span(60)"));
}

} // namespace
