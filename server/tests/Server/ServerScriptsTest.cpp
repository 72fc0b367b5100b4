// What the script modules reach of the real Server: a remote's settings file, layout
// updates through the catalogue's Lua layout parser, requests to the agent in use,
// accounts from the configuration, and the input back end of the current start.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/UUIDGenerator.h>

#include "App/Engine.h"
#include "App/EngineConfig2.h"
#include "App/TempFolder.h"
#include "Fakes/CapturingAgentServer.h"
#include "Fakes/RecordingAgentClient.h"
#include "Remotes/Loader.h"
#include "Remotes/LoaderOutput.h"
#include "Remotes/Remotes.h"
#include "Remotes/SettingsStore.h"
#include "Server/ConnectionFixture.h"
#include "Server/LuaInstance.h"
#include "Server/Server.h"

namespace {

// A stopped Server with the remote "test" registered from a temporary folder, and a
// Lua instance of it created under a phone's request; the agent is a recording fake.
class ServerScripts : public ::testing::Test
{
protected:
    ServerScripts()
    {
        disableInterfaces(engine.config());
        server = std::make_unique<Server>(engine);
        server->setClientOverride(&client);
        TempFolder::write(folder.file("remote.lua"), "");
        TempFolder::write(folder.file("meta.prop"), "meta.id=test\n");
    }
    ~ServerScripts() override { server->setClientOverride(nullptr); }

    // Registers "test"; with a settings file of `settings` unless it is null.
    void registerRemote(const char* settings)
    {
        Poco::SharedPtr<Remote> remote(new Remote);
        remote->id = "test";
        remote->metaPath = folder.file("meta.prop");
        if (settings) {
            TempFolder::write(folder.file("settings.prop"), settings);
            remote->meta.settings = folder.file("settings.prop");
            remote->settings.load(remote->meta.settings);
        }
        server->remotes().add(remote);
        instance = std::make_unique<LuaInstance>(*server, Poco::UUIDGenerator::defaultGenerator().create(), "test",
                                                 Poco::Path(folder.file("remote.lua")));
        instance->create(request);
    }

    // The text of a Lua expression in the instance, or "error: " and the error.
    std::string eval(const std::string& expression)
    {
        lua_State* state = instance->state();
        const int top = lua_gettop(state);
        std::string text;
        if (luaL_dostring(state, ("return tostring((" + expression + "))").c_str()) != 0)
            text = std::string("error: ") + lua_tostring(state, -1);
        else
            text = lua_tostring(state, -1);
        lua_settop(state, top);
        return text;
    }

    std::string settingsFile() const { return readFile(folder.file("settings.prop")); }

    static std::string readFile(const std::string& path)
    {
        SettingsStore store;
        store.load(path);
        return store.toString();
    }

    Engine engine;
    std::unique_ptr<Server> server;
    RecordingAgentClient client;
    TempFolder folder;
    std::unique_ptr<LuaInstance> instance;
    const AgentRequest request{Poco::UUIDGenerator::defaultGenerator().create(), "test", "ann"};
};

TEST_F(ServerScripts, SettingsWriteTheRemotesFileAndReadBackAfterAnEdit)
{
    registerRemote("volume: 1\n");
    EXPECT_EQ("1", eval("settings.volume"));
    EXPECT_EQ("", eval("libs.server.get('missing')"));
    EXPECT_EQ("d", eval("libs.server.get('missing', 'd')"));
    EXPECT_EQ("nil", eval("libs.server.set('volume', 5)"));
    EXPECT_EQ("volume: 5\n", settingsFile());
    EXPECT_EQ("5", eval("settings.volume"));

    TempFolder::write(folder.file("settings.prop"), "volume: 9\nmode: edited\n");
    EXPECT_EQ("9", eval("settings.volume"));
    EXPECT_EQ("edited", eval("libs.server.get('mode')"));
}

TEST_F(ServerScripts, RemoteWithoutSettingsFileSavesItInItsFolder)
{
    registerRemote(nullptr);
    EXPECT_EQ("", eval("settings.colour"));
    EXPECT_EQ("nil", eval("(function() settings.colour = 'red' end)()"));
    EXPECT_EQ("colour: red\n", settingsFile());
    EXPECT_EQ("red", eval("settings.colour"));
}

TEST_F(ServerScripts, ThePreloadWorksOnTheSettingsOfTheRecordBeingLoaded)
{
    // Top-level code fills a missing setting and names an action after another one: the
    // first load (as at every start or restart, with nothing registered) must see the
    // file already, and the write must reach it.
    TempFolder::write(folder.file("remote.lua"), "if settings.ip == '' then settings.ip = '10.0.0.9' end\n"
                                                 "actions['seen_' .. settings.name] = function() end\n");
    TempFolder::write(folder.file("settings.prop"), "name: fromfile\n");
    auto actions = [this] {
        std::string names;
        for (const Action& action : server->remotes().find("test")->info.getActions()) names += action.getName();
        return names;
    };

    LoaderOutput first;
    server->loader().loadRemote(Poco::Path(folder.file("meta.prop")), first);
    ASSERT_EQ(1, first.numNew) << (first.errors.empty() ? "" : first.errors[0].message);
    EXPECT_EQ("seen_fromfile", actions());
    EXPECT_EQ("ip: 10.0.0.9\nname: fromfile\n", settingsFile());

    TempFolder::write(folder.file("settings.prop"), "ip: 1.2.3.4\nname: edited\n");
    LoaderOutput reload;
    server->loader().reloadRemote("test", reload);
    EXPECT_EQ(1, reload.numUpdated);
    EXPECT_EQ("seen_edited", actions());

    server->remotes().clear();  // what a restart does before it loads everything again
    LoaderOutput restart;
    server->loader().loadRemote(Poco::Path(folder.file("meta.prop")), restart);
    EXPECT_EQ(1, restart.numNew);
    EXPECT_EQ("seen_edited", actions());
    EXPECT_EQ("1.2.3.4", server->remotes().find("test")->settings.getString("ip", ""));
}

TEST_F(ServerScripts, SettingsStoreServesScriptAndHttpThreadsAtOnce)
{
    registerRemote("");
    // Two writers (a script and the system API, say) and a reader that reloads the file
    // each time: with the store's one lock no write is lost between a reload and a save.
    const int kWrites = 100;
    auto writer = [&](const std::string& prefix) {
        for (int i = 0; i < kWrites; ++i) server->setRemoteSetting("test", prefix + std::to_string(i), "v");
    };
    std::thread first(writer, "a");
    std::thread second(writer, "b");
    std::thread reader([&] {
        for (int i = 0; i < kWrites; ++i) server->remoteSetting("test", "a0", "");
    });
    first.join();
    second.join();
    reader.join();
    SettingsStore saved;
    saved.load(folder.file("settings.prop"));
    EXPECT_EQ(std::size_t(2 * kWrites), saved.getAll().size());
    EXPECT_EQ(std::size_t(2 * kWrites), server->remotes().find("test")->settings.getAll().size());
}

TEST_F(ServerScripts, UpdatesParseTablesWithTheLayoutRulesAndReachTheAgent)
{
    registerRemote(nullptr);
    ASSERT_EQ("nil", eval("libs.server.update({id='a', text='x', type='button'}, {id='b', visibility='gone'})"));
    ASSERT_EQ("nil", eval("libs.server.update('status', 'text', 42)"));
    ASSERT_EQ("nil", eval("libs.server.update('status', 'id', 'x')"));
    const auto calls = client.calls();
    ASSERT_EQ(3u, calls.size());
    for (const auto& call : calls) {
        EXPECT_EQ("update", call.operation);
        EXPECT_EQ("test", call.request.remoteId);
        EXPECT_EQ(request.connectionId, call.request.connectionId);
    }
    const auto& controls = calls[0].layout.getControls();
    ASSERT_EQ(2u, controls.size());
    EXPECT_EQ("b", controls[0].getID());
    EXPECT_TRUE(controls[0].hasVisibility());
    EXPECT_EQ("a", controls[1].getID());
    EXPECT_EQ("x", controls[1].getText());
    EXPECT_TRUE(controls[1].hasType());
    ASSERT_EQ(1u, calls[1].layout.getControls().size());
    EXPECT_EQ("status", calls[1].layout.getControls()[0].getID());
    EXPECT_EQ("42", calls[1].layout.getControls()[0].getText());
    EXPECT_EQ("status", calls[2].layout.getControls()[0].getID());
}

TEST_F(ServerScripts, RunAndDeviceRequestsGoToTheAgentInUseForTheCallingRemote)
{
    registerRemote(nullptr);
    ASSERT_EQ("nil", eval("libs.server.run('', 'next', 1)"));
    ASSERT_EQ("nil", eval("libs.device.toast(42)"));
    const auto calls = client.calls();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ("test", calls[0].request.remoteId);
    EXPECT_EQ(request.connectionId, calls[0].request.connectionId);
    EXPECT_EQ("ann", calls[0].request.userName);
    EXPECT_EQ("next", calls[0].action.getName());
    EXPECT_EQ("@toast", calls[1].action.getName());
    EXPECT_EQ(request.connectionId, calls[1].request.connectionId);
}

TEST_F(ServerScripts, ToastThroughTheAgentReachesOnlyTheCallingPhone)
{
    CapturingAgentServer phones;
    server->setClientOverride(nullptr);
    server->setServerOverride(&phones);
    registerRemote(nullptr);
    ASSERT_EQ("nil", eval("libs.device.toast(42)"));
    const auto sent = phones.sent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(request.connectionId, sent[0].first);
    const Packet& packet = sent[0].second;
    EXPECT_EQ(7, packet.getAction());
    EXPECT_EQ(7, packet.getResponse());
    EXPECT_EQ("@utility", packet.getID());
    ASSERT_EQ(1u, packet.getLayout().getControls().size());
    const Control& control = packet.getLayout().getControls()[0];
    EXPECT_EQ(8, control.getType());
    EXPECT_EQ("@toast", control.getOnAction().getName());
    ASSERT_EQ(1u, control.getOnAction().getExtras().getValues().size());
    const Extra& extra = control.getOnAction().getExtras().getValues()[0];
    EXPECT_EQ("42", extra.getValue());
    EXPECT_FALSE(extra.hasKey());
    EXPECT_EQ("@toast", packet.getRun().getName());

    // The server's own instance (null connection) reaches no phone, and no error is raised.
    server->setServerOverride(nullptr);
    instance->focus(AgentRequest());
    EXPECT_EQ("nil", eval("libs.device.toast('x')"));
}

TEST_F(ServerScripts, ConnectGivesTheConfiguredAccountAsATable)
{
    engine.config().setJson(R"({"connect": {"mail": {"user": "ann", "port": 993, "tags": ["a", "b"], "tls": true,
                                                     "expires": 1700000000000}}})");
    registerRemote(nullptr);
    EXPECT_EQ("ann 993 b true", eval("(function() local a = libs.server.connect('mail') "
                                     "return a.user .. ' ' .. a.port .. ' ' .. a.tags[2] .. ' ' .. tostring(a.tls) end)()"));
    EXPECT_EQ("true", eval("libs.server.connect('mail').expires == 1700000000000"));
    EXPECT_EQ("nil", eval("libs.server.connect('none')"));
}

TEST_F(ServerScripts, InputWhileStoppedIsANullPointerAndNoInput)
{
    registerRemote(nullptr);
    EXPECT_EQ("error: Null pointer", eval("libs.mouse.moveto(1, 2)"));
    EXPECT_THROW(server->inputBuilder(), Poco::NullPointerException);
}

} // namespace
