// A remote whose actions print, log and raise texts of 16 MiB, and one that raises
// such a text as it loads, run by the real binary: every such line reaches the log
// file and the console cut to 64 KiB.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/File.h>
#include <Poco/Path.h>

#include "Model/Records.h"
#include "Phone.h"
#include "ServerProcess.h"

namespace {

// The lines of `text` that hold `part`.
std::vector<std::string> linesWith(const std::string& text, const std::string& part)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.find(part) != std::string::npos) lines.push_back(line);
    return lines;
}

TEST(ScriptLog, SixteenMebibyteTextsArePrintedLoggedAndRaisedCutTo64KiB)
{
    ServerProcess server;
    const std::string root = server.home() + "/fixture";
    writeFile(root + "/loud/meta.prop", "meta.id=loud\nmeta.name=Loud\n");
    writeFile(root + "/loud/remote.lua",
              "local huge = string.rep('p', 16 * 1024 * 1024)\n"
              "actions.say = function() print(huge) end\n"
              "actions.note = function() libs.log.info(string.rep('n', 16 * 1024 * 1024)) end\n"
              "actions.fail = function() error(string.rep('e', 16 * 1024 * 1024), 0) end\n"
              "actions.done = function() libs.log.info('done') end\n");
    // Fails as the catalogue loads it.
    writeFile(root + "/broken/meta.prop", "meta.id=broken\nmeta.name=Broken\n");
    writeFile(root + "/broken/remote.lua", "error(string.rep('b', 16 * 1024 * 1024), 0)\n");
    ASSERT_TRUE(server.startReady({"--remotes=" + root})) << server.output() << server.error();

    Phone phone(server.tcpPort());
    phone.openRemote("loud");
    for (const char* action : {"say", "note", "fail", "done"}) phone.send(Phone::action("loud", action));
    ASSERT_TRUE(server.waitForLog("LibLog: done", Milliseconds(20000)));

    const std::string log = readFile(server.logFile());
    EXPECT_LT(log.size(), 1u << 20);
    const struct {
        const char* where;
        std::string part;
    } cases[] = {
        {"Lua", "(I) Lua: ppp"},  // print, as the Lua logger writes it
        {"Output", "Output: Lua: ppp"},  // print, as the Output logger writes it
        {"LibLog", "LibLog: nnn"},
        {"LuaInstance", "   error: eee"},
        {"loader", "bbbbbbbb"},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> lines = linesWith(log, c.part);
        ASSERT_EQ(1u, lines.size()) << c.where << ": " << lines.size() << " lines";
        EXPECT_LE(lines[0].size(), 64u * 1024) << c.where;
        EXPECT_GT(lines[0].size(), 59u * 1024) << c.where;
        EXPECT_NE(std::string::npos, lines[0].find(" bytes cut]")) << c.where;
    }
    // The console gets the print cut too.
    const std::vector<std::string> console = linesWith(server.error(), "Lua: ppp");
    ASSERT_EQ(1u, console.size());
    EXPECT_LE(console[0].size(), 64u * 1024);

    server.writeLine("exit");
    EXPECT_EQ(0, server.waitForExit());
}

} // namespace
