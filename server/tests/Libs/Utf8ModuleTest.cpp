#include <string>

#include <gtest/gtest.h>

#include "LuaTestSupport.h"

namespace {

// Shows a result as text; a table as its items 1..n between brackets, joined by "|".
const char* const kShow = R"(
    function show(v)
        if type(v) ~= 'table' then return type(v) .. ':' .. tostring(v) end
        local parts = {}
        for i = 1, #v do parts[i] = tostring(v[i]) end
        return '[' .. table.concat(parts, '|') .. ']'
    end
)";

// Each row runs as utf8.<fn>(text, args) and as utf8.new(text):<fn>(args).
TEST(Utf8Module, FunctionsAndMethodsAgree)
{
    ScriptState script;
    ASSERT_EQ("", script.run(kShow));
    const struct {
        const char* function;
        const char* text;  // a Lua string literal
        const char* arguments;
        const char* expected;
    } rows[] = {
        {"len", "'h\\195\\169llo'", "", "number:5"},
        {"len", "''", "", "number:0"},
        {"len", "'ab\\0cd'", "", "number:2"},
        {"sub", "'h\\195\\169llo'", "1, 3", "string:\xC3\xA9ll"},
        {"sub", "'h\\195\\169llo'", "3", "string:lo"},
        {"sub", "'h\\195\\169llo'", "3, -1", "string:lo"},
        {"sub", "'h\\195\\169llo'", "4, 100", "string:o"},
        {"sub", "'h\\195\\169llo'", "10", "string:"},
        {"sub", "'h\\195\\169llo'", "-1", "string:"},
        {"sub", "'h\\195\\169llo'", "-3, 2", "string:"},
        {"sub", "'h\\195\\169llo'", "1, -2", "string:"},
        {"sub", "'h\\195\\169llo'", "0, -9007199254740992", "string:"},
        {"char", "'h\\195\\169llo'", "1", "string:\xC3\xA9"},
        {"char", "'h\\195\\169llo'", "5", "error: Exception: index out of bounds"},
        {"char", "'h\\195\\169llo'", "-1", "error: Exception: index out of bounds"},
        {"indexof", "'h\\195\\169llo'", "'l'", "number:2"},
        {"indexof", "'h\\195\\169llo'", "'l', 3", "number:3"},
        {"indexof", "'h\\195\\169llo'", "'z'", "number:-1"},
        {"indexof", "'abc'", "'b', -1", "number:-1"},
        {"lastindexof", "'h\\195\\169llo'", "'l'", "number:3"},
        {"lastindexof", "'h\\195\\169llo'", "'l', 2", "number:2"},
        {"lastindexof", "'h\\195\\169llo'", "'l', 1", "number:-1"},
        {"lastindexof", "'abc'", "'b', -5", "number:1"},
        {"split", "'a,b,,c'", "','", "[a|b||c]"},
        {"split", "',a,'", "','", "[|a|]"},
        {"split", "'abc'", "''", "[abc]"},
        {"replace", "'a-b-c'", "'-', '+'", "string:a+b+c"},
        {"replace", "'abc'", "'', 'x'", "string:abc"},
        {"empty", "''", "", "boolean:true"},
        {"empty", "'a'", "", "boolean:false"},
        {"iequals", "'\\195\\132BC'", "'\\195\\164bc'", "boolean:true"},
        {"equals", "'\\195\\132BC'", "'\\195\\164bc'", "boolean:false"},
        {"toupper", "'\\195\\164bc'", "", "string:\xC3\x84" "BC"},
        {"tolower", "'\\195\\132BC'", "", "string:\xC3\xA4" "bc"},
        {"startswith", "'h\\195\\169llo'", "'h\\195\\169'", "boolean:true"},
        {"endswith", "'h\\195\\169llo'", "'llo'", "boolean:true"},
        {"contains", "'h\\195\\169llo'", "'\\195\\169ll'", "boolean:true"},
        {"contains", "'h\\195\\169llo'", "'x'", "boolean:false"},
        {"trim", "' \\t x \\r\\n'", "", "string:x"},
        {"len", "'x'", "{}", "number:1"},
        {"sub", "'x'", "'a'", "error: caught (...)"},
        {"split", "'x'", "", "error: caught (...)"},
    };
    for (const auto& row : rows) {
        const std::string args = *row.arguments ? std::string(", ") + row.arguments : "";
        const std::string asFunction =
            std::string("show(libs.utf8.") + row.function + "(" + row.text + args + "))";
        const std::string asMethod = std::string("show(libs.utf8.new(") + row.text + "):" + row.function + "(" +
                                     row.arguments + "))";
        EXPECT_EQ(row.expected, script.eval(asFunction)) << asFunction;
        EXPECT_EQ(row.expected, script.eval(asMethod)) << asMethod;
    }
}

TEST(Utf8Module, JoinObjectsAndArgumentErrors)
{
    ScriptState script;
    const struct {
        const char* expression;
        const char* expected;
    } cases[] = {
        {"libs.utf8.join(', ', 'a', 'b', 3)", "a, b, 3"},
        {"libs.utf8.join('-', {'x', 'y'}, 'ignored')", "x-y"},
        {"libs.utf8.join('-')", ""},
        {"libs.utf8.join('-', {{}})", "error: Invalid argument: join: an item is not a text"},
        {"libs.utf8.new('h\\195\\169llo'):raw() == 'h\\195\\169llo'", "true"},
        {"libs.utf8.new():len()", "0"},
        {"libs.utf8.new('abcdef', 3):raw()", "abc"},
        {"libs.utf8.new('abc', 10):raw()", "abc"},
        {"libs.utf8.new('abc', -7):raw()", "abc"},
        {"libs.utf8.new('a', 1, 2):len()", "0"},
        {"getmetatable(libs.utf8.new('x')) == getmetatable(libs.utf8.new('y'))", "true"},
        {"type(getmetatable(libs.utf8.new('x')).sub)", "function"},
        {"getmetatable(libs.utf8.new('x')).__gc", "nil"},
        {"libs.utf8.new('x').sub('x', 1)", "error: caught (...)"},
        {"libs.utf8.new('x').len(libs.buffer.new())", "error: caught (...)"},
        {"libs.utf8.len()", "error: caught (...)"},
        {"libs.utf8.raw", "nil"},
        {"libs.utf8.new('x').new", "nil"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, script.eval(c.expression)) << c.expression;
    EXPECT_NE(std::string::npos, script.eval("libs.utf8.new({})").find("bad argument #1")) << script.eval("libs.utf8.new({})");
    EXPECT_EQ("", script.run("collectgarbage() collectgarbage()"));
}

} // namespace
