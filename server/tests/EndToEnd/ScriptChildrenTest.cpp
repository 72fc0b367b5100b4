// Programs that remotes start, against the real binary: a program left running in the
// background holds none of the server's ports or descriptors and ends at SIGTERM, and
// a script given up on while it reads a command's output holds up no other file open.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>

#include "Fakes/CpuWait.h"
#include "Fakes/HttpCall.h"
#include "Phone.h"
#include "ServerProcess.h"

namespace {

const char* const kPlayerId = "e2e.player";
const char* const kReaderId = "e2e.reader";
// A short budget: the give-up comes 3 s after it.
const char* const kConfig = R"({"advanced": {"script-timeout": 1000}})";
const Milliseconds kGiveUpLimit(30000);
// The CPU time the server computes before the give-up: the budget, its grace and what else
// it computes meanwhile.
const Milliseconds kGiveUpCpu(1000 + 3000 + 3000);

std::string writeRemotes(const std::string& root)
{
    writeFile(root + "/player/meta.prop", std::string("meta.id=") + kPlayerId + "\nmeta.name=Player\n");
    writeFile(root + "/player/remote.lua",
              // Its own streams: the harness reads the server's output to its end.
              "actions.play = function(pidFile)\n"
              "  libs.log.info('play gave ' .. os.execute('sleep 300 </dev/null >/dev/null 2>&1 & echo $! >' .. pidFile))\n"
              "end\n"
              // A wait is never given up on: a finaliser computes until the loop gives up
              // on it (its module calls are refused from then on), then reads the stream.
              "actions.stream = function(pidFile)\n"
              "  libs.log.info('streaming')\n"
              "  local p = io.popen('echo $$ >' .. pidFile .. '; exec sleep 100000 </dev/null 2>&1')\n"
              "  local gc = newproxy(true)\n"
              "  getmetatable(gc).__gc = function()\n"
              "    while pcall(libs.timer.time) do end\n"
              "    p:read('*a')\n"
              "  end\n"
              "  gc = nil\n"
              "  collectgarbage()\n"
              "end\n");
    writeFile(root + "/reader/meta.prop", std::string("meta.id=") + kReaderId + "\nmeta.name=Reader\n");
    writeFile(root + "/reader/remote.lua",
              "actions.probe = function(path)\n"
              "  local said = io.popen('echo ok'):read('*l')\n"
              "  local file = io.open(path, 'w') file:write(said) file:close()\n"
              "  libs.log.info('probe ' .. said .. ' ' .. io.open(path):read('*a'))\n"
              "end\n");
    return root;
}

void act(Phone& phone, const char* remoteId, const std::string& name, const std::string& value)
{
    phone.send(Phone::action(remoteId, name, {value}));
}

// The pid a command wrote to `path`, once it is there; 0 when it never comes.
pid_t waitForPidFile(const std::string& path)
{
    std::string text;
    waitUntil([&] {
        text = readFile(path);
        return text.find('\n') != std::string::npos;
    });
    return text.empty() ? 0 : std::stoi(text);
}

std::vector<std::string> descriptors(pid_t pid)
{
    std::vector<std::string> names;
    for (Poco::DirectoryIterator it("/proc/" + std::to_string(pid) + "/fd"), end; it != end; ++it)
        names.push_back(it.name());
    std::sort(names.begin(), names.end());
    return names;
}

// The descriptors above 2 of `pid` that a program it starts would inherit, as
// "number -> target", leaving out those whose target is `exempt`.
std::vector<std::string> inheritableDescriptors(pid_t pid, const std::string& exempt)
{
    constexpr long kCloseOnExec = 02000000;  // O_CLOEXEC in fdinfo's octal flags
    std::vector<std::string> found;
    const std::string folder = "/proc/" + std::to_string(pid);
    for (const std::string& name : descriptors(pid)) {
        if (std::stoi(name) <= 2) continue;
        const std::string info = readFile(folder + "/fdinfo/" + name);
        const std::string::size_type flags = info.find("flags:");
        if (flags == std::string::npos || std::stol(info.substr(flags + 6), nullptr, 8) & kCloseOnExec) continue;
        char target[512] = {};
        const ssize_t length = ::readlink((folder + "/fd/" + name).c_str(), target, sizeof(target) - 1);
        const std::string link(target, length > 0 ? static_cast<std::size_t>(length) : 0);
        if (link != exempt) found.push_back(name + " -> " + link);
    }
    return found;
}

// Ended, or a zombie that whoever adopted it has not reaped yet.
bool ended(pid_t pid)
{
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    return status.empty() || status.find("State:\tZ") != std::string::npos;
}

TEST(ScriptChildren, ABackgroundProgramKeepsNoPortAndEndsAtSigterm)
{
    ServerProcess first;
    first.setConfigOverrides(kConfig);
    const std::string remotes = writeRemotes(first.home() + "/fixture");
    ASSERT_TRUE(first.startReady({"--remotes=" + remotes})) << first.output() << first.error();
    const std::string pidFile = first.home() + "/player.pid";
    {
        Phone phone(first.tcpPort());
        phone.openRemote(kPlayerId);
        act(phone, kPlayerId, "play", pidFile);
        ASSERT_TRUE(first.waitForLog("play gave 0")) << readFile(first.logFile());
    }
    // Every descriptor of a serving server closes on exec, but the log file: Poco's file
    // channel opens it with no way to ask (the launcher closes it in every child).
    // Those the harness handed down (this process has them too) are not the server's.
    std::vector<std::string> opened = inheritableDescriptors(first.pid(), first.logFile());
    for (const std::string& own : inheritableDescriptors(::getpid(), first.logFile()))
        opened.erase(std::remove(opened.begin(), opened.end(), own), opened.end());
    EXPECT_EQ(std::vector<std::string>(), opened);
    const pid_t player = waitForPidFile(pidFile);
    ASSERT_GT(player, 0);
    // Looked at once `sleep` sleeps: before its exec the shell's child may still hold a
    // descriptor of the shell's own, and after it `sleep` opens its libraries and locale
    // files for a moment. What it inherited stays for good.
    const std::vector<std::string> standard{"0", "1", "2"};
    waitUntil([&] { return descriptors(player) == standard; });
    EXPECT_NE(std::string::npos, readFile("/proc/" + std::to_string(player) + "/status").find("SigBlk:\t0000000000000000\n"));
    EXPECT_EQ(standard, descriptors(player));
    first.writeLine("exit");
    EXPECT_EQ(0, first.waitForExit());
    ASSERT_FALSE(ended(player));

    // The next start on the same ports serves phones and web clients.
    ServerProcess second;
    second.setConfigOverrides(std::string(R"({"advanced": {"script-timeout": 1000}, "interfaces": {"tcp": {"port": )") +
                              std::to_string(first.tcpPort()) + R"(}, "http": {"port": )" +
                              std::to_string(first.httpPort()) + "}}}");
    ASSERT_TRUE(second.startReady({"--remotes=" + remotes})) << second.output() << second.error();
    EXPECT_EQ(std::string::npos, (second.output() + second.error() + readFile(second.logFile())).find("already in use"));
    {
        Phone phone(first.tcpPort());
        phone.openRemote(kPlayerId);
    }
    EXPECT_EQ(200, httpGet(first.httpPort(), "/system/status").status);
    second.writeLine("exit");
    EXPECT_EQ(0, second.waitForExit());

    ASSERT_EQ(0, ::kill(player, SIGTERM));
    EXPECT_TRUE(waitUntil([&] { return ended(player); }));
}

TEST(ScriptChildren, AScriptGivenUpOnInAPipeReadHoldsUpNoOtherRemotesFiles)
{
    ServerProcess server;
    server.setConfigOverrides(kConfig);
    ASSERT_TRUE(server.startReady({"--remotes=" + writeRemotes(server.home() + "/fixture")}))
        << server.output() << server.error();
    const std::string pidFile = server.home() + "/stream.pid";
    Phone streamer(server.tcpPort());
    streamer.openRemote(kPlayerId);
    act(streamer, kPlayerId, "stream", pidFile);
    const pid_t sleeper = waitForPidFile(pidFile);
    ASSERT_GT(sleeper, 0);
    ASSERT_TRUE(eventuallyWithinCpu([&] { return readFile(server.logFile()).find("gave up on the event loop") !=
                                                 std::string::npos; },
                                    kGiveUpCpu, server.pid()))
        << readFile(server.logFile());

    // Loading a remote opens its files; the probe opens a pipe and a file.
    Phone phone(server.tcpPort());
    phone.openRemote(kReaderId);
    act(phone, kReaderId, "probe", server.home() + "/probe.txt");
    EXPECT_TRUE(server.waitForLog("probe ok ok", kGiveUpLimit)) << readFile(server.logFile());

    ::kill(sleeper, SIGKILL);
    server.writeLine("exit");
    EXPECT_EQ(0, server.waitForExit(kGiveUpLimit)) << readFile(server.logFile());
}

}  // namespace
