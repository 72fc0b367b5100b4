// A full stop of the real agent and event loop runs every queued destroy, and waits for
// no program that a script left running behind an open command stream.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/File.h>

#include "Fakes/CapturingChannel.h"
#include "Fakes/Eventually.h"
#include "Server/AgentScriptFixture.h"

namespace {

class AgentStopTest : public AgentScriptFixture
{
protected:
    // Stopped while the logs are still captured.
    ~AgentStopTest() override { server->agent().stop(); }

    void load(const std::string& remote) { server->agent().loadRemote(newConnection(remote)); }

    bool noErrors()
    {
        return loopLog.channel().texts(Poco::Message::PRIO_ERROR).empty() &&
               agentLog.channel().texts(Poco::Message::PRIO_ERROR).empty();
    }

    LogCapture loopLog{"EventLoop"};
    LogCapture agentLog{"Agent"};
};

// Eight destroys that each wait 5 s and then save a file, one after another, under the
// default budget and the stop's own bound: every one of them saves.
TEST_F(AgentStopTest, AStopRunsEveryQueuedDestroyThatWaits)
{
    const int count = 8;
    for (int i = 0; i < count; ++i)
        addRemote("saver" + std::to_string(i), "function events.destroy() os.sleep(5000) libs.fs.write('" +
                                                   folder.file("saved" + std::to_string(i)) + "', 'done') end");
    server->agent().start();
    for (int i = 0; i < count; ++i)
        load("saver" + std::to_string(i));
    server->agent().stop();
    for (int i = 0; i < count; ++i)
        EXPECT_TRUE(Poco::File(folder.file("saved" + std::to_string(i))).exists()) << i;
    EXPECT_TRUE(noErrors());
}

// The pids that a script's commands wrote, one a line, once `count` are there.
std::vector<pid_t> readPids(const std::string& path, std::size_t count)
{
    std::vector<pid_t> pids;
    eventually([&] {
        pids.clear();
        std::ifstream in(path);
        for (long pid = 0; in >> pid;)
            pids.push_back(static_cast<pid_t>(pid));
        return pids.size() >= count;
    }, std::chrono::seconds(30));
    return pids;
}

// The process is there and not yet reaped (a zombie is still there).
bool exists(pid_t pid)
{
    return ::kill(pid, 0) == 0;
}

// Streams left open on programs that run long, reading and writing alike: the stop
// closes them with the state and waits for none of the programs, which are collected
// once they end; a script's own close still waits for its program.
TEST_F(AgentStopTest, AStopWaitsForNoProgramBehindAnOpenCommandStream)
{
    const std::string pids = folder.file("pids");
    const int count = 20;
    addRemote("streams", "streams = {}\n"
                         "function events.create()\n"
                         "  for i = 1, " + std::to_string(count) + " do\n"
                         "    local mode = i % 2 == 0 and 'w' or 'r'\n"
                         "    streams[i] = io.popen('echo $$ >> " + pids + "; exec sleep 100000', mode)\n"
                         "    if mode == 'w' then streams[i]:write('buffered') end\n"
                         "  end\n"
                         "  local p = io.popen('sleep 0.3; echo waited')\n"
                         "  libs.fs.write('" + folder.file("closed") + "', tostring(p:close()))\n"
                         "end");
    server->agent().start();
    load("streams");
    const std::vector<pid_t> programs = readPids(pids, count);
    ASSERT_EQ(static_cast<std::size_t>(count), programs.size());
    ASSERT_TRUE(eventually([&] { return Poco::File(folder.file("closed")).exists(); }, std::chrono::seconds(30)));
    EXPECT_EQ("true", TempFolder::read(folder.file("closed")));

    server->agent().stop();
    // The stop has returned while every program still runs: it waited for none.
    for (pid_t pid : programs)
        EXPECT_TRUE(exists(pid)) << pid;
    EXPECT_TRUE(noErrors());
    for (pid_t pid : programs)
        ::kill(pid, SIGKILL);
    // Each one is reaped once it has ended: none stays a zombie.
    for (pid_t pid : programs)
        EXPECT_TRUE(eventually([&] { return !exists(pid); }, std::chrono::seconds(30))) << pid;
}

}  // namespace
