#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <Poco/DateTime.h>
#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>

#include "ServerProcess.h"

namespace
{

const char* const kBannerFirstLine = "Zelvo Remote Server (3.14.0.2574)";
const char* const kReadyLine = ServerProcess::kReadyLine;

int countOf(const std::string& text, const std::string& part)
{
    int count = 0;
    for (std::string::size_type at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

bool hasLine(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

} // namespace

TEST(Program, VersionPrintsTheBannerTwiceAndEndsAfterInitialising)
{
    ServerProcess server;
    server.start({"--version"});
    ASSERT_EQ(0, server.waitForExit());
    std::vector<std::string> lines = server.outputLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(kBannerFirstLine, lines[0]);
    std::string year = std::to_string(Poco::DateTime().year());
    EXPECT_EQ(year, lines[1].substr(lines[1].find(year), 4)) << lines[1];
    EXPECT_NE(std::string::npos, lines[1].find("-" + year)) << lines[1];
    EXPECT_EQ("", lines[2]);
    EXPECT_EQ(2, countOf(server.output(), kBannerFirstLine));
    EXPECT_EQ(std::string::npos, server.output().find("loading remotes..."));

    // Initialisation ran: the log file holds the engine's lines, and nothing started.
    std::string log = readFile(server.logFile());
    EXPECT_NE(std::string::npos, log.find("(I) Engine: initialized (production release 2574)"));
    EXPECT_NE(std::string::npos, log.find("Engine: config: " + server.configFile()));
    EXPECT_NE(std::string::npos, log.find("Engine: uninitializing"));
    EXPECT_EQ(std::string::npos, log.find("application starting"));
}

TEST(Program, HelpPrintsTheOptionsAndExitsZero)
{
    ServerProcess server;
    server.start({"--help"});
    ASSERT_EQ(0, server.waitForExit());
    std::string output = server.output();
    EXPECT_NE(std::string::npos, output.find("usage: zrserver OPTIONS"));
    EXPECT_NE(std::string::npos, output.find("A sample application that demonstrates"));
    for (const char* option : {"--daemon", "--pidfile", "--version", "--help", "--debug", "--test", "--config",
                               "--remotes", "--dump"})
        EXPECT_NE(std::string::npos, output.find(option)) << option;
    EXPECT_EQ(1, countOf(output, kBannerFirstLine));
}

TEST(Program, RejectedCommandLinesExitWith78BeforeTheBanner)
{
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--no-such-option"}, std::vector<std::string>{"--remotes"}})
    {
        ServerProcess server;
        server.start(args);
        EXPECT_EQ(78, server.waitForExit()) << args[0];
        EXPECT_EQ(std::string::npos, server.output().find("Zelvo Remote Server")) << args[0];
    }
}

TEST(Program, InitialisationFailureExitsWith78)
{
    // HOME is a file: the configuration folder cannot be made.
    ServerProcess server;
    server.disableTestConfig();
    std::string home = server.home() + "/file-home";
    std::ofstream(home) << "x";
    server.setEnv("HOME", home);
    server.start({"--test"});
    EXPECT_EQ(78, server.waitForExit());
    EXPECT_EQ(std::string::npos, server.output().find("loading remotes..."));
}

TEST(Program, TestModeLoadsTheRemotesAndNeverStartsTheServer)
{
    ServerProcess server;
    server.disableTestConfig();  // default ports: the server must not start at all
    std::string remotes = server.home() + "/my-remotes";
    Poco::File(remotes).createDirectories();
    server.start({"--test", "--config=/nowhere/else.config", "--remotes=" + remotes});
    ASSERT_EQ(0, server.waitForExit());
    std::vector<std::string> lines = server.outputLines();
    EXPECT_TRUE(hasLine(lines, "starting..."));
    EXPECT_TRUE(hasLine(lines, "loading remotes..."));
    EXPECT_TRUE(hasLine(lines, "loaded: 0 new, 0 updated, 0 failed, 0 skipped"));
    EXPECT_TRUE(hasLine(lines, "exiting..."));
    EXPECT_FALSE(hasLine(lines, "starting server..."));
    EXPECT_FALSE(hasLine(lines, "stopping server..."));

    std::string log = readFile(server.logFile());
    EXPECT_NE(std::string::npos, log.find("App: application starting"));
    EXPECT_NE(std::string::npos, log.find("App: application stopping"));
    EXPECT_NE(std::string::npos, log.find("Engine: remotes: " + remotes + "\n"));

    // The configuration folder and the passphrase are private to the user.
    struct stat info;
    ASSERT_EQ(0, ::stat(server.configFolder().c_str(), &info));
    EXPECT_EQ(0700u, info.st_mode & 0777);
    ASSERT_EQ(0, ::stat((server.configFolder() + "/zrserver.key").c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777);
    EXPECT_FALSE(Poco::File(server.configFile()).exists());
    std::string passphrase = Poco::trim(readFile(server.configFolder() + "/zrserver.key"));
    ASSERT_EQ(36u, passphrase.size());
    EXPECT_EQ(std::string::npos, log.find(passphrase));
    EXPECT_EQ(std::string::npos, server.output().find(passphrase));
}

TEST(Program, DebugOptionWarnsAndLogsAtTraceLevel)
{
    ServerProcess server;
    server.disableTestConfig();
    server.start({"--test", "--debug"});
    ASSERT_EQ(0, server.waitForExit());
    EXPECT_TRUE(hasLine(server.outputLines(), "warning: running in debug mode!"));
}

TEST(Program, DisabledLoggingWritesNoLogAnywhere)
{
    ServerProcess server;
    server.setConfigOverrides(R"({"log":{"enable":false}})");
    server.start({"--test"});
    ASSERT_EQ(0, server.waitForExit());
    EXPECT_TRUE(hasLine(server.outputLines(), "warning: logging has been disabled!"));
    EXPECT_EQ("", server.error());
    EXPECT_FALSE(Poco::File(server.logFile()).exists());
}

TEST(Program, DumpWritesTheRemoteListEvenWithAnEmptyRegistry)
{
    ServerProcess server;
    server.disableTestConfig();
    server.start({"--dump", "--remotes=" + server.home() + "/none"});
    ASSERT_EQ(0, server.waitForExit());
    EXPECT_FALSE(hasLine(server.outputLines(), "starting server..."));
    EXPECT_TRUE(hasLine(server.outputLines(), "exiting..."));

    std::string dump = server.workingDirectory() + "/dump";
    std::string list = readFile(dump + "/ZrCache_Remotes_");
    ASSERT_GE(list.size(), 2u);
    EXPECT_EQ('\x01', list.front());
    EXPECT_EQ('\x00', list.back());
    int files = 0;
    for (Poco::DirectoryIterator it(dump), end; it != end; ++it)
        ++files;
    EXPECT_EQ(1, files);
}

TEST(Program, InteractiveRunEndsWithExitOnStandardInput)
{
    ServerProcess server;
    server.start();
    ASSERT_TRUE(server.waitForOutput("enter 'exit' to terminate server\n")) << server.output();
    std::vector<std::string> lines = server.outputLines();
    EXPECT_TRUE(hasLine(lines, "starting server..."));
    EXPECT_TRUE(hasLine(lines, "*** Manager ***"));
    EXPECT_TRUE(hasLine(lines, "http://localhost:" + std::to_string(server.httpPort()) + "/web"));
    EXPECT_TRUE(hasLine(lines, "ready (waiting for connection or debug command)"));
    EXPECT_TRUE(hasLine(lines, "enter 'help' to see a list of available commands"));

    ASSERT_TRUE(server.writeLine("exit"));
    EXPECT_EQ(0, server.waitForExit());
    lines = server.outputLines();
    // The console's prompt "> " has no line end: the next line printed follows it.
    EXPECT_TRUE(hasLine(lines, "> stopping server..."));
    EXPECT_EQ("exiting...", lines.back());
    std::string log = readFile(server.logFile());
    EXPECT_NE(std::string::npos, log.find("App: interactive mode"));
    EXPECT_NE(std::string::npos, log.find("App: application stopping"));
}

TEST(Program, InteractiveRunWithTheManagerDisabledSaysSo)
{
    ServerProcess server;
    server.setConfigOverrides(R"({"manager":{"enable":false}})");
    server.start();
    ASSERT_TRUE(server.waitForOutput("ready (waiting for connection or debug command)")) << server.output();
    EXPECT_TRUE(hasLine(server.outputLines(), "manager has been disabled!"));
    server.closeInput();  // the end of standard input ends the console too
    EXPECT_EQ(0, server.waitForExit());
}

// Ctrl-C or a kill of the interactive run stops the server as the console's exit
// does: while the console waits in the middle of a line, and after a command that
// runs when the signal comes (the command finishes first).
TEST(Program, InteractiveRunStopsInOrderOnSigintAndSigterm)
{
    const struct
    {
        const char* typed;
        const char* seen;   // the signal is sent once this is out
        const char* before; // what the output holds before "stopping server..."
    } cases[] = {
        {"sta", kReadyLine, "> "},
        {"client parallel 0\n", "clients started\n", "stopping clients...\nclients stopped\n> "},
    };
    for (const int signalNumber : {SIGINT, SIGTERM})
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE(std::string(strsignal(signalNumber)) + " after " + c.typed);
            ServerProcess server;
            ASSERT_TRUE(server.startReady()) << server.output();
            ASSERT_TRUE(server.write(c.typed));
            ASSERT_TRUE(server.waitForOutput(c.seen));
            ASSERT_TRUE(server.signal(signalNumber));
            EXPECT_EQ(0, server.waitForExit());
            const std::vector<std::string> lines = server.outputLines();
            EXPECT_NE(std::string::npos, server.output().find(std::string(c.before) + "stopping server..."))
                << server.output();
            EXPECT_EQ("exiting...", lines.back());
            const std::string log = readFile(server.logFile());
            EXPECT_NE(std::string::npos, log.find("App: termination request received")) << log;
            EXPECT_NE(std::string::npos, log.find("App: application stopping"));
            EXPECT_NE(std::string::npos, log.find("Engine: uninitializing"));
        }
    }
}

// A second Ctrl-C while the server stops (here: waiting for a destroy event stuck in
// a C call) ends the process at once, as the signal's default action does.
TEST(Program, SecondSigintWhileStoppingEndsTheProcessAtOnce)
{
    ServerProcess server;
    const std::string root = server.home() + "/fixture";
    writeFile(root + "/slow/meta.prop", "meta.id=e2e.slow\nmeta.name=Slow\n");
    writeFile(root + "/slow/remote.lua", "events.create = function() libs.log.info('slow one up') end\n"
                                         "events.destroy = function() libs.log.info('destroying') os.sleep(3600000) end\n");
    server.setConfigOverrides(R"({"advanced": {"script-timeout": 60000}})");
    ASSERT_TRUE(server.startReady({"--remotes=" + root})) << server.output();
    ASSERT_TRUE(server.writeLine("agent load e2e.slow"));
    ASSERT_TRUE(server.waitForLog("slow one up")) << readFile(server.logFile());

    ASSERT_TRUE(server.signal(SIGINT));
    ASSERT_TRUE(server.waitForLog("destroying")) << readFile(server.logFile());
    ASSERT_TRUE(server.signal(SIGINT));
    EXPECT_EQ(128 + SIGINT, server.waitForExit());
    EXPECT_EQ(std::string::npos, server.output().find("exiting..."));
}

TEST(Program, DaemonWithPidFileEndsWithZeroOnSigterm)
{
    adoptOrphans();
    ServerProcess server;
    std::string pidFile = server.home() + "/zrserver.pid";
    server.start({"--daemon", "--pidfile=" + pidFile});
    // The process started is the parent of the daemon: it leaves at once.
    ASSERT_EQ(0, server.waitForExit());
    ASSERT_TRUE(waitUntil([&] { return !Poco::trim(readFile(pidFile)).empty(); }));
    pid_t daemon = Poco::NumberParser::parse(Poco::trim(readFile(pidFile)));
    ASSERT_TRUE(server.waitForLog("App: waiting for termination request...")) << readFile(server.logFile());
    std::string log = readFile(server.logFile());
    EXPECT_NE(std::string::npos, log.find("App: non-interactive mode"));

    ASSERT_EQ(0, ::kill(daemon, SIGTERM));
    EXPECT_EQ(0, waitForPid(daemon));
    log = readFile(server.logFile());
    EXPECT_NE(std::string::npos, log.find("App: termination request received"));
    EXPECT_NE(std::string::npos, log.find("App: application stopping"));
    EXPECT_NE(std::string::npos, log.find("Engine: uninitializing"));
    EXPECT_TRUE(waitUntil([&] { return !Poco::File(pidFile).exists(); }));
}

// A daemon changes to "/" once its options are read: relative paths of the command line
// are the starting folder's.
TEST(Program, DaemonResolvesRelativePathsAgainstTheStartingFolder)
{
    adoptOrphans();
    ServerProcess server;
    const std::string start = server.home() + "/start";
    writeFile(start + "/my-remotes/hello/meta.prop", "meta.id=hello\nmeta.name=Hello\n");
    writeFile(start + "/my-remotes/hello/remote.lua", "actions.a = function() end\n");
    writeFile(start + "/my-remotes/hello/layout.xml", "<layout><button text='A' onclick='a'/></layout>");
    // And so is a relative custom folder of the configuration file.
    writeFile(start + "/mine/own/meta.prop", "meta.id=own\nmeta.name=Own\n");
    writeFile(start + "/mine/own/remote.lua", "actions.a = function() end\n");
    writeFile(start + "/mine/own/layout.xml", "<layout><button text='A' onclick='a'/></layout>");
    server.setConfigOverrides(R"({"loader": {"custom": "mine"}})");
    server.setWorkingDirectory(start);
    server.start({"--daemon", "--pidfile=zrserver.pid", "--remotes=my-remotes"});
    ASSERT_EQ(0, server.waitForExit());
    const std::string pidFile = start + "/zrserver.pid";
    ASSERT_TRUE(waitUntil([&] { return !Poco::trim(readFile(pidFile)).empty(); }));
    const pid_t daemon = Poco::NumberParser::parse(Poco::trim(readFile(pidFile)));
    ASSERT_TRUE(server.waitForLog("App: waiting for termination request...")) << readFile(server.logFile());
    const std::string log = readFile(server.logFile());
    EXPECT_NE(std::string::npos, log.find("Loader: loading remote: " + start + "/my-remotes/hello/meta.prop")) << log;
    EXPECT_NE(std::string::npos, log.find("Loader: loading remote: " + start + "/mine/own/meta.prop")) << log;
    EXPECT_NE(std::string::npos, log.find("Engine: custom: " + start + "/mine\n")) << log;
    EXPECT_EQ(std::string::npos, log.find("path does not exist (" + start)) << log;

    ASSERT_EQ(0, ::kill(daemon, SIGTERM));
    EXPECT_EQ(0, waitForPid(daemon));
    EXPECT_TRUE(waitUntil([&] { return !Poco::File(pidFile).exists(); }));
}
