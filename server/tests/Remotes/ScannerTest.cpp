#include "Remotes/Scanner.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <Poco/File.h>
#include <Poco/Message.h>

#include <gtest/gtest.h>

#include "App/Engine.h"
#include "App/TempFolder.h"
#include "Fakes/CapturingChannel.h"
#include "Fakes/Eventually.h"
#include "Fakes/FakeScannerHost.h"
#include "Fakes/FakeScriptHost.h"
#include "Remotes/Loader.h"
#include "Remotes/LoaderOutput.h"
#include "Remotes/Remotes.h"

namespace {

// A remote folder under a temporary root, as the loader lists it (ending in "/").
struct RemoteFolder
{
    explicit RemoteFolder(const TempFolder& root, const std::string& name) : path(root.file(name) + "/")
    {
        Poco::File(path).createDirectories();
        TempFolder::write(path + "meta.prop", "meta.id=" + name + "\n");
    }
    std::string file(const std::string& name) const { return path + name; }

    std::string path;
};

// A scanner over fake host whose reloads pause and resume the watchers as the loader's
// path-list entry does, so every reload rebuilds the watcher.
class ScannerTest : public ::testing::Test
{
protected:
    ScannerTest() : log("Scanner"), scanner(host)
    {
        host.setReloadHook([this](const std::string&, LoaderOutput&) {
            scanner.stopWatchers();
            scanner.startWatchers();
        });
    }

    // Changes a second watched folder and waits for its reload: every change made
    // before it has been handled by then (one watcher, one queue, in order).
    void drain()
    {
        const int before = host.reloadsOf(marker.path);
        TempFolder::write(marker.file("remote.lua"), std::to_string(before));
        ASSERT_TRUE(eventually([&] { return host.reloadsOf(marker.path) > before; }));
    }

    LogCapture log;
    TempFolder root;
    RemoteFolder remote{root, "remote"};
    RemoteFolder marker{root, "marker"};
    FakeScannerHost host;
    Scanner scanner;
};

TEST(ScannerRules, RelevantFilesAreScriptsLayoutsAndMetadata)
{
    struct Case
    {
        const char* name;
        bool relevant;
    };
    const Case cases[] = {
        {"remote.lua", true},    {"layout.xml", true},      {"meta.prop", true},    {"helper.lua", true},
        {"x.old.lua", true},     {"remote_linux.lua", true}, {"x.LUA", false},       {"LAYOUT.XML", false},
        {"META.PROP", false},    {"settings.prop", false},  {"icon.png", false},    {".lua", false},
        {"lua", false},          {"remote.lua~", false},    {"meta.prop.swp", false}, {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.relevant, Scanner::isRelevant(c.name)) << c.name;
}

TEST_F(ScannerTest, AddPathKeepsOneEntryPerTextWhetherOrNotRunning)
{
    scanner.addPath(remote.path);
    scanner.addPath(remote.path);
    scanner.addPath("");
    scanner.start();
    scanner.addPath(root.path() + "/./remote/");
    const std::vector<std::string> expected = {remote.path, root.path() + "/./remote/"};
    EXPECT_EQ(expected, scanner.getPaths());
}

TEST_F(ScannerTest, NestedBracketsRebuildOnlyAtTheOutermostStart)
{
    scanner.addPath(remote.path);
    scanner.stopWatchers();  // not running: nothing, and nothing counted
    scanner.start();
    scanner.start();
    EXPECT_EQ(1, scanner.watcherCount());

    scanner.stopWatchers();
    EXPECT_EQ(0, scanner.watcherCount());
    scanner.stopWatchers();
    scanner.startWatchers();
    EXPECT_EQ(0, scanner.watcherCount());
    scanner.startWatchers();
    EXPECT_EQ(1, scanner.watcherCount());

    // A resume whose pause found the scanner stopped rebuilds and leaves nothing open.
    scanner.startWatchers();
    scanner.stopWatchers();
    EXPECT_EQ(0, scanner.watcherCount());
    scanner.startWatchers();
    EXPECT_EQ(1, scanner.watcherCount());

    const std::vector<std::string> texts = log.channel().texts(Poco::Message::PRIO_TRACE);
    EXPECT_NE(texts.end(), std::find(texts.begin(), texts.end(), "stopping watchers (1)"));
    EXPECT_NE(texts.end(), std::find(texts.begin(), texts.end(), "started watchers (1)"));
}

TEST_F(ScannerTest, WatchesOnlyFoldersThatExistAsFolders)
{
    TempFolder::write(root.file("plain"), "x");
    scanner.addPath(root.file("missing") + "/");
    scanner.addPath(root.file("plain") + "/");
    scanner.start();
    EXPECT_EQ(0, scanner.watcherCount());
    const std::vector<std::string> texts = log.channel().texts(Poco::Message::PRIO_TRACE);
    EXPECT_NE(texts.end(), std::find(texts.begin(), texts.end(), "started watchers (0)"));

    scanner.addPath(remote.path);
    scanner.stopWatchers();
    scanner.startWatchers();
    EXPECT_EQ(1, scanner.watcherCount());
}

TEST_F(ScannerTest, RelevantChangeStopsEveryInstanceThenReloadsTheFolder)
{
    scanner.addPath(remote.path);
    scanner.addPath(marker.path);
    scanner.start();

    TempFolder::write(remote.file("settings.prop"), "a=1\n");
    TempFolder::write(remote.file("icon.png"), "png");
    TempFolder::write(remote.file("x.LUA"), "--");
    drain();
    EXPECT_EQ(0, host.reloadsOf(remote.path));

    TempFolder::write(remote.file("remote.lua"), "-- changed");
    ASSERT_TRUE(eventually([&] { return host.reloadsOf(remote.path) == 1; }));
    drain();
    EXPECT_EQ(1, host.reloadsOf(remote.path));
    EXPECT_EQ(host.reloads().size(), static_cast<std::size_t>(host.stopAllCount()));
    EXPECT_EQ(1, scanner.watcherCount());
}

TEST_F(ScannerTest, OneSaveReloadsTheFolderOnce)
{
    scanner.addPath(remote.path);
    scanner.addPath(marker.path);
    scanner.start();

    // Three ways editors save: writes in place, a new file renamed over the old one, and
    // the old file moved aside before the new one is written.
    const std::vector<std::function<void()>> saves = {
        [&] {
            std::ofstream out(remote.file("remote.lua"), std::ios::trunc);
            for (int i = 0; i < 5; ++i)
                out << "-- line " << i << "\n" << std::flush;
        },
        [&] {
            TempFolder::write(remote.file("layout.xml.tmp"), "<layout/>");
            std::rename(remote.file("layout.xml.tmp").c_str(), remote.file("layout.xml").c_str());
        },
        [&] {
            std::rename(remote.file("remote.lua").c_str(), remote.file("remote.lua~").c_str());
            TempFolder::write(remote.file("remote.lua"), "-- new");
            Poco::File(remote.file("remote.lua~")).remove();
        },
    };
    for (std::size_t i = 0; i < saves.size(); ++i) {
        const int before = host.reloadsOf(remote.path);
        saves[i]();
        ASSERT_TRUE(eventually([&] { return host.reloadsOf(remote.path) > before; }));
        drain();
        const int reloads = host.reloadsOf(remote.path) - before;
        RecordProperty("reloads_per_save_" + std::to_string(i), reloads);
        std::printf("save %zu: %d reload(s), %d repeated event(s) dropped so far\n", i, reloads,
                    scanner.coalescedCount());
        EXPECT_EQ(1, reloads) << "save " << i;
    }
    EXPECT_GT(scanner.coalescedCount(), 0);
}

TEST_F(ScannerTest, WorkerLogsAFailingReloadAndGoesOn)
{
    int calls = 0;
    host.client.setHook([&calls](const RecordingAgentClient::Call&) {
        if (++calls == 1)
            throw Poco::IllegalStateException("agent gone");
    });
    scanner.addPath(remote.path);
    scanner.start();

    TempFolder::write(remote.file("remote.lua"), "-- one");
    ASSERT_TRUE(eventually([&] {
        const auto errors = log.channel().texts(Poco::Message::PRIO_ERROR);
        return !errors.empty() && errors.front() == "Illegal state: agent gone";
    }));
    EXPECT_EQ(0, host.reloadsOf(remote.path));

    TempFolder::write(remote.file("remote.lua"), "-- two");
    EXPECT_TRUE(eventually([&] { return host.reloadsOf(remote.path) == 1; }));
}

TEST_F(ScannerTest, StopFinishesQueuedReloadsAndStartResumes)
{
    scanner.addPath(remote.path);
    scanner.start();
    TempFolder::write(remote.file("remote.lua"), "-- one");
    ASSERT_TRUE(eventually([&] { return host.reloadsOf(remote.path) == 1; }));
    scanner.stop();
    scanner.stop();
    EXPECT_FALSE(scanner.isRunning());
    EXPECT_EQ(1, scanner.watcherCount());  // the watcher stays and keeps queuing

    scanner.start();
    TempFolder::write(remote.file("layout.xml"), "<layout/>");
    EXPECT_TRUE(eventually([&] { return host.reloadsOf(remote.path) == 2; }));
}

TEST_F(ScannerTest, ConcurrentLoadsKeepTheBracketsBalanced)
{
    scanner.addPath(remote.path);
    scanner.start();
    std::vector<std::thread> loaders;
    for (int t = 0; t < 4; ++t) {
        loaders.emplace_back([this, t] {
            for (int i = 0; i < 20; ++i) {
                scanner.stopWatchers();
                scanner.addPath(remote.path + "n" + std::to_string(t) + "/");
                scanner.startWatchers();
            }
        });
    }
    for (std::thread& loader : loaders)
        loader.join();
    EXPECT_EQ(1, scanner.watcherCount());
    EXPECT_EQ(5u, scanner.getPaths().size());

    TempFolder::write(remote.file("remote.lua"), "-- after");
    EXPECT_TRUE(eventually([&] { return host.reloadsOf(remote.path) == 1; }));
}

// The scanner wired as the Server wires it: a real loader tells it every loaded folder
// and pauses it around each load, and the host's reloads run that loader.
class ScannerWithLoaderTest : public ::testing::Test
{
protected:
    ScannerWithLoaderTest() : scriptHost(sink), loader(remotes, scriptHost), scanner(host)
    {
        loader.setPreloadBudget(Poco::Timespan(0, 300 * 1000));
        loader.setScanner(&scanner);
        host.setReloadHook([this](const std::string& folder, LoaderOutput& output) {
            loader.loadPaths(folder, output);
        });
        TempFolder::write(remote.file("remote.lua"), "-- one\n");
        TempFolder::write(marker.file("remote.lua"), "-- one\n");
    }
    ~ScannerWithLoaderTest() override { scanner.stop(); }

    // Rewrites the marker's script and waits for its record to be replaced: every
    // change made before it has been handled by then.
    void drain()
    {
        const ConstRemotePtr before = remotes.find("marker");
        TempFolder::write(marker.file("remote.lua"), "-- " + std::to_string(host.reloads().size()) + "\n");
        ASSERT_TRUE(eventually([&] { return remotes.find("marker").get() != before.get(); }));
    }

    Engine engine;
    LogCapture log{"Scanner"};
    TempFolder root;
    RemoteFolder remote{root, "remote"};
    RemoteFolder marker{root, "marker"};
    Remotes remotes;
    TestEventLoop loop;
    QueueingCallbackSink sink{loop};
    FakeScriptHost scriptHost;
    FakeScannerHost host;
    Loader loader;
    Scanner scanner;
};

TEST_F(ScannerWithLoaderTest, RewrittenScriptReplacesTheRecordOnceAndOtherFilesChangeNothing)
{
    LoaderOutput output;
    loader.loadPaths(root.path(), output);
    ASSERT_EQ(2, output.numNew);
    EXPECT_EQ(2u, scanner.getPaths().size());
    scanner.start();
    EXPECT_EQ(1, scanner.watcherCount());
    const ConstRemotePtr loaded = remotes.find("remote");
    ASSERT_TRUE(loaded);

    TempFolder::write(remote.file("remote.lua"), "-- two\n");
    ASSERT_TRUE(eventually([&] { return remotes.find("remote").get() != loaded.get(); },
                           std::chrono::seconds(2)));
    const ConstRemotePtr reloaded = remotes.find("remote");
    EXPECT_EQ(1, host.stopAllCount());
    // The reload's own bracket rebuilds the watcher just after it replaces the record.
    EXPECT_TRUE(eventually([&] { return scanner.watcherCount() == 1; })) << scanner.watcherCount();

    TempFolder::write(remote.file("settings.prop"), "a=1\n");
    TempFolder::write(remote.file("icon.png"), "png");
    TempFolder::write(remote.file("x.LUA"), "--");
    drain();
    EXPECT_EQ(reloaded.get(), remotes.find("remote").get());
    EXPECT_EQ(2, host.stopAllCount());  // the marker's reload only
    // The host records a reload once the loader returns, just after the record is replaced.
    EXPECT_TRUE(eventually([&] { return host.reloads().size() == 2u; }));
    EXPECT_EQ(host.reloads().size(), 2u);
}

}  // namespace
