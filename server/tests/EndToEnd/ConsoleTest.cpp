#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>
#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>

#include "Fakes/Eventually.h"
#include "Fakes/FakeUpdateService.h"
#include "ServerProcess.h"

namespace {

const char* const kPrompt = "> ";

// Drives the console of a started server: one command line at a time, returning what
// the command printed before the next prompt.
class Console
{
public:
    explicit Console(ServerProcess& server) : _server(server) {}

    bool ready()
    {
        if (!_server.waitForOutput(ServerProcess::kReadyLine) || !waitUntil([this] { return endsWithPrompt(0); }))
            return false;
        _consumed = _server.output().size();
        return true;
    }

    std::string run(const std::string& line)
    {
        const std::size_t from = _consumed;
        _server.writeLine(line);
        if (!waitUntil([this, from] { return endsWithPrompt(from); }))
            return "<no prompt after: " + line + ">";
        const std::string output = _server.output();
        _consumed = output.size();
        return output.substr(from, output.size() - from - 2);
    }

private:
    bool endsWithPrompt(std::size_t from) const
    {
        const std::string output = _server.output();
        return output.size() >= from + 2 && output.compare(output.size() - 2, 2, kPrompt) == 0;
    }

    ServerProcess& _server;
    std::size_t _consumed = 0;
};

std::string failed(const std::string& text)
{
    return "command failed (" + text + ")\n";
}

TEST(Console, AnswersEveryCommandWithItsTexts)
{
    ServerProcess server;
    server.start();
    Console console(server);
    ASSERT_TRUE(console.ready()) << server.output();

    const std::string help =
        "monitor - monitor log output\n"
        "quit - terminate server\n"
        "exit - same as quit\n"
        "help - show help information\n"
        "start - start server interfaces\n"
        "stop - stop server interfaces\n"
        "restart - restart server interfaces\n"
        "load - finds and loads all remotes\n"
        "load <path> - load remotes from specified path\n"
        "reload <id> - reload specified remote\n"
        "remotes - list all remotes\n"
        "status - show server status information\n"
        "config set <key> <value> - write config property\n"
        "config get <key> - read config property\n"
        "config save - save current config\n"
        "config load - load config from file\n"
        "config dump - dump current config to screen\n"
        "agent load <id> - load specified remote\n"
        "agent unload <id> - unload specified remote\n"
        "agent action <id> <action> [...] - run specified action with optional extras\n"
        "agent actions <id> - list actions for specified remote\n";
    const struct
    {
        const char* line;
        std::string printed;
    } cases[] = {
        {"", ""},
        {"help", help},
        {"help me please", help},
        {"Help", failed("Exception: unknown command: Help")},
        {" help", failed("Exception: unknown command: ")},
        {"quit\r", failed("Exception: unknown command: quit\r")},
        {"http", failed("Out of range")},
        {"http restart", ""},
        {"extension a b", failed("Out of range")},
        {"extension a b c", ""},
        {"config", "save\tload\tdump\n"},
        {"config set key value", ""},
        {"config get key", ""},
        {"agent", "status\tload\tunload\taction\tstate\tactions\n"},
        {"agent status", ""},
        {"agent load", ""},
        {"agent unload some.remote", ""},
        {"agent state some.remote", ""},
        {"agent action some.remote", failed("Out of range")},
        {"agent action some.remote go 1 x", ""},
        {"agent actions nope", "could not find remote: nope\n"},
        {"agent bogus", failed("Exception: unknown agent command: bogus")},
        {"client", failed("Out of range")},
        {"client parallel", failed("Out of range")},
        {"client series", failed("Out of range")},
        {"client parallel x", failed("Syntax error: Not a valid integer: x")},
        {"client series 1x", failed("Syntax error: Not a valid integer: 1x")},
        {"client parallel 0", "starting 0 clients...\nclients started\nstopping clients...\nclients stopped\n"},
        {"client parallel -1", "starting -1 clients...\n" + failed("cannot create std::vector larger than max_size()")},
        {"client other", ""},
        {"remotes", "available remotes: \n"},
        {"stop", ""},
        {"stop", ""},
        {"start", ""},
        {"restart", ""},
        {"config save", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.printed, console.run(c.line)) << "line: \"" << c.line << "\"";
    EXPECT_TRUE(Poco::File(server.configFile()).exists());

    // Loading: every form stops the instances first and ends with the loader's summary.
    const std::string loadAll = console.run("reload");
    EXPECT_EQ(std::string::npos, loadAll.find("reloading remotes...")) << loadAll;
    EXPECT_NE(std::string::npos, loadAll.find("loaded: 0 new, 0 updated, 0 failed, 0 skipped")) << loadAll;
    const std::string loadNothing = console.run("load ");
    EXPECT_EQ(0u, loadNothing.find("loading remotes...\nloaded: 0 new")) << loadNothing;
    EXPECT_EQ(0u, console.run("reload nope").find("reloading remotes...\n"));
    EXPECT_NE(std::string::npos, console.run("config dump").find("\"auto-check\" : false"));

    // Monitoring ends with the first character typed; the rest of that line is a command.
    server.writeLine("monitor");
    ASSERT_TRUE(server.waitForOutput("Press [enter] key to stop monitoring...\n"));
    // Two prompts follow: the one that ends monitoring, then the one after the command's
    // answer (waiting for the first prompt alone could end before the answer is printed).
    server.writeLine("remotes");
    EXPECT_TRUE(server.waitForOutput("Press [enter] key to stop monitoring...\n> "
                                     + failed("Exception: unknown command: emotes") + kPrompt))
        << server.output();

    server.writeLine("exit");
    EXPECT_EQ(0, server.waitForExit());
}

TEST(Console, StatusPrintsTheDocumentOfARunningAndAStoppedServer)
{
    ServerProcess server;
    server.start();
    Console console(server);
    ASSERT_TRUE(console.ready()) << server.output();

    for (bool running : {true, false}) {
        const std::string text = console.run("status");
        ASSERT_GE(text.size(), 2u);
        EXPECT_EQ("\n\n", text.substr(text.size() - 2));  // the styled text's own line end, then one more
        EXPECT_EQ(0u, text.find("{\n   \"addresses\" : ")) << text;
        Json::Value root;
        ASSERT_TRUE(Json::Reader().parse(text, root)) << text;
        EXPECT_EQ(running, root["running"].asBool());
        EXPECT_EQ("3.14.0.2574", root["version"].asString());
        EXPECT_EQ(53, root["version-code"].asInt());
        EXPECT_EQ("linux", root["os"].asString());
        EXPECT_TRUE(root["input"].isObject());
        EXPECT_TRUE(root["interfaces"].isObject());
        EXPECT_TRUE(root["instances"].isArray());
        EXPECT_EQ(0u, root["started"].asString().find("0d 00:00:"));
        EXPECT_EQ("", console.run("stop"));
    }
    server.closeInput();  // the end of standard input ends the console like quit
    EXPECT_EQ(0, server.waitForExit());
    EXPECT_NE(std::string::npos, server.output().find("stopping server..."));
}

TEST(Console, StatusReportsTheX11InputBackEndUnderADisplay)
{
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        GTEST_SKIP() << "no X display (DISPLAY is not set)";
    ServerProcess server;
    server.setEnv("XDG_SESSION_TYPE", "");  // the X11 path is tried when the session type is empty
    server.start();
    Console console(server);
    ASSERT_TRUE(console.ready()) << server.output();
    Json::Value root;
    const std::string text = console.run("status");
    ASSERT_TRUE(Json::Reader().parse(text, root)) << text;
    EXPECT_TRUE(root["input"]["available"].asBool()) << text;
    EXPECT_EQ("X11", root["input"]["mode"].asString());
    server.closeInput();
    EXPECT_EQ(0, server.waitForExit());
}

TEST(Console, UpdateAsksTheServiceAndPrintsItsAnswer)
{
    FakeUpdateService service;
    service.reply(200, R"({"Available": true, "VersionCode": 99, "Notes": "new"})");
    ServerProcess server;
    server.setConfigOverrides(R"({"updates": {"host": ")" + service.host() + R"("}})");
    server.start();
    Console console(server);
    ASSERT_TRUE(console.ready()) << server.output();

    const std::string text = console.run("update");
    EXPECT_NE(std::string::npos, text.find("\n\t\"VersionCode\" : 99")) << text;
    Json::Value answer;
    ASSERT_TRUE(Json::Reader().parse(text, answer)) << text;
    EXPECT_EQ("new", answer["Notes"].asString());
    EXPECT_EQ(std::vector<std::string>{"POST /updates/check?product=linux-x64&code=53"}, service.uris());
    EXPECT_NE(std::string::npos, readFile(server.configFile()).find("\"pending\" : true"));

    server.writeLine("quit");
    EXPECT_EQ(0, server.waitForExit());
}

// True when some thread of the process waits in the open of a FIFO that has no writer.
bool waitsInFifoOpen(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (Poco::DirectoryIterator it(tasks), end; it != end; ++it)
        if (readFile(tasks + "/" + it.name() + "/wchan").find("wait_for_partner") != std::string::npos)
            return true;
    return false;
}

// A console command that never returns (here a "load" of a remote whose layout is a
// FIFO that nobody writes) keeps no stop from ending: the stop goes on without it after
// a while.
TEST(Console, StopRequestedDuringAStuckCommandEndsTheProcess)
{
    ServerProcess server;
    ASSERT_TRUE(server.startReady()) << server.output() << server.error();
    Console console(server);
    ASSERT_TRUE(console.ready());
    const std::string remote = server.home() + "/stuck/held";
    writeFile(remote + "/meta.prop", "meta.id=held\nmeta.name=held\n");
    ASSERT_EQ(0, ::mkfifo((remote + "/layout.xml").c_str(), 0600));
    server.writeLine("load " + server.home() + "/stuck");
    ASSERT_TRUE(eventually([&] { return waitsInFifoOpen(server.pid()); }, std::chrono::seconds(10)));

    ASSERT_TRUE(server.signal(SIGTERM));
    EXPECT_EQ(0, server.waitForExit(std::chrono::milliseconds(60000))) << server.output();
    EXPECT_NE(std::string::npos, readFile(server.logFile()).find("the server stops without it"));
}

}  // namespace
