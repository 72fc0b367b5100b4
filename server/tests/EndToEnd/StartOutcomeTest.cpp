#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Poco/File.h>
#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>

#include "ReadmeText.h"
#include "ServerProcess.h"

// What a start says when it cannot serve: a second server for one configuration
// folder, a daemon whose pid file cannot be written, ports all taken, a log that
// cannot be written. Each ends with a message and a status the caller can act on, in
// the foreground and as a daemon, and leaves no server behind.

namespace
{

const int kRefusedStatus = 75;     // another server holds the folder
const int kPidFileStatus = 78;     // the pid file cannot be written
const int kNoInterfaceStatus = 69; // every enabled interface failed

int countOf(const std::string& text, const std::string& part)
{
    int count = 0;
    for (std::string::size_type at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The id a pid file holds, or 0.
pid_t pidIn(const std::string& path)
{
    int pid = 0;
    return Poco::NumberParser::tryParse(Poco::trim(readFile(path)), pid) ? static_cast<pid_t>(pid) : 0;
}

bool acceptsTcp(int port)
{
    try
    {
        Poco::Net::StreamSocket socket;
        socket.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)), Poco::Timespan(10, 0));
        return true;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

// Ends a daemon the test started, also when an assertion leaves the test early.
class DaemonGuard
{
public:
    ~DaemonGuard()
    {
        if (pid > 0 && ::kill(pid, SIGKILL) == 0)
            waitForPid(pid);
    }
    // Stops it in order; its exit status.
    int stop()
    {
        const pid_t stopping = pid;
        pid = 0;
        if (stopping <= 0 || ::kill(stopping, SIGTERM) != 0)
            return -1;
        return waitForPid(stopping);
    }

    pid_t pid = 0;
};

// Starts `server` as a daemon with the pid file; the daemon's id once the command has
// ended 0, else 0.
pid_t startDaemon(ServerProcess& server, const std::string& pidFile)
{
    server.start({"--daemon", "--pidfile=" + pidFile});
    const int status = server.waitForExit();
    EXPECT_EQ(0, status) << server.error();
    // The command ends only once the daemon serves and its pid file is written.
    return status == 0 ? pidIn(pidFile) : 0;
}

} // namespace

// A second start with the same configuration folder is refused at once, in the
// foreground and as a daemon, naming the server that runs; that server goes on serving,
// and a refused daemon never touches the pid file of the one that runs.
TEST(StartOutcome, ASecondStartWithTheSameFolderIsRefusedNamingTheRunningServer)
{
    adoptOrphans();
    for (const bool firstIsDaemon : {false, true})
    {
        SCOPED_TRACE(firstIsDaemon ? "the first runs as a daemon" : "the first runs in the foreground");
        ServerProcess first;
        DaemonGuard daemon;
        const std::string pidFile = first.home() + "/zrserver.pid";
        pid_t running = 0;
        if (firstIsDaemon)
        {
            daemon.pid = running = startDaemon(first, pidFile);
            ASSERT_GT(running, 0) << first.error();
        }
        else
        {
            ASSERT_TRUE(first.startReady()) << first.output() << first.error();
            running = first.pid();
        }
        const std::string expected = "cannot start: another server (pid " + std::to_string(running)
            + ") is running with the configuration folder " + first.configFolder() + "\n";

        for (const bool secondIsDaemon : {false, true})
        {
            ServerProcess second;
            second.disableTestConfig();
            second.setEnv("HOME", first.home());
            // The pid file the README's kill reads: a refused start must leave it alone.
            second.start(secondIsDaemon ? std::vector<std::string>{"--daemon", "--pidfile=" + pidFile}
                                        : std::vector<std::string>{});
            EXPECT_EQ(kRefusedStatus, second.waitForExit()) << second.output() << second.error();
            EXPECT_NE(std::string::npos, second.error().find(expected)) << second.error();
            EXPECT_EQ(std::string::npos, second.output().find("loading remotes...")) << second.output();
        }
        if (firstIsDaemon)
            EXPECT_EQ(running, pidIn(pidFile));
        else
            EXPECT_FALSE(Poco::File(pidFile).exists());
        EXPECT_TRUE(acceptsTcp(first.tcpPort()));
        // The running server's lines reach its log a moment after they are said (a busy
        // machine may take longer); the refused starts have ended and written theirs.
        EXPECT_TRUE(first.waitForLog("App: application starting")) << readFile(first.logFile());
        EXPECT_EQ(1, countOf(readFile(first.logFile()), "App: application starting"));

        if (firstIsDaemon)
        {
            EXPECT_EQ(0, daemon.stop());
            EXPECT_TRUE(waitUntil([&] { return !Poco::File(pidFile).exists(); }));
        }
        else
        {
            first.writeLine("exit");
            EXPECT_EQ(0, first.waitForExit());
        }
    }
}

// The command of a daemon ends once the daemon serves or fails: a pid file it cannot
// write gives its message and a non-zero status, and no server is left running.
TEST(StartOutcome, ADaemonThatCannotWriteItsPidFileSaysSoAndLeavesNoServer)
{
    adoptOrphans();
    ServerProcess server;
    const std::string pidFile = server.home() + "/missing/zrserver.pid";
    server.start({"--daemon", "--pidfile=" + pidFile});
    EXPECT_EQ(kPidFileStatus, server.waitForExit());
    const std::string message = "cannot write the pid file: File not found: " + pidFile;
    EXPECT_NE(std::string::npos, server.error().find(message)) << server.error();
    EXPECT_NE(std::string::npos, readFile(server.logFile()).find("(F) App: " + message)) << readFile(server.logFile());
    // The daemon ended before the command did: there is no orphan to reap.
    int status = 0;
    EXPECT_EQ(-1, ::waitpid(-1, &status, WNOHANG));
    EXPECT_EQ(ECHILD, errno);

    // Nothing holds the folder: the next start serves.
    ServerProcess next;
    next.setEnv("HOME", server.home());
    next.disableTestConfig();
    next.start();
    EXPECT_TRUE(next.waitForOutput(ServerProcess::kReadyLine)) << next.output() << next.error();
    next.writeLine("exit");
    EXPECT_EQ(0, next.waitForExit());
}

// Ports the test holds itself: the TCP one for the tcp and http interfaces, the UDP
// one for the udp and discovery interfaces. With every enabled interface down nothing
// can reach the server: the start ends non-zero and names each interface's error.
TEST(StartOutcome, EveryEnabledInterfaceFailingEndsTheStartNamingWhy)
{
    adoptOrphans();
    Poco::Net::ServerSocket tcp;
    tcp.bind(Poco::Net::SocketAddress("0.0.0.0", 0), false, false);
    tcp.listen();
    Poco::Net::DatagramSocket udp;
    udp.bind(Poco::Net::SocketAddress("0.0.0.0", 0), false, false);
    const std::string tcpPort = std::to_string(tcp.address().port());
    const std::string udpPort = std::to_string(udp.address().port());
    for (const bool daemon : {false, true})
    {
        SCOPED_TRACE(daemon ? "as a daemon" : "in the foreground");
        ServerProcess server;
        server.setConfigOverrides(R"({"interfaces": {"tcp": {"port": )" + tcpPort + R"(}, "http": {"port": )" + tcpPort
                                  + R"(}, "udp": {"port": )" + udpPort + R"(}, "ad": {"port": )" + udpPort + "}}}");
        const std::string pidFile = server.home() + "/zrserver.pid";
        server.start(daemon ? std::vector<std::string>{"--daemon", "--pidfile=" + pidFile} : std::vector<std::string>{});
        EXPECT_EQ(kNoInterfaceStatus, server.waitForExit()) << server.output() << server.error();
        const std::string error = server.error();
        EXPECT_NE(std::string::npos, error.find("cannot start: no interface could start")) << error;
        for (const std::string& reason : {"(tcp: port " + tcpPort + " is in use", "; udp: port " + udpPort + " is in use",
                                          "; http: port " + tcpPort + " is in use",
                                          "; discovery: port " + udpPort + " is in use"})
            EXPECT_NE(std::string::npos, error.find(reason)) << reason << "\n" << error;
        EXPECT_EQ(std::string::npos, error.find("bluetooth")) << error;  // switched off
        EXPECT_NE(std::string::npos, readFile(server.logFile()).find("(E) App: cannot start: no interface could start"));
        EXPECT_EQ(std::string::npos, server.output().find(ServerProcess::kReadyLine)) << server.output();
        EXPECT_FALSE(Poco::File(pidFile).exists());
    }
    int status = 0;
    EXPECT_EQ(-1, ::waitpid(-1, &status, WNOHANG));
}

// One interface that cannot start does not stop the others, but is said with its
// reason where the user looks: its start-up line, and for a daemon the command's
// standard error, which otherwise shows nothing of those lines.
TEST(StartOutcome, AnInterfaceThatCannotStartIsSaidWithItsReasonAndTheOthersServe)
{
    adoptOrphans();
    Poco::Net::ServerSocket held;
    held.bind(Poco::Net::SocketAddress("0.0.0.0", 0), false, false);
    held.listen();
    const std::string heldPort = std::to_string(held.address().port());
    const struct
    {
        std::string overrides;
        std::string line;  // the start-up line of the interface that cannot start
        bool tcpServes;
    } cases[] = {
        {R"({"interfaces": {"tcp": {"port": )" + heldPort + "}}}",
         "tcp interface could not start: port " + heldPort + " is in use", false},
        // The network asked for without a login: not served on loopback alone either.
        {R"({"manager": {"remote": true}, "interfaces": {"http": {"address": ""}}})",
         "http interface could not start: manager.remote is true: serving the network needs the manager login "
         "(manager.login true and a manager.password)",
         true},
    };
    for (const auto& c : cases)
    {
        for (const bool daemon : {false, true})
        {
            SCOPED_TRACE(c.line + (daemon ? ", as a daemon" : ", in the foreground"));
            ServerProcess server;
            server.setConfigOverrides(c.overrides);
            DaemonGuard guard;
            if (daemon)
            {
                guard.pid = startDaemon(server, server.home() + "/zrserver.pid");
                ASSERT_GT(guard.pid, 0) << server.error();
                EXPECT_EQ(1, countOf(server.error(), "warning: " + c.line + "\n")) << server.error();
                EXPECT_EQ(1, countOf(server.error(), "could not start")) << server.error();
            }
            else
            {
                ASSERT_TRUE(server.startReady()) << server.output() << server.error();
                const std::string output = server.output();
                EXPECT_EQ(1, countOf(output, "\n" + c.line + "\n")) << output;
                EXPECT_EQ(1, countOf(output, "could not start")) << output;
                if (!c.tcpServes)
                    EXPECT_NE(std::string::npos, output.find("\n*** Manager ***\n")) << output;
                else
                    EXPECT_NE(std::string::npos,
                              output.find("\nmanager is not available: the http interface is not running\n"))
                        << output;
            }
            EXPECT_EQ(c.tcpServes, acceptsTcp(server.tcpPort()));
            EXPECT_TRUE(server.waitForLog("started discovery interface on port")) << readFile(server.logFile());
            if (daemon)
            {
                EXPECT_EQ(0, guard.stop());
            }
            else
            {
                server.writeLine("exit");
                EXPECT_EQ(0, server.waitForExit());
            }
        }
    }
}

// A signal that ends the server at once, here while its remotes load, removes the pid
// file it wrote: the file never names a process that has gone.
TEST(StartOutcome, AServerEndedWhileItsRemotesLoadLeavesNoPidFile)
{
    adoptOrphans();
    for (const bool daemon : {false, true})
    {
        SCOPED_TRACE(daemon ? "as a daemon" : "in the foreground");
        ServerProcess server;
        const std::string root = server.home() + "/fixture";
        writeFile(root + "/slow/meta.prop", "meta.id=e2e.slow\nmeta.name=Slow\n");
        writeFile(root + "/slow/remote.lua",
                  "events.preload = function() libs.log.info('preloading') os.sleep(600000) end\n");
        const std::string pidFile = server.home() + "/zrserver.pid";
        std::vector<std::string> args = {"--pidfile=" + pidFile, "--remotes=" + root};
        if (daemon)
            args.insert(args.begin(), "--daemon");
        server.start(args);
        ASSERT_TRUE(server.waitForLog("preloading")) << readFile(server.logFile()) << server.error();
        const pid_t running = pidIn(pidFile);
        ASSERT_GT(running, 0);
        DaemonGuard guard;
        if (daemon)
            guard.pid = running;
        ASSERT_EQ(0, ::kill(running, SIGTERM));
        // The command of a daemon waits for the daemon's end and ends with its status.
        EXPECT_EQ(128 + SIGTERM, server.waitForExit()) << server.error();
        if (daemon)
        {
            EXPECT_NE(std::string::npos, server.error().find("the server ended by signal 15")) << server.error();
            guard.pid = 0;
        }
        EXPECT_FALSE(Poco::File(pidFile).exists()) << readFile(pidFile);
    }
}

// A log that cannot be written (here on /dev/full) is reported once on the terminal,
// or by the command of a daemon, and the server starts, serves and stops with 0.
TEST(StartOutcome, ALogThatCannotBeWrittenIsReportedOnceAndTheRunEndsWithZero)
{
    adoptOrphans();
    const std::string report = "warning: the log file /dev/full cannot be written (";
    {
        ServerProcess server;
        server.setConfigOverrides(R"({"log": {"path": "/dev/full", "trace": true}})");
        ASSERT_TRUE(server.startReady()) << server.output() << server.error();
        EXPECT_TRUE(acceptsTcp(server.tcpPort()));
        server.writeLine("status");
        ASSERT_TRUE(server.waitForOutput("\"running\" : true")) << server.output();
        server.writeLine("exit");
        EXPECT_EQ(0, server.waitForExit()) << server.error();
        EXPECT_EQ(1, countOf(server.error(), report)) << server.error();
        EXPECT_NE(std::string::npos, server.output().find("exiting...")) << server.output();
    }
    {
        ServerProcess server;
        server.setConfigOverrides(R"({"log": {"path": "/dev/full"}})");
        DaemonGuard daemon;
        daemon.pid = startDaemon(server, server.home() + "/zrserver.pid");
        ASSERT_GT(daemon.pid, 0) << server.error();
        EXPECT_EQ(1, countOf(server.error(), report)) << server.error();
        EXPECT_TRUE(acceptsTcp(server.tcpPort()));
        EXPECT_EQ(0, daemon.stop());
    }
}

// What the user must know about a start is said where the user looks: the console's
// terminal, or the command that started a daemon; the log has it too.
TEST(StartOutcome, SecurityOffAndAStartAsRootAreSaidOnTheTerminal)
{
    adoptOrphans();
    const std::string securityOff = "warning: Security is off: any device on the network can control this computer.";
    const std::string root = "warning: Running as root: every device that can reach this server runs the remotes' "
                             "scripts as root.";
    const bool asRoot = ::geteuid() == 0;
    for (const char* mode : {"none", "anonymous"})
    {
        SCOPED_TRACE(mode);
        const bool off = std::string(mode) == "none";
        ServerProcess server;
        server.setConfigOverrides(std::string(R"({"security": {"mode": ")") + mode + R"("}})");
        ASSERT_TRUE(server.startReady()) << server.output() << server.error();
        const std::string output = server.output();
        EXPECT_EQ(off ? 1 : 0, countOf(output, securityOff)) << output;
        EXPECT_EQ(asRoot ? 1 : 0, countOf(output, root)) << output;
        // Said before the console's first prompt, after the interfaces' lines.
        if (off)
        {
            EXPECT_LT(output.find("discovery interface started"), output.find(securityOff)) << output;
        }
        server.writeLine("exit");
        EXPECT_EQ(0, server.waitForExit());
        EXPECT_EQ(off ? 1 : 0, countOf(readFile(server.logFile()), "Security is off:"));
    }

    ServerProcess server;
    DaemonGuard daemon;
    daemon.pid = startDaemon(server, server.home() + "/zrserver.pid");
    ASSERT_GT(daemon.pid, 0) << server.error();
    EXPECT_EQ(1, countOf(server.error(), securityOff)) << server.error();
    EXPECT_EQ(asRoot ? 1 : 0, countOf(server.error(), root)) << server.error();
    EXPECT_EQ(0, daemon.stop());
}

// What will keep every phone, or the manager, out is said on the terminal at the start,
// naming the setting, beside the log; the phones' interfaces serve all the same. So is a
// name in the file that no setting has, which would otherwise leave "Security is off"
// the only word about a misspelt section.
TEST(StartOutcome, WhatKeepsPhonesOrTheManagerOutIsSaidOnTheTerminal)
{
    adoptOrphans();
    struct Case
    {
        const char* overrides;
        std::vector<std::string> said;  // each on the terminal, after "warning: " where it is one
        const char* logged;
    };
    const Case cases[] = {
        // The login would refuse every request, the one that would undo it included.
        {R"({"manager": {"login": true}})",
         {"http interface could not start: manager.login is on, but manager.password is empty or could not be read",
          "post the login with its password to the system API", "\"Turning security on\""},
         "not started: manager.login is on, but manager.password is empty"},
        // Typed into the file in clear, the password is not read: every phone is refused.
        {R"({"security": {"mode": "anonymous", "password": "typed in clear"}})",
         {"warning: setting \"security.password\" could not be read and is left empty",
          "warning: Every phone is refused: security.mode is \"anonymous\" and security.password is empty (or could "
          "not be read), and no account of security.users has a password"},
         "Every phone is refused: security.mode is \"anonymous\""},
        {R"({"security": {"mode": "users", "users": []}})",
         {"warning: Every phone is refused: security.mode is \"users\" and no account of security.users has a "
          "password"},
         "Every phone is refused: security.mode is \"users\""},
        {R"({"securty": {"mode": "users"}, "interfaces": {"bluetooth": {"enable": false}}})",
         {"warning: setting \"securty\" is not a setting of this server (misspelt?): nothing reads it",
          "warning: The setting \"interfaces.bluetooth\" names no interface and is ignored",
          "warning: Security is off"},
         "setting \"securty\" is not a setting of this server"},
        // Discovery on the UDP interface's port (@udp below): the one that starts second
        // says the port is in use, and this says why.
        {R"({"interfaces": {"ad": {"port": @udp}}})",
         {"discovery interface could not start: port @udp is in use",
          "warning: settings \"interfaces.udp.port\" and \"interfaces.ad.port\" are both @udp: two interfaces "
          "cannot listen on one UDP port; change one in the configuration file"},
         "two interfaces cannot listen on one UDP port"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.overrides);
        ServerProcess server;
        const auto withPort = [&server](std::string text) {
            for (std::size_t at = text.find("@udp"); at != std::string::npos; at = text.find("@udp"))
                text.replace(at, 4, std::to_string(server.udpPort()));
            return text;
        };
        server.setConfigOverrides(withPort(c.overrides));
        ASSERT_TRUE(server.startReady()) << server.output() << server.error();
        const std::string output = server.output();
        for (const std::string& text : c.said)
            EXPECT_EQ(1, countOf(output, withPort(text))) << withPort(text) << "\n" << output;
        EXPECT_NE(std::string::npos, output.find("\ntcp interface started\n")) << output;
        EXPECT_TRUE(server.waitForLog(c.logged)) << readFile(server.logFile());
        server.writeLine("exit");
        EXPECT_EQ(0, server.waitForExit());
    }

    // A daemon's command says the same on its standard error.
    ServerProcess server;
    server.setConfigOverrides(R"({"manager": {"login": true}, "securty": {}})");
    DaemonGuard daemon;
    daemon.pid = startDaemon(server, server.home() + "/zrserver.pid");
    ASSERT_GT(daemon.pid, 0) << server.error();
    for (const char* text : {"warning: http interface could not start: manager.login is on, but manager.password",
                             "warning: setting \"securty\" is not a setting of this server (misspelt?)"})
        EXPECT_EQ(1, countOf(server.error(), text)) << text << "\n" << server.error();
    EXPECT_EQ(0, daemon.stop());
}

// With neither an X display nor a uinput device no remote can inject input: the start
// says so and why, on the terminal or the daemon's command, rather than only every
// action failing in the log. With the test's own display there is no such warning.
TEST(StartOutcome, AStartWithNoInputBackEndSaysSoOnTheTerminal)
{
    if (Poco::File("/dev/uinput").exists() || Poco::File("/dev/input/uinput").exists())
        GTEST_SKIP() << "this machine has a uinput device";
    adoptOrphans();
    const std::string warning = "warning: No input back end: no X display (DISPLAY is not set), and there is no "
                                "/dev/uinput (the uinput module is not loaded). Remotes can neither move the pointer "
                                "nor press a key";
    const char* display = std::getenv("DISPLAY");
    const bool haveDisplay = display && *display;
    for (const bool daemon : {false, true})
    {
        SCOPED_TRACE(daemon ? "as a daemon" : "in the foreground");
        ServerProcess server;
        server.setEnv("DISPLAY", "");
        server.setEnv("XDG_SESSION_TYPE", "x11");
        DaemonGuard guard;
        if (daemon)
        {
            guard.pid = startDaemon(server, server.home() + "/zrserver.pid");
            ASSERT_GT(guard.pid, 0) << server.error();
            EXPECT_EQ(1, countOf(server.error(), warning)) << server.error();
            EXPECT_EQ(0, guard.stop());
        }
        else
        {
            ASSERT_TRUE(server.startReady()) << server.output() << server.error();
            EXPECT_EQ(1, countOf(server.output(), warning)) << server.output();
            EXPECT_LT(server.output().find(warning), server.output().find(ServerProcess::kReadyLine));
            server.writeLine("exit");
            EXPECT_EQ(0, server.waitForExit());
        }
        EXPECT_EQ(1, countOf(readFile(server.logFile()), "(W) App: No input back end: ")) << readFile(server.logFile());
    }
    if (haveDisplay)
    {
        ServerProcess server;
        ASSERT_TRUE(server.startReady()) << server.output() << server.error();
        EXPECT_EQ(std::string::npos, server.output().find("No input back end")) << server.output();
        server.writeLine("exit");
        EXPECT_EQ(0, server.waitForExit());
    }
}

// Debian's default desktop is a Wayland session, where the server drives no X display
// however DISPLAY is set: the warning says what to do there, as the README does.
TEST(StartOutcome, AWaylandStartWithoutUInputSaysWhatToDoThere)
{
    if (Poco::File("/dev/uinput").exists() || Poco::File("/dev/input/uinput").exists())
        GTEST_SKIP() << "this machine has a uinput device";
    ServerProcess server;
    server.setEnv("XDG_SESSION_TYPE", "wayland");
    ASSERT_TRUE(server.startReady()) << server.output() << server.error();
    const std::string output = server.output();
    EXPECT_EQ(1, countOf(output, "warning: No input back end: a Wayland session (XDG_SESSION_TYPE=wayland) is not "
                                 "driven through X11, and there is no /dev/uinput"))
        << output;
    for (const char* advice : {"on Wayland or outside a desktop, load the uinput module",
                               "give this user write access to /dev/uinput", "or log in to an X11 session"})
        EXPECT_EQ(1, countOf(output, advice)) << advice << "\n" << output;
    server.writeLine("exit");
    EXPECT_EQ(0, server.waitForExit());
}

// The README's two lines for a run in the background, as printed but for the binary's
// place and the ports (a configuration file in the temporary HOME): the first returns
// once the daemon serves, its pid file in the user's own folder; the second stops it.
TEST(StartOutcome, TheReadmesDaemonCommandsStartAndStopTheServer)
{
    adoptOrphans();
    const std::string readme = readFile(std::string(ZR_SOURCE_DIR) + "/README.md");
    std::vector<std::string> lines;
    for (const ReadmeBlock& block : readmeSectionBlocks(readme, "## Running the server"))
        if (!block.lines.empty() && block.lines[0].find("--daemon") != std::string::npos)
            lines = block.lines;
    ASSERT_EQ(2u, lines.size()) << "the section starts a daemon and stops it, one line each";
    const std::string program = "build/zrserver";
    ASSERT_EQ(0u, lines[0].rfind(program + " ", 0)) << lines[0];
    lines[0].replace(0, program.size(), ZR_SERVER_BINARY);
    std::smatch pidFile;
    ASSERT_TRUE(std::regex_search(lines[0], pidFile, std::regex(R"re(--pidfile="\$HOME/([^"]+)")re"))) << lines[0];

    // The start runs through the harness, so the daemon's sanitizer reports are collected
    // like any server's; the stop starts no server.
    ServerProcess server;
    server.startShell(lines[0]);
    ASSERT_EQ(0, server.waitForExit()) << server.output() << server.error();
    DaemonGuard daemon;
    daemon.pid = pidIn(server.home() + "/" + std::string(pidFile[1]));
    ASSERT_GT(daemon.pid, 0);
    EXPECT_TRUE(server.waitForLog("App: waiting for termination request...")) << readFile(server.logFile());

    const std::string stop = server.home() + "/stop.sh";
    writeFile(stop, lines[1] + "\n");
    const int status = std::system(
        ("cd '" + server.home() + "' && HOME='" + server.home() + "' bash '" + stop + "' >/dev/null 2>&1").c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(0, waitForPid(daemon.pid));
    daemon.pid = 0;
    EXPECT_FALSE(Poco::File(server.home() + "/" + std::string(pidFile[1])).exists());
}
