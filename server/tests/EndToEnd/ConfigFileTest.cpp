// The configuration file as a user edits it by hand: a mistake in it stops the server
// rather than costing the settings (and the security) it holds.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Poco/File.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>

#include "Fakes/HttpCall.h"
#include "Phone.h"
#include "ServerProcess.h"

namespace {

// Settings a user would lose: security on, the manager's user name, own ports. `tail` follows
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
           "   \"manager\" : { \"username\" : \"operator\" },\n"
           "   \"updates\" : { \"auto-check\" : false },\n"
           "   \"security\" : { \"mode\" : \"anonymous\" }" + tail + "\n"
           "}\n";
}

// settings() with one piece of text replaced.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const std::string::size_type at = text.find(from);
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

const char* const kSecurity = "{ \"mode\" : \"anonymous\" }";

} // namespace

// Each would have been taken as the defaults (security off), and the start's save would
// have written over the file.
TEST(ConfigFile, AFileThatDoesNotLoadStopsTheStartWithTheMessageAndLeavesTheFile)
{
    struct Case
    {
        std::function<std::string(const ServerProcess&)> text;
        const char* kind;    // the message: "<kind>: <the file>, <detail>"
        const char* detail;
    };
    const Case cases[] = {
        {[](const ServerProcess& s) { return settings(s, ","); },
         "Syntax error", "line 12, column 1: Missing '}' or object member name"},
        {[](const ServerProcess& s) { return "[" + settings(s, "") + "]"; },
         "Syntax error", "the document is an array: the configuration must be a JSON object"},
        {[](const ServerProcess& s) { return replaced(settings(s, ""), kSecurity, "\"anonymous\""); },
         "Bad data format", "setting \"security\" is a string: expected an object"},
        // Read otherwise, each would turn security off, or leave encryption off, unseen.
        {[](const ServerProcess& s) {
             return replaced(settings(s, ""), kSecurity, "{ \"mode\" : \"anonymous\", \"encryption\" : \"yes\" }");
         },
         "Bad data format", "setting \"security.encryption\" is a string: expected a boolean"},
        {[](const ServerProcess& s) { return replaced(settings(s, ""), "\"anonymous\"", "\"anonymus\""); },
         "Bad data format", "setting \"security.mode\" is \"anonymus\": expected none, anonymous or users"},
        {[](const ServerProcess& s) {
             return replaced(settings(s, ""), kSecurity, "{ \"mode\" : \"anonymous\", \"password\" : [ 1234 ] }");
         },
         "Bad data format", "setting \"security.password\" is an array: expected a string"},
    };
    for (const Case& c : cases)
    {
        ServerProcess server;
        server.disableTestConfig();
        const std::string text = c.text(server);
        writeFile(server.configFile(), text);
        // Test mode: were the file taken as the defaults, nothing may listen on their fixed ports.
        server.start({"--test"});
        EXPECT_EQ(78, server.waitForExit()) << text;
        const std::string said = server.output() + server.error();
        const std::string message = std::string(c.kind) + ": " + server.configFile() + ", " + c.detail;
        EXPECT_NE(std::string::npos, said.find(message)) << said;
        // Logging is not set up yet; the default log file gets the failure all the same.
        EXPECT_NE(std::string::npos, readFile(server.logFile()).find("(F) App: " + message))
            << readFile(server.logFile());
        EXPECT_EQ(std::string::npos, said.find("loading remotes...")) << said;
        // The message is the last word: no line of the shut-down follows it.
        EXPECT_EQ(std::string::npos, said.find("uninitializing")) << said;
        EXPECT_EQ(text, readFile(server.configFile()));
    }
}

// The command of a daemon waits for its start: a broken file ends the command itself
// with the message and a non-zero status rather than a 0 and a child that ends unseen.
// A good file still makes a daemon.
TEST(ConfigFile, ADaemonWithABrokenFileEndsItsCommandWithTheMessageAndAGoodOneStillDetaches)
{
    adoptOrphans();
    ServerProcess server;
    server.disableTestConfig();
    const std::string pidFile = server.home() + "/zrserver.pid";
    const std::string broken = settings(server, ",");
    writeFile(server.configFile(), broken);
    server.start({"--daemon", "--pidfile=" + pidFile});
    EXPECT_EQ(78, server.waitForExit());
    const std::string message =
        "Syntax error: " + server.configFile() + ", line 12, column 1: Missing '}' or object member name";
    EXPECT_NE(std::string::npos, server.error().find(message)) << server.error();
    EXPECT_EQ(std::string::npos, server.error().find("uninitializing")) << server.error();
    EXPECT_NE(std::string::npos, readFile(server.logFile()).find("(F) App: " + message)) << readFile(server.logFile());
    EXPECT_EQ(broken, readFile(server.configFile()));
    // No process was left behind: the pid file is gone with its daemon, and no orphan
    // of this test is there to reap.
    EXPECT_FALSE(Poco::File(pidFile).exists());
    int status = 0;
    EXPECT_EQ(-1, ::waitpid(-1, &status, WNOHANG));
    EXPECT_EQ(ECHILD, errno);

    ServerProcess good;
    good.disableTestConfig();
    writeFile(good.configFile(), settings(good, ""));
    const std::string goodPidFile = good.home() + "/zrserver.pid";
    good.start({"--daemon", "--pidfile=" + goodPidFile});
    ASSERT_EQ(0, good.waitForExit()) << good.error();
    ASSERT_TRUE(waitUntil([&] { return !Poco::trim(readFile(goodPidFile)).empty(); }));
    const pid_t daemon = Poco::NumberParser::parse(Poco::trim(readFile(goodPidFile)));
    EXPECT_TRUE(good.waitForLog("App: waiting for termination request...")) << readFile(good.logFile());
    ASSERT_EQ(0, ::kill(daemon, SIGTERM));
    EXPECT_EQ(0, waitForPid(daemon));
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
    EXPECT_TRUE(server.waitForLog("Config: configuration not loaded: Syntax error: " + server.configFile()))
        << readFile(server.logFile());
    server.writeLine("config save");
    EXPECT_TRUE(server.waitForOutput("not written over: the configuration file did not load")) << server.output();
    server.writeLine("config dump");
    EXPECT_TRUE(server.waitForOutput("\"mode\" : \"anonymous\"")) << server.output();
    server.writeLine("exit");
    EXPECT_EQ(0, server.waitForExit());
    EXPECT_EQ(broken, readFile(server.configFile()));
}

// After a failed reload the file cannot be saved: a posted change is refused before it
// applies, rather than answered with an error while it takes effect.
TEST(ConfigFile, AChangeThatCannotBeSavedIsNotApplied)
{
    ServerProcess server;
    ASSERT_TRUE(server.startReady()) << server.output() << server.error();
    const std::string kept = readFile(server.configFile());
    writeFile(server.configFile(), "{ broken");
    server.writeLine("config load");
    ASSERT_TRUE(server.waitForOutput("command failed (Syntax error: ")) << server.output();

    const HttpReply refused = httpCall(server.httpPort(), "/system/config", {{"Content-Type", "application/json"}},
                                       R"({"general": {"welcome": 7}})");
    EXPECT_EQ(409, refused.status);
    EXPECT_NE(std::string::npos, refused.body.find("the configuration file did not load")) << refused.body;
    EXPECT_EQ(std::string::npos, httpGet(server.httpPort(), "/system/config").body.find("\"welcome\" : 7"));
    EXPECT_EQ("{ broken", readFile(server.configFile()));

    // Mended and loaded, the same change applies and is saved.
    writeFile(server.configFile(), kept);
    server.writeLine("config load");
    EXPECT_TRUE(waitUntil([&] {
        return httpCall(server.httpPort(), "/system/config", {{"Content-Type", "application/json"}},
                        R"({"general": {"welcome": 7}})")
                   .status == 200;
    }));
    EXPECT_NE(std::string::npos, readFile(server.configFile()).find("\"welcome\" : 7"));
    server.writeLine("exit");
    EXPECT_EQ(0, server.waitForExit());
}

// What the readers take starts as it did before: each file as the readers read it, the
// file left as it is. A misspelt section is named in a warning at the start.
TEST(ConfigFile, FormsTheReadersTakeStartAndAMisspeltSectionIsNamed)
{
    const std::pair<const char*, const char*> forms[] = {
        {kSecurity, "{ \"mode\" : \"anonymous\", \"encryption\" : 1 }"},
        {kSecurity, "{ \"mode\" : \"anonymous\", \"encryption\" : null }"},
        {"\"username\" : \"operator\"", "\"username\" : \"operator\", \"enable\" : 1, \"remote\" : 0"},
        {"\"auto-check\" : false", "\"auto-check\" : 0"},
        {"\"udp\" : {", "\"udp\" : { \"enable\" : 1,"},
        {"\"security\" :", "\"general\" : { \"welcome\" : 1 }, \"advanced\" : { \"workers\" : \"3\" },\n   \"security\" :"},
        {"\"security\" :", "\"loader\" : { \"disabled\" : \"my.remote\" },\n   \"security\" :"},
        {"\"security\" :", "\"general\" : 5,\n   \"security\" :"},
    };
    for (const auto& form : forms)
    {
        ServerProcess server;
        server.disableTestConfig();
        const std::string text = replaced(settings(server, ""), form.first, form.second);
        ASSERT_NE(settings(server, ""), text) << form.second;
        writeFile(server.configFile(), text);
        server.start({"--test"});
        EXPECT_EQ(0, server.waitForExit()) << text << server.output() << server.error();
        EXPECT_EQ(text, readFile(server.configFile()));
    }

    ServerProcess server;
    server.disableTestConfig();
    const std::string text = replaced(replaced(settings(server, ""), "\"username\" : \"operator\"", "\"username\" : \"operator\", \"logn\" : 1"),
                                      "\"security\" :", "\"securty\" : { \"mode\" : \"users\" },\n   \"security\" :");
    writeFile(server.configFile(), text);
    ASSERT_TRUE(server.startReady()) << server.output() << server.error();
    for (const char* key : {"manager.logn", "securty"})
        EXPECT_TRUE(server.waitForLog("(W) Alerts: setting \"" + std::string(key)
                                      + "\" is not a setting of this server (misspelt?): nothing reads it"))
            << readFile(server.logFile());
    server.writeLine("exit");
    EXPECT_EQ(0, server.waitForExit());
    EXPECT_EQ(text, readFile(server.configFile()));
}

// Reading it would wait for a writer for good, and the console would never come: the
// start, in the foreground or with --daemon, is refused at once.
TEST(ConfigFile, AFifoAsTheFileIsRefusedAtOnce)
{
    for (const bool daemon : {false, true})
    {
        ServerProcess server;
        server.disableTestConfig();
        Poco::File(server.configFolder()).createDirectories();
        ASSERT_EQ(0, ::mkfifo(server.configFile().c_str(), 0600));
        server.start(daemon ? std::vector<std::string>{"--daemon", "--pidfile=" + server.home() + "/zrserver.pid"}
                            : std::vector<std::string>{});
        EXPECT_EQ(78, server.waitForExit()) << daemon;
        EXPECT_NE(std::string::npos, (server.output() + server.error())
                                         .find("the configuration file is not a regular file: " + server.configFile()))
            << server.output() << server.error();
    }
}

// A hand edit made while the server runs (the custom folder, as the README's first remote
// does) survives the next save of the system API; a file that no longer loads is not
// written over, and the change is refused (409) rather than applied.
TEST(ConfigFile, ASaveOfTheSystemApiKeepsAHandEditAndNeverWritesOverABrokenFile)
{
    ServerProcess server;
    ASSERT_TRUE(server.startReady()) << server.output() << server.error();
    const int port = server.httpPort();
    const std::string edited =
        replaced(readFile(server.configFile()), "{", "{\n   \"loader\" : { \"custom\" : \"/my/remotes\" },");
    writeFile(server.configFile(), edited);
    const std::map<std::string, std::string> json = {{"Content-Type", "application/json"}};
    EXPECT_EQ(200, httpCall(port, "/system/config", json, R"({"log": {"trace": true}})").status);
    const std::string saved = readFile(server.configFile());
    EXPECT_NE(std::string::npos, saved.find("\"custom\" : \"/my/remotes\"")) << saved;
    EXPECT_NE(std::string::npos, saved.find("\"trace\" : true")) << saved;
    EXPECT_NE(std::string::npos, saved.find("\"port\" : " + std::to_string(port))) << saved;
    EXPECT_NE(std::string::npos, httpGet(port, "/system/config").body.find("/my/remotes"));

    const std::string broken = saved + "}";
    writeFile(server.configFile(), broken);
    const HttpReply refused = httpCall(port, "/system/config", json, R"({"general": {"welcome": 7}})");
    EXPECT_EQ(409, refused.status);
    EXPECT_NE(std::string::npos, refused.body.find("not written over: the configuration file did not load (Syntax error: "
                                                   + server.configFile()))
        << refused.body;
    EXPECT_EQ(std::string::npos, httpGet(port, "/system/config").body.find("\"welcome\" : 7"));
    EXPECT_EQ(broken, readFile(server.configFile()));
    server.writeLine("exit");
    EXPECT_EQ(0, server.waitForExit());
}

// The forms each setting's reader takes at its edge start and serve: a port written as
// a whole number in range (9600.0 too), a list of one, null where the built-in value is
// meant, a login without a password (the HTTP interface alone stays stopped).
TEST(ConfigFile, EachSettingAtTheEdgeOfWhatItsReaderTakesStarts)
{
    ServerProcess server;
    server.setConfigOverrides(R"({"interfaces": {"udp": {"port": )" + std::to_string(server.udpPort()) + R"(.0}},
                                  "loader": {"paths": ["/nowhere"]}, "advanced": {"script-timeout": null},
                                  "input": {"screen-size": null}, "manager": {"login": true}})");
    ASSERT_TRUE(server.startReady()) << server.output() << server.error();
    const std::vector<std::string> lines = server.outputLines();
    for (const char* line : {"tcp interface started", "udp interface started", "discovery interface started"})
        EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), line)) << line << "\n" << server.output();
    EXPECT_TRUE(server.waitForLog("path does not exist (/nowhere)")) << readFile(server.logFile());
    server.writeLine("exit");
    EXPECT_EQ(0, server.waitForExit());
}

// Forms an earlier version wrote start and serve a phone: each says on the terminal what
// it leaves out and how to mend it, and the file is left as it is.
TEST(ConfigFile, AFileAnEarlierVersionWroteStartsAndServesAPhone)
{
    struct Row
    {
        std::string settings;  // merged over the test's own
        const char* said;      // on the terminal, or empty
    };
    const Row rows[] = {
        {R"({"security": {"mode": "", "password": null}, "manager": {"password": null}})", ""},
        {R"({"security": {"mode": null, "users": {"username": "a"}}})", "setting \"security.users\" is an object, not a list"},
        {R"({"interfaces": {"ad": {"port": 0}}, "loader": {"disabled": 5}})",
         "setting \"interfaces.ad.port\" is 0, not a port (a whole number from 1 to 65535): its interface does not start"},
        {"{\"general\": {\"welcome\": \"a\\u0000\"}, \"updates\": {\"response\": {\"Notes\": \"\\u0000\"}}}", ""},
        {"{\"loader\": {\"custom\": \"/a\\u0000b\"}}",
         "setting \"loader.custom\" is a text holding a zero byte, not a text without one: it is left out"},
        {R"({"general.welcome": false, "advanced": {"script-timeout": "soon"}})",
         "member \"general.welcome\" at the top level is one name holding a dot, not the setting \"general.welcome\""},
    };
    for (const Row& row : rows)
    {
        ServerProcess server;
        server.setConfigOverrides(row.settings);
        ASSERT_TRUE(server.startReady()) << row.settings << server.output() << server.error();
        const std::string text = readFile(server.configFile());
        Phone phone(server.tcpPort());
        phone.handshake();
        phone.send(phone.authentication(""));
        EXPECT_EQ(1, Phone::decode(phone.receiveFrame()).getSecurity()) << row.settings;
        if (*row.said) {
            EXPECT_NE(std::string::npos, (server.output() + server.error()).find(row.said))
                << row.settings << server.output() << server.error();
        }
        server.writeLine("exit");
        EXPECT_EQ(0, server.waitForExit());
        EXPECT_EQ(text, readFile(server.configFile()));
    }
}

// The option --config is read by nothing: the terminal says which file is.
TEST(ConfigFile, TheConfigOptionSaysWhichFileIsRead)
{
    ServerProcess server;
    ASSERT_TRUE(server.startReady({"--config=" + server.home() + "/other.config"})) << server.output() << server.error();
    EXPECT_NE(std::string::npos, (server.output() + server.error())
                                     .find("the option --config is not read: the configuration is read from "
                                           + server.configFile()))
        << server.output() << server.error();
    server.writeLine("exit");
    EXPECT_EQ(0, server.waitForExit());
}
