#include <string>

#include <gtest/gtest.h>

#include "App/Engine.h"
#include "LuaTestSupport.h"

// os.exit ends the running call and asks the engine for the orderly stop; the
// process itself goes on (the main thread stops the server and ends it).
TEST(OsLibrary, ExitRequestsTheOrderlyStopWithItsStatusAndEndsTheCall)
{
    const struct
    {
        const char* code;
        int status;
    } cases[] = {
        {"os.exit()", 0},
        {"os.exit(true)", 0},
        {"os.exit(false)", 1},
        {"os.exit(3)", 3},
        {"os.exit('7')", 7},
    };
    for (const auto& c : cases) {
        Engine engine;
        ScriptState script;
        // The error names the line of the call.
        const std::string error = script.run(std::string(c.code) + " reached = true");
        EXPECT_EQ("]:1: exit: the server stops with status " + std::to_string(c.status),
                  error.substr(error.find(']'))) << c.code;
        EXPECT_EQ("nil", script.eval("reached")) << c.code;
        EXPECT_TRUE(engine.terminationRequest().requested()) << c.code;
        EXPECT_EQ(c.status, engine.terminationRequest().status()) << c.code;
    }

    // A caught exit cannot undo the request, and the first status stays.
    Engine engine;
    ScriptState script;
    EXPECT_EQ("false", script.eval("pcall(os.exit, 5)"));
    EXPECT_EQ("", script.run("pcall(os.exit, 6)"));
    EXPECT_EQ(5, engine.terminationRequest().status());
}

TEST(OsLibrary, ExitRefusesABadStatusAndNeedsAServer)
{
    {
        Engine engine;
        ScriptState script;
        EXPECT_EQ("bad argument #1 to '?' (number expected, got string)", script.eval("select(2, pcall(os.exit, 'x'))"));
        EXPECT_FALSE(engine.terminationRequest().requested());
    }
    ScriptState script;
    EXPECT_NE(std::string::npos, script.run("os.exit(2)").find("exit: no server to stop"));
}
