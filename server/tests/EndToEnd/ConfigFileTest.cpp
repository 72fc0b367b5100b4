// The configuration file as a user edits it by hand: a mistake in it stops the server
// rather than costing the settings (and the security) it holds.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ServerProcess.h"

namespace {

// Settings a user would lose: security on, a password login, own ports. `tail` follows
// the last member, so a trailing comma can be put there.
std::string settings(const ServerProcess& server, const std::string& tail)
{
    return "{\n"
           "   \"interfaces\" : {\n"
           "      \"ad\" : { \"port\" : " + std::to_string(server.discoveryPort()) + " },\n"
           "      \"bt\" : { \"enable\" : false },\n"
           "      \"http\" : { \"address\" : \"127.0.0.1\", \"port\" : " + std::to_string(server.httpPort()) + " },\n"
           "      \"tcp\" : { \"port\" : " + std::to_string(server.tcpPort()) + " },\n"
           "      \"udp\" : { \"port\" : " + std::to_string(server.udpPort()) + " }\n"
           "   },\n"
           "   \"manager\" : { \"login\" : true },\n"
           "   \"updates\" : { \"auto-check\" : false },\n"
           "   \"security\" : { \"mode\" : \"anonymous\" }" + tail + "\n"
           "}\n";
}

} // namespace

TEST(ConfigFile, ATrailingCommaStopsTheStartWithTheParsersMessageAndLeavesTheFile)
{
    ServerProcess server;
    server.disableTestConfig();
    const std::string text = settings(server, ",");
    writeFile(server.configFile(), text);
    // Test mode: were the file taken as the defaults, nothing may listen on their fixed ports.
    server.start({"--test"});
    EXPECT_EQ(78, server.waitForExit());
    const std::string said = server.output() + server.error();
    EXPECT_NE(std::string::npos,
              said.find("Syntax error: " + server.configFile() + ", line 12, column 1: Missing '}' or object member name"))
        << said;
    EXPECT_EQ(std::string::npos, said.find("loading remotes...")) << said;
    EXPECT_EQ(text, readFile(server.configFile()));
}

TEST(ConfigFile, AByteOrderMarkIsSkipped)
{
    ServerProcess server;
    server.disableTestConfig();
    writeFile(server.configFile(), "\xEF\xBB\xBF" + settings(server, ""));
    ASSERT_TRUE(server.startReady()) << server.output() << server.error();
    EXPECT_TRUE(server.waitForLog("started tcp interface on port " + std::to_string(server.tcpPort()) + "\n"))
        << readFile(server.logFile());
    server.writeLine("config dump");
    EXPECT_TRUE(server.waitForOutput("\"mode\" : \"anonymous\"")) << server.output();
    server.writeLine("exit");
    EXPECT_EQ(0, server.waitForExit());
}

// Edited while the server runs: "config load" fails, and neither it nor any save costs
// what is in memory or in the file.
TEST(ConfigFile, AFailedConsoleLoadKeepsTheValuesAndNothingWritesOverTheFile)
{
    ServerProcess server;
    server.disableTestConfig();
    writeFile(server.configFile(), settings(server, ""));
    ASSERT_TRUE(server.startReady()) << server.output() << server.error();

    const std::string broken = settings(server, ",");
    writeFile(server.configFile(), broken);
    server.writeLine("config load");
    EXPECT_TRUE(server.waitForOutput("command failed (Syntax error: " + server.configFile() + ", line 12, column 1: "))
        << server.output();
    server.writeLine("config save");
    EXPECT_TRUE(server.waitForOutput("not written over: the configuration file did not load")) << server.output();
    server.writeLine("config dump");
    EXPECT_TRUE(server.waitForOutput("\"mode\" : \"anonymous\"")) << server.output();
    server.writeLine("exit");
    EXPECT_EQ(0, server.waitForExit());
    EXPECT_EQ(broken, readFile(server.configFile()));
}

// A socket takes a port modulo 65536: each interface whose port is out of range stays
// stopped, and the log names the setting. (Both numbers would wrap to port 0, any free
// port, so even a failing run binds no fixed port.)
TEST(ConfigFile, PortsOutOfRangeLeaveTheirInterfacesStopped)
{
    ServerProcess server;
    server.setConfigOverrides(R"({"interfaces": {"tcp": {"port": 65536}, "http": {"port": -65536}}})");
    ASSERT_TRUE(server.startReady()) << server.output() << server.error();
    const std::vector<std::string> lines = server.outputLines();
    for (const char* line : {"tcp interface could not start (check log)", "http interface could not start (check log)",
                             "udp interface started"})
        EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), line)) << line << "\n" << server.output();
    const std::string log = readFile(server.logFile());
    EXPECT_NE(std::string::npos, log.find("setting \"interfaces.tcp.port\" is 65536: a port is a number from 1 to 65535"))
        << log;
    EXPECT_NE(std::string::npos, log.find("setting \"interfaces.http.port\" is -65536: a port is a number from 1 to 65535"))
        << log;
    EXPECT_EQ(std::string::npos, log.find("started tcp interface")) << log;
    server.writeLine("exit");
    EXPECT_EQ(0, server.waitForExit());
}
