#include <memory>
#include <string>

#include <Poco/File.h>

#include <gtest/gtest.h>

#include "App/Engine.h"
#include "App/TempFolder.h"
#include "Fakes/Eventually.h"
#include "Fakes/RecordingAgentClient.h"
#include "Remotes/Scanner.h"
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

}  // namespace
