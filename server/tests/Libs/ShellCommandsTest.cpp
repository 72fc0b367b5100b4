#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Fakes/Eventually.h"
#include "Libs/Process.h"
#include "LuaTestSupport.h"
#include "Util/FileDescriptor.h"

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// A Lua long string holding `text`.
std::string luaText(const std::string& text)
{
    return "[==[" + text + "]==]";
}

TEST(ShellCommands, PopenAndExecuteAnswerAsLuaJitsOwn)
{
    ScriptState script;
    const std::string written = script.folder().path() + "/written";
    const struct {
        std::string expression;
        std::string expected;
    } cases[] = {
        {"io.popen('echo hi; echo there'):read('*a')", "hi\nthere\n"},
        {"io.type(io.popen('true'))", "file"},
        {"(function() local t = {} for l in io.popen('printf \"a\\\\nb\\\\n\"'):lines() do t[#t + 1] = l end "
         "return table.concat(t, ',') end)()",
         "a,b"},
        {"(function() local f = io.popen('echo 42') local n = f:read('*n') return n + 1 end)()", "43"},
        // Closing gives true whatever the status, as LuaJIT's pclose form does.
        {"io.popen('exit 3'):close()", "true"},
        {"io.popen('no-such-program-here 2>/dev/null'):close()", "true"},
        // close waits for the command: what it wrote is there once close returns.
        {"(function() local f = io.popen('sleep 0.2; cat > " + written + "', 'w') f:write('x', 1) "
         "f:close() return io.open('" + written + "'):read('*a') end)()",
         "x1"},
        {"io.popen('true', 're'):close()", "true"},
        {"table.concat({tostring(io.popen('true', 'rw'))}, '|')", "nil"},
        {"select(2, io.popen('true', 'rw')) .. '|' .. select(3, io.popen('true', 'x'))", "true: Invalid argument|22"},
        {"select(2, pcall(io.popen))", "bad argument #1 to '?' (string expected, got no value)"},
        {"select(2, io.popen('true'):seek('set', 0))", "Illegal seek"},
        {"os.execute('exit 3')", "768"},
        {"os.execute('kill -9 $$')", "9"},
        {"os.execute('true')", "0"},
        {"os.execute()", "1"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, script.eval(c.expression)) << c.expression;
}

// Reports the calling shell's blocked and ignored signals, its descriptors and its
// descriptor limit. `ls` writes straight to the shell's output: through a pipe or a
// redirection the shell would hold a descriptor of its own while `ls` lists them.
const std::string kProbe = "grep -E '^Sig(Blk|Ign)' /proc/$$/status | tr -d '\\t'; ls /proc/$$/fd; ulimit -n";

// A server thread with signals blocked, a signal ignored, a descriptor that does not
// close on exec and a raised descriptor limit: every launcher's child starts clean.
TEST(ShellCommands, ChildrenStartWithNothingOfTheServer)
{
    rlimit saved{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
    if (saved.rlim_cur == saved.rlim_max || saved.rlim_max > 512) {
        rlimit lowered = saved;
        lowered.rlim_cur = 512;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    raiseDescriptorLimit();
    const rlim_t starting = startingDescriptorLimit();
    if (saved.rlim_max > 512) {
        EXPECT_LT(starting, descriptorLimit()) << "the server's limit was not raised";
    }
    struct sigaction ignore = {}, previous = {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGQUIT, &ignore, &previous);
    sigset_t blocked, was;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &was);
    FileDescriptor inherited(::open("/dev/null", O_RDONLY));

    ScriptState script;
    const std::string output = script.folder().path() + "/probe";
    const std::string pidFile = script.folder().path() + "/pid";
    const std::string expected = "SigBlk:0000000000000000\nSigIgn:0000000000000000\n0\n1\n2\n" + std::to_string(starting) + "\n";
    EXPECT_EQ(expected, runProcess("sh", {"-c", kProbe}, "", "").output);
    EXPECT_EQ(expected, script.eval("io.popen(" + luaText(kProbe) + "):read('*a')"));
    EXPECT_EQ("0", script.eval("os.execute(" + luaText("exec >" + output + "; " + kProbe) + ")"));
    EXPECT_EQ(expected, readFile(output));
    // A program left running in the background (a player) has no signal blocked and ends
    // at the first SIGTERM.
    EXPECT_EQ("0", script.eval("os.execute(" + luaText("sleep 300 & echo $! >" + pidFile) + ")"));
    const pid_t background = std::stoi(readFile(pidFile));
    // Looked at once `sleep` sleeps: before its exec the shell's child may still hold a
    // descriptor of its own (the null device it makes the standard input of a job), and
    // after it `sleep` opens its libraries and locale files for a moment. What it
    // inherited stays for good.
    const std::string comm = "/proc/" + std::to_string(background) + "/comm";
    ASSERT_TRUE(eventually([&] { return readFile(comm) == "sleep\n"; }));
    const std::string listing = "io.popen('ls /proc/" + std::to_string(background) + "/fd | tr \"\\\\n\" \" \"'):read('*a')";
    eventually([&] { return script.eval(listing) == "0 1 2 "; });
    const std::string status = readFile("/proc/" + std::to_string(background) + "/status");
    EXPECT_NE(std::string::npos, status.find("SigBlk:\t0000000000000000\n")) << status;
    EXPECT_EQ("0 1 2 ", script.eval(listing));
    ASSERT_EQ(0, ::kill(background, SIGTERM));
    EXPECT_TRUE(eventually([&] { return ::kill(background, 0) != 0; }));

    ::pthread_sigmask(SIG_SETMASK, &was, nullptr);
    ::sigaction(SIGQUIT, &previous, nullptr);
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

// A script stuck reading a command's output holds that stream's lock; no other stream
// waits for it: another state's io.popen and every file open go on.
TEST(ShellCommands, AStreamStuckInAReadHoldsUpNoOtherOpen)
{
    ScriptState stuck;
    const std::string pidFile = stuck.folder().path() + "/pid";
    std::thread reader([&] {
        stuck.run("io.popen(" + luaText("echo $$ >" + pidFile + "; exec sleep 100000") + "):read('*a')");
    });
    ASSERT_TRUE(eventually([&] { return readFile(pidFile).find('\n') != std::string::npos; }));
    // Read now: an ifstream is one of the opens that would wait.
    const pid_t sleeper = std::stoi(readFile(pidFile));

    ScriptState other;
    auto opens = std::async(std::launch::async, [&] {
        return other.eval("io.popen('echo ok'):read('*l')") + "," +
               other.eval("io.open(" + luaText(pidFile) + "):read('*n') > 0") + "," +
               std::to_string(readFile(pidFile).size() > 1);
    });
    const bool done = opens.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    ::kill(sleeper, SIGKILL);
    reader.join();
    ASSERT_TRUE(done) << "an open waited for the stuck stream";
    EXPECT_EQ("ok,true,1", opens.get());
}

} // namespace
