// The real binary outlives the scripts that used to end it: C recursion through
// string.gsub and coroutine.wrap. (The run-time budget is tested on the agent's own
// loop, where a short budget cannot race a slow machine's recursion.)
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <Poco/File.h>
#include <Poco/Path.h>

#include "Model/Records.h"
#include "Phone.h"
#include "ServerProcess.h"

namespace {

const char* const kMistakes = R"lua(
function actions.gsub() local function f(s) return (string.gsub(s, ".", f)) end f("a") end
function actions.coroutines() local function f() coroutine.wrap(f)() end f() end
function actions.ok() libs.log.info("still here") end
)lua";

TEST(ScriptLimits, TheServerOutlivesCRecursionAndRunsTheNextAction)
{
    ServerProcess server;
    const std::string root = server.home() + "/fixture/mistakes";
    Poco::File(root).createDirectories();
    std::ofstream(root + "/meta.prop") << "meta.id=mistakes\nmeta.name=Mistakes\nmeta.author=Tests\n";
    std::ofstream(root + "/remote.lua") << kMistakes;
    ASSERT_TRUE(server.startReady({"--remotes=" + server.home() + "/fixture"}))
        << server.output() << server.error();

    Phone phone(server.tcpPort());
    phone.openRemote("mistakes");
    for (const char* name : {"gsub", "coroutines", "ok"})
        phone.send(Phone::action("mistakes", name));

    ASSERT_TRUE(server.waitForLog("still here", Milliseconds(30000))) << readFile(server.logFile());
    const std::string log = readFile(server.logFile());
    for (const char* error : {"name: gsub\n   error: C stack overflow", "name: coroutines\n   error: C stack overflow"})
        EXPECT_NE(std::string::npos, log.find(error)) << error << "\n" << log;
    EXPECT_TRUE(server.running());

    server.writeLine("exit");
    EXPECT_EQ(0, server.waitForExit());
}

} // namespace
