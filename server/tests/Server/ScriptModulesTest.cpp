#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/UUIDGenerator.h>

#include "App/Engine.h"
#include "App/TempFolder.h"
#include "Fakes/CapturingAgentServer.h"
#include "Fakes/CapturingChannel.h"
#include "Fakes/Eventually.h"
#include "Fakes/ModulesRemote.h"
#include "Fakes/TcpPeer.h"
#include "Fakes/ThreadCount.h"
#include "Remotes/Factory.h"
#include "Remotes/Remotes.h"
#include "Server/Agent.h"
#include "Server/ConnectionFixture.h"
#include "Server/LuaInstance.h"
#include "Server/Server.h"

namespace {

class LuaFactory : public Factory
{
public:
    explicit LuaFactory(const std::string& scriptPath) : _scriptPath(scriptPath) {}

    Poco::SharedPtr<Instance> create(Server& server, const Poco::UUID& instanceId, const std::string& remoteId) override
    {
        return new LuaInstance(server, instanceId, remoteId, Poco::Path(_scriptPath));
    }

private:
    std::string _scriptPath;
};

// The server's own agent runs LuaInstances of the remote above; the script's log lines
// are what the test observes. The server itself is never started.
class ScriptModulesTest : public ::testing::Test
{
protected:
    ScriptModulesTest() : log("LibLog")
    {
        disableInterfaces(engine.config());
        server = std::make_unique<Server>(engine);
        server->setServerOverride(&clients);
        TempFolder::write(folder.file("remote.lua"), kModulesRemoteScript);
        Poco::SharedPtr<Remote> remote(new Remote);
        remote->id = "modules";
        remote->factory = new LuaFactory(folder.file("remote.lua"));
        server->remotes().add(remote);
        server->agent().start();
    }
    ~ScriptModulesTest() override
    {
        server->agent().stop();
        server->setServerOverride(nullptr);
    }

    void run(const std::string& name, const std::vector<std::string>& values = {}) { run(request, name, values); }
    void run(const AgentRequest& on, const std::string& name, const std::vector<std::string>& values)
    {
        Action action;
        action.setName(name);
        action.setTarget("modules");
        std::vector<Extra> extras;
        for (const std::string& value : values) {
            Extra extra;
            extra.setValue(value);
            extras.push_back(extra);
        }
        if (!extras.empty()) {
            Extras list;
            list.setValues(extras);
            action.setExtras(list);
        }
        server->agent().runAction(on, action);
    }

    bool logged(const std::string& text)
    {
        return eventually([&] {
            for (const std::string& line : log.channel().texts())
                if (line == text) return true;
            return false;
        });
    }

    std::size_t count(const std::string& text)
    {
        std::size_t n = 0;
        for (const std::string& line : log.channel().texts()) n += line == text;
        return n;
    }

    LogCapture log;
    Engine engine;
    std::unique_ptr<Server> server;
    CapturingAgentServer clients;
    TempFolder folder;
    const AgentRequest request{Poco::UUIDGenerator::defaultGenerator().create(), "modules", "ann"};
};

TEST_F(ScriptModulesTest, ActionsReachEachModuleThroughTheAgent)
{
    run("json", {R"({"n": 1, "ok": true})"});
    run("text", {"h\xC3\xA9llo"});
    run("bytes");
    run("bad");
    run("later", {"20"});
    run("tick");
    EXPECT_TRUE(logged(R"(json {"n":2,"ok":true} 900150)"));
    EXPECT_TRUE(logged("utf8 5 H\xC3\x89LLO \xC3\xA9l h\xC3\xA9--o"));
    EXPECT_TRUE(logged("buffer [0x02,0x01,0x03,0x68,0xC3,0xA9] 258 h\xC3\xA9"));
    EXPECT_TRUE(logged("bad false Exception: date/time needs to be in ISO8601 format"));
    EXPECT_TRUE(logged("timeout 20"));
    EXPECT_TRUE(logged("tick 3"));
    // The interval cancelled itself: a later timeout runs, and no fourth tick came before it.
    run("later", {"50"});
    EXPECT_TRUE(logged("timeout 50"));
    EXPECT_EQ(0u, count("tick 4"));
}

TEST_F(ScriptModulesTest, EndingTheInstanceEndsItsTimerThreadAndItsTimers)
{
    run("forever");
    ASSERT_TRUE(eventually([&] { return count("forever") >= 3; }));
    const int before = processThreadCount();
    server->agent().stopSession(AgentRequest(request.connectionId, ""));
    // The instance goes on the event loop after its destroy event: its timer thread is
    // joined (it made no asynchronous request, so it had no http pool).
    EXPECT_TRUE(eventually([&] { return processThreadCount() == before - 1; }));
    const std::size_t ticks = count("forever");
    // A marker action on a new instance (of another connection: this one is closed) runs
    // after anything the old one could still queue.
    run(AgentRequest(Poco::UUIDGenerator::defaultGenerator().create(), "modules"), "later", {"1"});
    ASSERT_TRUE(logged("timeout 1"));
    EXPECT_EQ(ticks, count("forever"));
}

TEST_F(ScriptModulesTest, ASocketTalksThroughTheAgentAndEndsWithItsInstance)
{
    TcpPeer peer;
    run("socket", {std::to_string(peer.port())});
    ASSERT_TRUE(peer.accept());
    EXPECT_TRUE(logged("socket connected"));
    peer.send("ping");
    EXPECT_EQ("pong:ping", peer.receive(9));
    EXPECT_TRUE(logged("socket data ping"));
    // The instance ends with its connection open: the link is closed with it.
    server->agent().stopSession(AgentRequest(request.connectionId, ""));
    EXPECT_TRUE(peer.sawEnd());
}

} // namespace
