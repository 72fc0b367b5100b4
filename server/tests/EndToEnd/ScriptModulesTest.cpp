// A remote of our own, loaded by the real binary, runs the timer, data, utf8 and buffer
// modules from a phone's actions; the script reports through the log module.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/File.h>
#include <Poco/Path.h>

#include "Fakes/ModulesRemote.h"
#include "Model/Records.h"
#include "Phone.h"
#include "ServerProcess.h"

namespace {

TEST(ScriptModules, ARemoteOfOurOwnRunsEachModuleFromActions)
{
    ServerProcess server;
    const std::string root = server.home() + "/fixture";
    writeFile(root + "/mods/meta.prop", "meta.id=mods\nmeta.name=Modules\nmeta.author=Tests\n");
    writeFile(root + "/mods/remote.lua", kModulesRemoteScript);
    ASSERT_TRUE(server.startReady({"--remotes=" + root}))
        << server.output() << server.error();

    Phone phone(server.tcpPort());
    phone.openRemote("mods");

    phone.send(Phone::action("mods", "json", {R"({"n": 1, "ok": true})"}));
    phone.send(Phone::action("mods", "text", {"h\xC3\xA9llo"}));
    phone.send(Phone::action("mods", "bytes"));
    phone.send(Phone::action("mods", "bad"));
    phone.send(Phone::action("mods", "later", {"20"}));
    phone.send(Phone::action("mods", "tick"));
    for (const char* line : {R"(json {"n":2,"ok":true} 900150)", "utf8 5 H\xC3\x89LLO \xC3\xA9l h\xC3\xA9--o",
                             "buffer [0x02,0x01,0x03,0x68,0xC3,0xA9] 258 h\xC3\xA9",
                             "bad false Exception: date/time needs to be in ISO8601 format", "timeout 20", "tick 3"})
        EXPECT_TRUE(server.waitForLog(line)) << line << "\n" << readFile(server.logFile());
    // The interval cancelled itself: a later timeout runs, and no fourth tick came first.
    phone.send(Phone::action("mods", "later", {"50"}));
    EXPECT_TRUE(server.waitForLog("timeout 50"));
    EXPECT_EQ(std::string::npos, readFile(server.logFile()).find("tick 4"));

    server.writeLine("exit");
    EXPECT_EQ(0, server.waitForExit());
}

} // namespace
