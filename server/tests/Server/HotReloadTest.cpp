#include <memory>
#include <string>

#include <Poco/File.h>
#include <Poco/UUIDGenerator.h>

#include <gtest/gtest.h>

#include "App/Engine.h"
#include "App/TempFolder.h"
#include "Fakes/ActionWithValue.h"
#include "Fakes/CapturingChannel.h"
#include "Fakes/Eventually.h"
#include "Fakes/RecordingAgentClient.h"
#include "Remotes/LoaderOutput.h"
#include "Remotes/Loader.h"
#include "Remotes/Scanner.h"
#include "Server/AgentNotifications.h"
#include "Server/Router.h"
#include "Server/ConnectionFixture.h"
#include "Server/Server.h"

namespace {

// A server whose scanner reloads through the real loader and stops instances through
// a recording agent client.
class HotReloadTest : public ::testing::Test
{
protected:
    HotReloadTest()
    {
        disableInterfaces(engine.config());
        server = std::make_unique<Server>(engine);
        server->setClientOverride(&client);
        folder = root.file("remote") + "/";
        Poco::File(folder).createDirectories();
        TempFolder::write(folder + "meta.prop", "meta.id=hot\nmeta.name=Hot\nmeta.author=Tests\n");
    }
    ~HotReloadTest() override
    {
        server->stop();
        server->setClientOverride(nullptr);
    }

    int stopAllCount() const
    {
        int count = 0;
        for (const std::string& operation : client.operations())
            count += operation == "stopAll";
        return count;
    }

    Engine engine;
    RecordingAgentClient client;
    std::unique_ptr<Server> server;
    TempFolder root;
    std::string folder;
};

TEST_F(HotReloadTest, ChangedFolderStopsInstancesThroughTheClientInUseAndReloads)
{
    server->scanner().addPath(folder);
    server->start(0);
    ASSERT_EQ(1, server->scanner().watcherCount());

    TempFolder::write(folder + "remote.lua", "-- changed");
    ASSERT_TRUE(eventually([this] { return server->scanner().reloadCount() == 1; }));
    EXPECT_EQ(1, stopAllCount());
    // Watching goes on after the reload.
    EXPECT_EQ(1, server->scanner().watcherCount());
}

// An action a phone sends while a reload stops the old instance reaches the reloaded
// remote: here it is posted while the old instance's destroy event waits for the test.
TEST(HotReload, ActionDuringAReloadReachesTheReloadedRemote)
{
    LogCapture scriptLog("LibLog");
    Engine engine;
    disableInterfaces(engine.config());
    TempFolder root;
    const std::string folder = root.file("remote") + "/";
    const std::string flag = root.file("destroy-may-end");
    Poco::File(folder).createDirectories();
    TempFolder::write(folder + "meta.prop", "meta.id=hot\nmeta.name=Hot\nmeta.author=Tests\n");
    const std::string script = "actions.note = function(n) libs.log.info('%s ' .. n) end\n"
                               "events.destroy = function() libs.log.info('destroying %s')\n"
                               "  while not io.open('" + flag + "') do os.sleep(10) end end\n";
    auto version = [&script](const std::string& name) {
        std::string text = script;
        for (std::size_t at; (at = text.find("%s")) != std::string::npos;)
            text.replace(at, 2, name);
        return text;
    };
    TempFolder::write(folder + "remote.lua", version("v1"));
    auto server = std::make_unique<Server>(engine);
    ConsoleLoaderOutput output;
    server->loader().loadPaths(folder, output);
    server->scanner().addPath(folder);
    server->start(0);
    const AgentRequest phone(Poco::UUIDGenerator::defaultGenerator().create(), "hot");
    auto act = [&](const std::string& n) {
        server->router().post(new AgentActionNotification(phone, actionWithValue("hot", "note", n)));
    };
    auto logged = [&](const std::string& text) {
        return eventually([&] { return contains(scriptLog.channel().texts(), text); }, std::chrono::seconds(30));
    };
    act("before");
    ASSERT_TRUE(logged("v1 before"));

    TempFolder::write(folder + "remote.lua", version("v2"));
    ASSERT_TRUE(logged("destroying v1"));
    act("during");
    TempFolder::write(flag, "");
    EXPECT_TRUE(logged("v2 during"));
    EXPECT_FALSE(contains(scriptLog.channel().texts(), "v1 during"));
    server->stop();
}

}  // namespace
