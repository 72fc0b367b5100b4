#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/DirectoryIterator.h>
#include <Poco/Exception.h>
#include <Poco/File.h>

#include "Fakes/CapturingChannel.h"
#include "Fakes/Eventually.h"
#include "Fakes/ScopedEnvironment.h"
#include "Libs/ChildReaper.h"
#include "Libs/Process.h"
#include "Libs/PsModule.h"
#include "LuaTestSupport.h"

namespace {

// Children of this process that ended and were never reaped.
int zombieChildren()
{
    int count = 0;
    for (Poco::DirectoryIterator it(std::string("/proc")), end; it != end; ++it) {
        if (!std::isdigit(static_cast<unsigned char>(it.name()[0]))) continue;
        std::ifstream in("/proc/" + it.name() + "/stat");
        std::string line;
        std::getline(in, line);
        const std::string::size_type close = line.rfind(')');
        if (close == std::string::npos || close + 2 >= line.size()) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        int parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid() && state == 'Z') ++count;
    }
    return count;
}

std::string patternedBytes(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919 + i / 251) & 0xFF);
    return bytes;
}

TEST(SplitCommandLine, CutsAtSpacesOutsideDoubleQuotes)
{
    const struct {
        const char* text;
        std::vector<std::string> words;
    } cases[] = {
        {"echo \"a b\" c", {"echo", "a b", "c"}},
        {"a\"b c\"d", {"ab cd"}},
        {"\"\"", {}},
        {"   ", {}},
        {"", {}},
        {"  x   y  ", {"x", "y"}},
        {"tab\there\nline", {"tab\there\nline"}},
        {"sh -c 'exit 3'", {"sh", "-c", "'exit", "3'"}},
        {"open \"unclosed quote", {"open", "unclosed quote"}},
    };
    std::vector<std::string> words = {"stale"};
    for (const auto& c : cases) {
        splitCommandLine(c.text, words);
        EXPECT_EQ(c.words, words) << c.text;
    }
}

TEST(RunProcess, PumpsLargeInputOutputAndErrorAtOnce)
{
    const std::string data = patternedBytes(1 << 20);
    ProcessResult cat = runProcess("cat", {}, "", data);
    EXPECT_EQ(0, cat.status);
    EXPECT_TRUE(cat.output == data) << "output of " << cat.output.size() << " bytes differs";
    EXPECT_EQ("", cat.error);

    // The error pipe fills while the input is still being written.
    ProcessResult both = runProcess("sh", {"-c", "cat >&2; echo done"}, "", data);
    EXPECT_EQ(0, both.status);
    EXPECT_EQ("done\n", both.output);
    EXPECT_TRUE(both.error == data) << "error of " << both.error.size() << " bytes differs";

    // A program that stops reading ends the input: no SIGPIPE, no hang.
    ProcessResult head = runProcess("head", {"-c", "5"}, "", data);
    EXPECT_EQ(0, head.status);
    EXPECT_EQ(data.substr(0, 5), head.output);
    ProcessResult gone = runProcess("true", {}, "", data);
    EXPECT_EQ(0, gone.status);
}

TEST(RunProcess, ReportsStatusesOfFailedAndKilledPrograms)
{
    TempFolder folder;
    const struct {
        std::string program;
        std::vector<std::string> arguments;
        std::string directory;
        int status;
    } cases[] = {
        {"no-such-program-here", {}, "", 72},
        {"", {}, "", 72},
        {"/dev/null", {}, "", 72},
        {"sh", {"-c", "kill -9 $$"}, "", 265},
        {"sh", {"-c", "exit 7"}, "", 7},
        {"pwd", {}, folder.path() + "/missing", 72},
    };
    for (const auto& c : cases) {
        const ProcessResult result = runProcess(c.program, c.arguments, c.directory, "");
        EXPECT_EQ(c.status, result.status) << c.program;
        EXPECT_EQ("", result.output) << c.program;
    }
    EXPECT_EQ(folder.path() + "\n", runProcess("pwd", {}, folder.path(), "").output);
    EXPECT_EQ(0, zombieChildren());
}

TEST(RunProcess, EndsAProgramWhoseOutputPassesTheBound)
{
    const struct {
        std::vector<std::string> arguments;
        const char* failure;  // nullptr: the run succeeds
    } cases[] = {
        {{"-c", "head -c 1000 /dev/zero"}, nullptr},
        {{"-c", "head -c 1000 /dev/zero >&2"}, nullptr},
        {{"-c", "head -c 1001 /dev/zero"}, "Out of range: the output of sh passed 1000 bytes; the program was ended"},
        {{"-c", "yes >&2"}, "Out of range: the error output of sh passed 1000 bytes; the program was ended"},
        {{"-c", "exec yes"}, "Out of range: the output of sh passed 1000 bytes; the program was ended"},
    };
    for (const auto& c : cases) {
        try {
            const ProcessResult result = runProcess("sh", c.arguments, "", "", 1000);
            EXPECT_EQ(nullptr, c.failure) << c.arguments[1];
            EXPECT_EQ(1000u, result.output.size() + result.error.size()) << c.arguments[1];
        } catch (const Poco::RangeException& e) {
            EXPECT_STREQ(c.failure ? c.failure : "no failure", e.displayText().c_str()) << c.arguments[1];
        }
    }
    EXPECT_EQ(0, zombieChildren());
}

TEST(PsModule, RaisesAnErrorNamingTheBoundWhenAProgramWritesWithoutEnd)
{
    ScriptState script;
    EXPECT_EQ("error: Out of range: the output of yes passed 64 MiB (67108864 bytes); the program was ended",
              script.eval("libs.ps.run('yes')"));
    EXPECT_EQ(0, zombieChildren());
}

TEST(RunProcess, ChildrenGetTheDefaultBrokenPipeAction)
{
    ignoreBrokenPipes();
    // A child whose reader goes away dies of SIGPIPE as it would from a shell (a shell
    // started with the signal ignored could not even restore it).
    const ProcessResult killed = runProcess("sh", {"-c", "(yes; echo $? >&2) | head -c 1 >/dev/null"}, "", "");
    EXPECT_EQ("141", killed.error.substr(0, 3));
}

TEST(PsModule, RunsCommandLinesAndOptionTables)
{
    ScriptState script;
    TempFolder work;
    const std::string results = "(function(...) local o, e, r = ... return o .. '|' .. e .. '|' .. r end)";
    const std::string table = "(function(t) return t.output .. '|' .. t.error .. '|' .. t.result end)";
    const struct {
        std::string expression;
        std::string expected;
    } cases[] = {
        {results + "(libs.ps.run('echo \"a b\"  c'))", "a b c||0"},
        {results + "(libs.ps.run('cat', 'hello'))", "hello||0"},
        {results + "(libs.ps.run('cat', 42))", "42||0"},
        {results + "(libs.ps.run('cat', 'cut\\0off'))", "cut||0"},
        {results + "(libs.ps.run('sh -c \"echo out; echo err >&2; exit 4\"'))", "out|err|4"},
        {results + "(libs.ps.run('no-such-program-here'))", "||72"},
        {results + "(libs.ps.run('  \"\" '))", "||72"},
        {results + "(libs.ps.run('sh -c \"kill -9 $$\"'))", "||265"},
        {table + "(libs.ps.run{command = 'cat', input = 'hello\\n'})", "hello\n||0"},
        {table + "(libs.ps.run{COMMAND = 'printf', Args = {'%s|', 'x y'}, command_ignored = 1})", "x y|||0"},
        {table + "(libs.ps.run{args = {'b'}, command = 'printf %s,%s a'})", "a,b||0"},
        {table + "(libs.ps.run{command = [[printf %s|%s 'a b']]})", "'a|b'||0"},
        {table + "(libs.ps.run{command = 'pwd', directory = '" + work.path() + "'})", work.path() + "\n||0"},
        {table + "(libs.ps.run{input = 'x'})", "||72"},
        {"libs.ps.run{command = 'cat', input = {}}", "error: Invalid argument: ps.run: input must be a text or a number"},
        {"libs.ps.run{command = 'cat', args = 'x'}", "error: Invalid argument: ps.run: args must be a table"},
        {"libs.ps.run()", "error: caught (...)"},
        {"libs.ps.run('cat', {})", "error: caught (...)"},
        {"libs.ps.list()", "error: not implemented"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, script.eval(c.expression)) << c.expression;
    EXPECT_EQ(std::to_string(1 << 20), script.eval("#libs.ps.run('cat', string.rep('x', 1048576))"));
}

TEST(PsModule, UsageReportsMemoryAndAProcessorLoad)
{
    ScriptState script;
    ASSERT_EQ("", script.run("u = libs.ps.usage() v = libs.ps.usage()"));
    EXPECT_EQ("true", script.eval("u.memphystotal > 0 and u.memphysused > 0 and u.memphysused <= u.memphystotal"));
    EXPECT_EQ("true", script.eval("u.memload >= 0 and u.memload <= 100 and u.memload == math.floor(u.memload)"));
    EXPECT_EQ("true", script.eval("v.cpuload >= -1 and v.cpuload <= 100 and v.cpuload == math.floor(v.cpuload)"));
    // The shared sample is taken from many threads at once (TSan checks the lock).
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([] {
            for (int j = 0; j < 50; ++j) {
                const double load = sampleCpuLoad();
                EXPECT_TRUE(load >= -1 && load <= 100) << load;
            }
        });
    for (std::thread& thread : threads) thread.join();
}

TEST(OsLibrary, StartsProgramsDetachedAndReapsThem)
{
    ScriptState script;
    TempFolder folder;
    const std::string listed = folder.file("listed.txt");
    const std::string talked = folder.file("talked.txt");
    ASSERT_EQ("", script.run("os.start('sh', {'-c', 'printf %s \"$*\" > \"$0\"', '" + listed + "', 'a', 2}, 'ignored')"));
    // Output and error go to /dev/null: the child's writes never kill it.
    ASSERT_EQ("", script.run("os.start('sh', '-c', 'echo out; echo err >&2; sleep 0.05; echo more; printf done > \"$0\"', '" +
                             talked + "')"));
    ASSERT_EQ("", script.run("for i = 1, 40 do os.start('true') end os.start('no-such-program-here') os.start('my prog')"));
    EXPECT_TRUE(eventually([&] { return TempFolder::read(listed) == "a 2"; })) << TempFolder::read(listed);
    EXPECT_TRUE(eventually([&] { return TempFolder::read(talked) == "done"; }));
    EXPECT_TRUE(eventually([] { return ChildReaper::instance().pending() == 0 && zombieChildren() == 0; }))
        << zombieChildren() << " zombies";
    EXPECT_EQ("caught (...)", script.run("os.start()"));
}

TEST(OsLibrary, OpenAndOpenAllReachTheDesktopOpener)
{
    TempFolder bin;
    TempFolder files;
    const std::string record = bin.file("record.txt");
    TempFolder::write(bin.file("xdg-open"), "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$OPENER_RECORD\"\n");
    ::chmod(bin.file("xdg-open").c_str(), 0755);
    ScopedEnvironment path("PATH", bin.path() + ":" + std::getenv("PATH"));
    ScopedEnvironment recordPath("OPENER_RECORD", record);
    Poco::File(files.file("sub")).createDirectory();
    TempFolder::write(files.file("one.txt"), "1");
    TempFolder::write(files.file(".two"), "2");
    ASSERT_EQ(0, ::symlink(files.file("gone").c_str(), files.file("dangling").c_str()));

    ScriptState script;
    LogCapture capture("LibLog");
    ASSERT_EQ("", script.run("os.open('https://example.invalid/a b') os.openall('" + files.path() + "')"));
    const auto lines = [&] {
        std::vector<std::string> seen;
        std::istringstream in(TempFolder::read(record));
        for (std::string line; std::getline(in, line);) seen.push_back(line);
        std::sort(seen.begin(), seen.end());
        return seen;
    };
    const std::vector<std::string> expected = {files.file(".two"), files.file("one.txt"), "https://example.invalid/a b"};
    EXPECT_TRUE(eventually([&] { return lines() == expected; })) << TempFolder::read(record);
    EXPECT_TRUE(eventually([] { return zombieChildren() == 0; }));
    const std::vector<std::string> warnings(::geteuid() == 0 ? 2 : 0, "open as root is not recommended");
    EXPECT_EQ(warnings, capture.channel().texts(Poco::Message::PRIO_WARNING));

    EXPECT_EQ("File not found: " + files.file("missing/"), script.run("os.openall('" + files.file("missing") + "')"));
    ScriptState outside(false);
    outside.run("context = nil");
    EXPECT_EQ("Exception: context not available at current execution state", outside.run("os.open('x')"));
}

TEST(OsLibrary, SleepsThrowsAndRounds)
{
    ScriptState script;
    const struct {
        const char* expression;
        const char* expected;
    } cases[] = {
        {"math.round(2.5)", "3"},
        {"math.round(-2.5)", "-3"},
        {"math.round(-2.4)", "-2"},
        {"math.round(0.49999999999999994)", "1"},
        {"1 / math.round(-0.2)", "-inf"},
        {"math.round(7, 5)", "5"},
        {"math.round(7.5, 5)", "10"},
        {"math.round(0.26, 0.1)", "0.30000000000000004"},
        {"math.round(2^53 + 1) == 2^53", "true"},
        {"tostring(math.round(0/0)) == tostring(0/0)", "true"},
        {"select(2, pcall(math.round, 1, nil))", "bad argument #2 to '?' (number expected, got nil)"},
        {"select(2, pcall(math.round))", "bad argument #1 to '?' (number expected, got no value)"},
        {"(function() os.sleep(0) os.sleep(-5) return select('#', os.sleep(2)) end)()", "0"},
        {"select(2, pcall(os.throw))", "exception"},
        {"select(2, pcall(os.throw, 'stop'))", "stop"},
        {"select(2, pcall(os.throw, 12))", "12"},
        {"select(2, pcall(os.sleep, 'x'))", "caught (...)"},
        {"type(os.open) .. type(os.openall) .. type(os.start) .. type(os.script)", "functionfunctionfunctionfunction"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, script.eval(c.expression)) << c.expression;
}

} // namespace
