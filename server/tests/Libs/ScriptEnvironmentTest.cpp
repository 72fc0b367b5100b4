#include "Libs/ScriptEnvironment.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "Fakes/CapturingChannel.h"
#include "LuaTestSupport.h"

namespace {

TEST(ScriptEnvironment, FreshStateHasTheGlobalsAndAnEmptyStack)
{
    ScriptState script;
    EXPECT_EQ(0, lua_gettop(script.get()));
    const struct {
        const char* expression;
        const char* expected;
    } cases[] = {
        {"type(meta)", "table"}, {"type(actions)", "table"}, {"type(events)", "table"},
        {"type(libs)", "table"}, {"type(layout)", "table"}, {"type(settings)", "table"},
        {"type(include)", "function"}, {"type(print)", "function"}, {"type(context)", "userdata"},
        {"OS_LINUX", "true"}, {"OS_WINDOWS", "false"}, {"OS_OSX", "false"},
        {"type(OS_LINUX)", "boolean"},
        {"require('log') == libs.log", "true"}, {"require('screen') == libs.screen", "true"},
        {"log", "nil"}, {"screen", "nil"}, {"mouse", "nil"},
        {"package.loaded.log == libs.log", "true"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, script.eval(c.expression)) << c.expression;
}

TEST(ScriptEnvironment, EveryModuleIsOpenInLibsFromTheStart)
{
    ScriptState script;
    // Before any use: libs holds the twenty tables that require caches, and nothing else.
    EXPECT_EQ("", script.run(R"(
        local names = {'mouse', 'keyboard', 'joystick', 'timer', 'log', 'server', 'utf8', 'device', 'data', 'fs',
                       'http', 'extension', 'ps', 'script', 'socket', 'serial', 'buffer', 'screen', 'digitizer', 'gpio'}
        assert(getmetatable(libs) == nil, 'libs has a metatable')
        local listed = 0
        for name, value in pairs(libs) do
            listed = listed + 1
            assert(type(value) == 'table', name)
            assert(package.loaded[name] == value, name .. ' is not the table require caches')
        end
        assert(listed == #names, 'pairs(libs) lists ' .. listed)
        for _, name in ipairs(names) do
            assert(rawget(libs, name) ~= nil, name .. ' is not open')
            assert(require(name) == libs[name], name)
            assert(package.preload[name] ~= nil, name)
        end
        assert(os.script == libs.script.default))"));
}

TEST(ScriptEnvironment, ModulesNotListedAreUnknownToRequire)
{
    ScriptState script;
    const std::string error = script.run("require('nosuchmodule')");
    EXPECT_NE(std::string::npos, error.find("module 'nosuchmodule' not found")) << error;
    EXPECT_EQ("nil", script.eval("libs.nosuchmodule"));
}

TEST(ScriptEnvironment, ProxyChunksAreOneLineOfPiecesAndTabs)
{
    EXPECT_EQ(443u, layoutChunk().size());
    EXPECT_EQ(156, std::count(layoutChunk().begin(), layoutChunk().end(), '\t'));
    EXPECT_EQ(197u, settingsChunk().size());
    EXPECT_EQ(50, std::count(settingsChunk().begin(), settingsChunk().end(), '\t'));
    EXPECT_EQ(0, std::count(layoutChunk().begin(), layoutChunk().end(), '\n'));
    EXPECT_EQ(0, settingsChunk().compare(0, 34, "settings = setmetatable({}, {\t\t\t\t\t"));
    EXPECT_EQ("});", layoutChunk().substr(layoutChunk().size() - 3));
}

TEST(ScriptEnvironment, LayoutProxyCallsServerUpdateForEveryAssignment)
{
    ScriptState script;
    script.installRecordingServer();
    EXPECT_EQ("", script.run("layout.title = 'Hello'; layout.volume.progress = 50; layout.volume.progress = 50"));
    EXPECT_EQ("update,title,text,Hello update,volume,progress,50 update,volume,progress,50",
              script.eval("table.concat(server_calls, ' ')"));
    EXPECT_EQ("true", script.eval("layout.volume ~= layout.volume"));
    EXPECT_EQ("nil", script.eval("rawget(layout, 'title')"));
    const std::string error = script.run("local x = layout.volume.progress");
    EXPECT_GE(error.size(), 25u);
    EXPECT_EQ("getting is not supported", error.substr(error.size() - 24));
}

TEST(ScriptEnvironment, SettingsProxyReadsAndWritesThroughTheServerModule)
{
    ScriptState script;
    script.installRecordingServer();
    EXPECT_EQ("string", script.eval("type(settings.port)"));
    EXPECT_EQ("", script.eval("settings.port"));
    EXPECT_EQ("", script.run("settings.port = '8080'"));
    EXPECT_EQ("8080", script.eval("settings.port"));
    EXPECT_EQ("nil", script.eval("rawget(settings, 'port')"));
    EXPECT_EQ("get,port get,port set,port,8080 get,port", script.eval("table.concat(server_calls, ' ')"));
}

TEST(ScriptEnvironment, PrintLogsItsFirstArgumentToLuaAndOutput)
{
    ScriptState script;
    LogCapture lua("Lua");
    LogCapture output("Output");
    const struct {
        const char* arguments;
        const char* expected;
    } cases[] = {
        {"", "no value"}, {"'a', 'b'", "a"}, {"nil", "nil"}, {"true", "true"}, {"{}", "table"},
        {"1", "1"}, {"0.5", "0.5"}, {"1e15", "1e+15"},
    };
    for (const auto& c : cases) ASSERT_EQ("", script.run(std::string("print(") + c.arguments + ")"));
    const auto luaTexts = lua.channel().texts(Poco::Message::PRIO_INFORMATION);
    const auto outputTexts = output.channel().texts(Poco::Message::PRIO_INFORMATION);
    ASSERT_EQ(std::size(cases), luaTexts.size());
    ASSERT_EQ(std::size(cases), outputTexts.size());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].expected, luaTexts[i]);
        EXPECT_EQ(std::string("Lua: ") + cases[i].expected, outputTexts[i]);
    }
}

TEST(ScriptEnvironment, IncludeRunsFilesOfTheRemoteFolder)
{
    ScriptState script;
    TempFolder::write(script.folder().file("helper.lua"), "included = (included or 0) + 1 return 'dropped'");
    TempFolder::write(script.folder().file("broken.lua"), "error('helper failed', 0)");
    TempFolder::write(script.folder().file("syntax.lua"), "this is not lua");
    TempFolder::write(script.folder().file("mymodule.lua"), "return { answer = 42 }");

    EXPECT_EQ("0", script.eval("select('#', include('helper.lua'))"));
    EXPECT_EQ("", script.run("include('helper.lua')"));
    EXPECT_EQ("2", script.eval("included"));
    EXPECT_EQ("42", script.eval("require('mymodule').answer"));

    EXPECT_NE(std::string::npos, script.run("include('missing.lua')").find("cannot open"));
    EXPECT_EQ("helper failed", script.run("include('broken.lua')"));
    EXPECT_NE(std::string::npos, script.run("include('syntax.lua')").find("syntax.lua"));
    EXPECT_NE(std::string::npos, script.run("include()").find("bad argument #1 to 'include'"));
    EXPECT_NE(std::string::npos, script.run("include({})").find("bad argument #1 to 'include'"));
    EXPECT_EQ(0, lua_gettop(script.get()));
}

TEST(ScriptEnvironment, PackagePathEndsWithTheRemoteFolder)
{
    ScriptState script;
    const std::string path = script.eval("package.path");
    const std::string entry = ";" + script.folder().path() + "/?.lua";
    ASSERT_GT(path.size(), entry.size());
    EXPECT_EQ(entry, path.substr(path.size() - entry.size()));
}

TEST(ScriptEnvironment, FailingChunksAreSkippedWithoutLeavingValues)
{
    // A state without the standard libraries: every chunk fails, nothing is left behind.
    LuaState state(newLuaState());
    int context = 0;
    setupGlobals(state.get(), &context, Poco::Path("/tmp/"));
    openLibraries(state.get());
    addPackagePath(state.get(), Poco::Path("/tmp/"));
    EXPECT_EQ(0, lua_gettop(state.get()));
}

} // namespace
