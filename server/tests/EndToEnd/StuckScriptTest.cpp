// Scripts that never return, and phones that come and go quickly, against the real
// binary: a disconnect never holds a network thread, exit and restart end in bounded
// time, and quick sessions leave no instance and no thread behind.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "Fakes/CpuWait.h"
#include "Fakes/HttpCall.h"
#include "Fakes/ThreadCount.h"
#include "Model/JSONObjectWriter.h"
#include "Model/Records.h"
#include "Phone.h"
#include "ServerProcess.h"

namespace {

const char* const kRemoteId = "e2e.stuck";
// A short budget keeps the bounded waits short: a full stop waits the budget and 3 s.
const char* const kConfig = R"({"advanced": {"script-timeout": 1000}})";
// What a stop may take beyond the budget and its grace, on a loaded machine.
const Milliseconds kExitLimit(20000);
// The CPU time a server computes before a handler that never returns is given up on: the
// budget, its grace (3 s) and what else it computes meanwhile.
const Milliseconds kGiveUpCpu(1000 + 3000 + 3000);

// "spin" never returns; "crunch" computes in a C function for ages (a backtracking
// pattern), which the guard's hook does not see;
// every instance runs a timer (a thread of its own) from its create event.
std::string writeStuckRemote(const std::string& root)
{
    writeFile(root + "/stuck/meta.prop", std::string("meta.id=") + kRemoteId + "\nmeta.name=Stuck\nmeta.author=Tests\n");
    writeFile(root + "/stuck/remote.lua",
              "events.create = function() libs.timer.interval(function() end, 60000) end\n"
              "actions.spin = function() libs.log.info('spinning') while true do end end\n"
              "actions.crunch = function() libs.log.info('crunching') "
              "return ('a'):rep(40):find(('a*'):rep(15) .. 'b') end\n"
              "actions.hello = function(who) libs.log.info('hello ' .. who) end\n");
    return root;
}

Packet receive(Phone& phone)
{
    return Phone::decode(phone.receiveFrame());
}

// Handshake and authentication; the phone is then ready for requests. Null when the
// server does not answer.
std::unique_ptr<Phone> connectPhone(int port)
{
    try {
        auto phone = std::make_unique<Phone>(port);
        if (Phone::decode(phone->handshake()).getResponse() != 0)
            return nullptr;
        phone->send(phone->authentication(""));
        if (receive(*phone).getResponse() != 1)
            return nullptr;
        return phone;
    } catch (const Poco::Exception&) {
        return nullptr;
    }
}

std::string toJson(const Packet& packet)
{
    JSONObjectWriter writer;
    Packet::writeRoot(packet, writer);
    return writer.toString();
}

// A web client loads the remote and disconnects; true when every request is answered.
bool webClientLoadsAndLeaves(int port)
{
    const int seconds = 10;
    try {
        Json::Value connected;
        Json::Reader().parse(httpCall(port, "/client/connect", {}, "", "POST", seconds).body, connected);
        const std::string id = connected["id"].asString();
        const std::map<std::string, std::string> headers{{"ZR-Connection-ID", id}};
        Packet hello;
        hello.setAction(0).setVersion(10).setSource("browser").setPassword("client-nonce");
        Packet auth;
        auth.setAction(1).setSource("browser").setCapabilities(Capabilities().setActions(true).setLoading(true));
        for (const Packet& packet : {hello, auth, Packet().setAction(3).setID(kRemoteId).setSource("browser")})
            if (httpCall(port, "/client/request", headers, toJson(packet), "POST", seconds).status != 200)
                return false;
        return httpCall(port, "/client/disconnect", headers, "", "POST", seconds).status == 200;
    } catch (const Poco::Exception&) {
        return false;
    }
}

void load(Phone& phone)
{
    phone.send(Packet().setAction(3).setID(kRemoteId).setSource("phone"));
}

void act(Phone& phone, const std::string& name, const std::string& value = std::string())
{
    phone.send(Phone::action(kRemoteId, name, value.empty() ? std::vector<std::string>() : std::vector<std::string>{value}));
}

// A fresh phone's handshake is answered: some network thread is free.
bool handshakeAnswered(int port)
{
    try {
        Phone phone(port);
        return Phone::decode(phone.handshake()).getResponse() == 0;
    } catch (const Poco::Exception&) {
        return false;
    }
}

Json::Value status(int port)
{
    Json::Value root;
    try {
        Json::Reader().parse(httpGet(port, "/system/status").body, root);
    } catch (const Poco::Exception&) {
    }
    return root;
}

int threadCount(pid_t pid)
{
    return processThreadCount(std::to_string(pid));
}

TEST(StuckScript, DisconnectsDuringASpinLeaveTheNetworkThreadsFreeAndExitEndsInBoundedTime)
{
    ServerProcess server;
    server.setConfigOverrides(kConfig);
    ASSERT_TRUE(server.startReady({"--remotes=" + writeStuckRemote(server.home() + "/fixture")}))
        << server.output() << server.error();

    std::unique_ptr<Phone> spinner = connectPhone(server.tcpPort());
    ASSERT_TRUE(spinner);
    load(*spinner);
    act(*spinner, "spin");
    ASSERT_TRUE(server.waitForLog("spinning")) << readFile(server.logFile());

    // More phones with an instance than the TCP interface has threads: each disconnect
    // queues the end of its instance behind the spin and returns.
    for (int i = 0; i < 8; ++i) {
        std::unique_ptr<Phone> phone = connectPhone(server.tcpPort());
        ASSERT_TRUE(phone) << "phone " << i;
        load(*phone);
        act(*phone, "hello", std::to_string(i));
    }
    spinner.reset();
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(handshakeAnswered(server.tcpPort())) << "fresh phone " << i;
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(webClientLoadsAndLeaves(server.httpPort())) << "web client " << i;

    server.writeLine("exit");
    EXPECT_EQ(0, server.waitForExit(kExitLimit)) << readFile(server.logFile());
}

// A script stuck computing in a C function outlasts the budget: it is given up on with
// an error line (by the watchdog, or by the restart's stop that comes meanwhile), and the
// remotes serve again on a new event-loop thread.
TEST(StuckScript, RestartGivesUpOnAStuckScriptAndTheRemotesServeAgain)
{
    ServerProcess server;
    server.setConfigOverrides(kConfig);
    ASSERT_TRUE(server.startReady({"--remotes=" + writeStuckRemote(server.home() + "/fixture")}))
        << server.output() << server.error();

    std::unique_ptr<Phone> cruncher = connectPhone(server.tcpPort());
    ASSERT_TRUE(cruncher);
    load(*cruncher);
    act(*cruncher, "crunch");
    ASSERT_TRUE(server.waitForLog("crunching")) << readFile(server.logFile());

    EXPECT_EQ(200, httpCall(server.httpPort(), "/system/restart", {{"Content-Type", "application/json"}}).status);
    // The give-up comes once the crunch has computed the budget and its grace, however long
    // a loaded machine takes for that; the server does little else meanwhile.
    ASSERT_TRUE(eventuallyWithinCpu([&] { return readFile(server.logFile()).find("gave up on the event loop") !=
                                                 std::string::npos; },
                                    kGiveUpCpu, server.pid()))
        << readFile(server.logFile());
    ASSERT_TRUE(waitUntil([&] { return status(server.httpPort())["running"].asBool(); }, kExitLimit));

    std::unique_ptr<Phone> phone = connectPhone(server.tcpPort());
    ASSERT_TRUE(phone);
    load(*phone);
    act(*phone, "hello", "after restart");
    EXPECT_TRUE(server.waitForLog("hello after restart")) << readFile(server.logFile());

    server.writeLine("exit");
    EXPECT_EQ(0, server.waitForExit(kExitLimit)) << readFile(server.logFile());
}

// Phones that go right after a load and an action: whatever reaches the agent after
// the disconnect makes no instance, and every instance's threads end with it.
TEST(QuickSessions, TwoHundredQuickSessionsLeaveNoInstanceAndNoThreadBehind)
{
    ServerProcess server;
    server.setConfigOverrides(kConfig);
    ASSERT_TRUE(server.startReady({"--remotes=" + writeStuckRemote(server.home() + "/fixture")}))
        << server.output() << server.error();
    const int port = server.httpPort();
    auto settled = [&] {
        const Json::Value root = status(port);
        return root["instances"].isArray() && root["instances"].empty() && root["connections"].isArray() &&
               root["connections"].empty();
    };

    // One session first, so that whatever the server starts lazily runs already.
    {
        std::unique_ptr<Phone> phone = connectPhone(server.tcpPort());
        ASSERT_TRUE(phone);
        load(*phone);
        act(*phone, "hello", "warm");
        ASSERT_TRUE(server.waitForLog("hello warm"));
    }
    ASSERT_TRUE(waitUntil(settled, Milliseconds(20000))) << status(port).toStyledString();
    const int before = threadCount(server.pid());

    for (int i = 0; i < 200; ++i) {
        std::unique_ptr<Phone> phone = connectPhone(server.tcpPort());
        ASSERT_TRUE(phone) << "session " << i;
        load(*phone);
        act(*phone, "hello", "quick");
    }

    EXPECT_TRUE(waitUntil(settled, Milliseconds(30000))) << status(port).toStyledString();
    EXPECT_TRUE(waitUntil([&] { return threadCount(server.pid()) <= before; }, Milliseconds(30000)))
        << threadCount(server.pid()) << " threads, " << before << " before";

    server.writeLine("exit");
    EXPECT_EQ(0, server.waitForExit(kExitLimit));
}

}  // namespace
