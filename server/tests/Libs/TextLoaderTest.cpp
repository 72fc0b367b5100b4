#include "Libs/TextLoader.h"

#include <string>

#include <gtest/gtest.h>

#include "Libs/LuaTestSupport.h"

namespace {

const char* const kRefused = "cannot load binary chunk";

// A locked-down state whose remote folder holds "bin.lua" and "binmod.lua" (both a
// dumped function) and "text.lua" (source that returns its arguments' count and x).
class TextLoaderTest : public ::testing::Test
{
protected:
    TextLoaderTest()
    {
        ScriptGuard::lockDown(script.get());
        folder = script.folder().path() + "/";
        TempFolder::write(script.folder().file("text.lua"), "return select('#', ...), x");
        EXPECT_EQ("", script.run("dumped = string.dump(function() return 7 end)\n"
                                 "for _, name in ipairs({ 'bin.lua', 'binmod.lua' }) do\n"
                                 "  local f = io.open('" + folder + "' .. name, 'wb') f:write(dumped) f:close()\n"
                                 "end"));
    }

    ScriptState script;
    std::string folder;
};

TEST_F(TextLoaderTest, EveryLoaderRefusesABinaryChunkWithAClearError)
{
    const std::string bin = "'" + folder + "bin.lua'";
    const struct
    {
        const char* name;
        std::string expression;  // the error text
    } cases[] = {
        {"load", "select(2, load(dumped))"},
        {"load with mode b", "select(2, load(dumped, 'd', 'b'))"},
        {"loadstring", "select(2, loadstring(dumped))"},
        {"load of a reader", "select(2, load(coroutine.wrap(function() coroutine.yield(dumped:sub(1, 1))"
                             " coroutine.yield(dumped:sub(2)) end)))"},
        {"loadfile", "select(2, loadfile(" + bin + "))"},
        {"dofile", "select(2, pcall(dofile, " + bin + "))"},
        {"include", "select(2, pcall(include, 'bin.lua'))"},
        {"require", "select(2, pcall(require, 'binmod'))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string error = script.eval(c.expression);
        EXPECT_NE(std::string::npos, error.find(kRefused)) << error;
        EXPECT_NE(std::string::npos, error.find("only source text is accepted")) << error;
    }
    EXPECT_NE(std::string::npos, script.eval("select(2, loadfile(" + bin + "))").find(folder + "bin.lua"));
    // Behind a header line LuaJIT itself refuses bytecode.
    EXPECT_EQ("nil", script.eval("load('#!\\n' .. dumped)"));
}

TEST_F(TextLoaderTest, TextLoadsAsBeforeWithNamesEnvironmentsAndReaders)
{
    const std::string text = "'" + folder + "text.lua'";
    const struct
    {
        std::string expression;
        const char* expected;
    } cases[] = {
        {"load('return 1 + 1')()", "2"},
        {"loadstring('return ...')(5)", "5"},
        {"load('return x', 'chunk', 't', { x = 'env' })()", "env"},
        {"select(2, load('error(\"e\")', '=named'))", "nil"},
        {"select(2, pcall(load('error(\"e\")', '=named')))", "named:1: e"},
        {"select(2, load('return +'))", "[string \"return +\"]:1: unexpected symbol"},
        {"load(coroutine.wrap(function() coroutine.yield('return ') coroutine.yield('42') end))()", "42"},
        {"select(2, load(function() return {} end))", "reader function must return a string"},
        {"loadfile(" + text + ")(1, 2)", "2"},
        {"select(2, loadfile(" + text + ", 't', { x = 'file env', select = select })())", "file env"},
        {"select(2, loadfile('" + folder + "missing.lua'))", "cannot open"},
        {"dofile(" + text + ")", "0"},
        {"require('text')", "1"},
        {"select(2, pcall(require, 'nosuch'))", "module 'nosuch' not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        const std::string result = script.eval(c.expression);
        EXPECT_NE(std::string::npos, result.find(c.expected)) << result;
    }
    // The remote's folder is searched last, as before.
    const std::string tried = script.eval("select(2, pcall(require, 'nosuch'))");
    EXPECT_NE(std::string::npos, tried.find("no file '" + folder + "nosuch.lua'")) << tried;
}

}  // namespace
