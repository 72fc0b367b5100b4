// Scripts beside the console of the real binary, whose standard input is a pipe the
// test writes: the console keeps its input to itself, a script's io.read and
// io.popen never hold up the console or the event loop, and os.exit stops the
// server in order with the script's status.
#include <string>

#include <gtest/gtest.h>

#include "Phone.h"
#include "ServerProcess.h"

namespace {

const char* const kRemoteId = "e2e.console";

std::string writeRemote(const std::string& root)
{
    writeFile(root + "/console/meta.prop", std::string("meta.id=") + kRemoteId + "\nmeta.name=Console\n");
    writeFile(root + "/console/remote.lua",
              "events.destroy = function() libs.log.info('destroyed') end\n"
              "actions.read = function() libs.log.info('read gave ' .. tostring(io.read())) end\n"
              "actions.popen = function()\n"
              "  local pipe = io.popen('echo hi')\n"
              "  libs.log.info('popen said ' .. tostring(pipe:read('*l')))\n"
              "  pipe:close()\n"
              "end\n"
              "actions.quit = function(status) os.exit(tonumber(status)) libs.log.info('still here') end\n");
    return root;
}

void act(Phone& phone, const std::string& name, const std::string& value = std::string())
{
    phone.send(Phone::action(kRemoteId, name, value.empty() ? std::vector<std::string>() : std::vector<std::string>{value}));
}

// io.read finds the end of input at once instead of taking the console's lines, and
// io.popen (which flushes every stream of the C library) runs while the console waits.
TEST(ConsoleScripts, ScriptsNeitherReadTheConsolesInputNorWaitForIt)
{
    ServerProcess server;
    ASSERT_TRUE(server.startReady({"--remotes=" + writeRemote(server.home() + "/fixture")}))
        << server.output() << server.error();
    Phone phone(server.tcpPort());
    phone.openRemote(kRemoteId);

    // A line waits on the console's input while the script reads.
    ASSERT_TRUE(server.write("rem"));
    act(phone, "read");
    EXPECT_TRUE(server.waitForLog("read gave nil")) << readFile(server.logFile());
    act(phone, "popen");
    EXPECT_TRUE(server.waitForLog("popen said hi")) << readFile(server.logFile());
    ASSERT_TRUE(server.writeLine("otes"));
    EXPECT_TRUE(server.waitForOutput("available remotes: \n" + std::string(kRemoteId) + "\n"));

    server.writeLine("exit");
    EXPECT_EQ(0, server.waitForExit());
    EXPECT_NE(std::string::npos, readFile(server.logFile()).find("destroyed"));
}

TEST(ConsoleScripts, OsExitStopsTheServerInOrderWithTheScriptsStatus)
{
    ServerProcess server;
    ASSERT_TRUE(server.startReady({"--remotes=" + writeRemote(server.home() + "/fixture")}))
        << server.output() << server.error();
    Phone phone(server.tcpPort());
    phone.openRemote(kRemoteId);
    act(phone, "quit", "3");

    EXPECT_EQ(3, server.waitForExit());
    const std::vector<std::string> lines = server.outputLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("exiting...", lines.back());
    EXPECT_NE(std::string::npos, server.output().find("stopping server...")) << server.output();
    const std::string log = readFile(server.logFile());
    for (const char* text : {"exit: the server stops with status 3", "App: termination request received", "destroyed",
                             "App: application stopping", "Engine: uninitializing"})
        EXPECT_NE(std::string::npos, log.find(text)) << text << "\n" << log;
    EXPECT_EQ(std::string::npos, log.find("still here"));
}

} // namespace
