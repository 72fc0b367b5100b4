#include <chrono>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>
#include <Poco/Path.h>

#include "Fakes/CapturingChannel.h"
#include "Fakes/ResidentMemory.h"
#include "LoaderFixture.h"
#include "Libs/ScriptGuard.h"
#include "Libs/SlabHeap.h"
#include "Remotes/CoreFactory.h"
#include "Remotes/LuaFactory.h"
#include "Remotes/RemoteId.h"
#include "Util/PageMapping.h"

TEST(RemoteId, Validation)
{
    const struct
    {
        std::string id;
        std::string message;
    } cases[] = {
        {"", "Invalid argument: id cannot be empty"},
        {"my remote", "Exception: id may not contain spaces"},
        {"a\tb", "Exception: id may not contain spaces"},
        {"a/b", "Exception: id may only contain alpha-numeric characters and: - . _"},
        {"a:b", "Exception: id may only contain alpha-numeric characters and: - . _"},
        {"caf\xC3\xA9", "Exception: id may only contain alpha-numeric characters and: - . _"},
        {"a\xC3", "Exception: id may only contain alpha-numeric characters and: - . _"},
        {"a b/c", "Exception: id may not contain spaces"},
        {"Jane-Doe.My_TV2", ""},
    };
    for (const auto& c : cases)
    {
        std::string message = "x";
        EXPECT_EQ(validateRemoteId(c.id, message), c.message.empty()) << c.id;
        EXPECT_EQ(message, c.message) << c.id;
    }
}

TEST_F(LoaderFixture, MetadataRules)
{
    const struct
    {
        std::string prop;
        std::string error;  // empty: loads
        std::string id;
    } cases[] = {
        {"meta.name=Only", "missing remote author or id: ", ""},
        {"meta.author=Only", "missing remote name or id: ", ""},
        {"meta.author=Jane Doe\nmeta.name=My TV (Living)", "", "JaneDoe.MyTVLiving"},
        {"meta.author=Jos\xC3\xA9\nmeta.name=TV", "", "Jos.TV"},
        {"meta.author=Bad\xC3\nmeta.name=TV",
         "invalid remote id (Exception: id may only contain alpha-numeric characters and: - . _): ", ""},
        {"meta.id=my remote\nmeta.name=x", "invalid remote id (Exception: id may not contain spaces): ", ""},
        {"meta.id=Quastor.Basic Input\nmeta.name=x", "", "Quastor.Basic Input"},
        {"meta.id=a\nmeta.enabled=maybe", "Syntax error", ""},
    };
    int n = 0;
    for (const auto& c : cases)
    {
        const std::string path = remote("m" + std::to_string(n++), {{"meta.prop", c.prop}});
        LoaderOutput output = load(path);
        if (c.error.empty())
        {
            EXPECT_EQ(output.numNew, 1) << c.prop << firstError(output);
            EXPECT_TRUE(remotes.contains(c.id)) << c.prop;
        }
        else
        {
            ASSERT_EQ(output.numFailed, 1) << c.prop;
            EXPECT_EQ(firstError(output).rfind(c.error, 0), 0u) << firstError(output);
            EXPECT_EQ(output.errors[0].name, path);
        }
    }
}

TEST_F(LoaderFixture, MetadataValuesAndPlatform)
{
    RemoteMeta values;
    const std::string path = remote("p", {{"meta.prop", meta("p") + "meta.instance=Single\nmeta.start=AUTOMATIC\n"
                                                                    "meta.platform=Linux,Windows\nmeta.hidden=yes\n"}});
    ASSERT_TRUE(loader.readMeta(path, values));
    EXPECT_EQ(values.instanceMode, 0);
    EXPECT_EQ(values.startMode, 0);
    EXPECT_EQ(values.platform, "linux,windows");
    EXPECT_TRUE(values.hidden);

    RemoteMeta shared;
    ASSERT_TRUE(loader.readMeta(remote("s", {{"meta.prop", meta("s") + "meta.instance=shared\n"}}), shared));
    EXPECT_EQ(shared.instanceMode, 1);
    EXPECT_EQ(shared.startMode, 1);

    LogCapture capture("Loader");
    LoaderOutput output = load(remote("w", {{"meta.prop", meta("w") + "meta.platform=Windows\n"}}));
    EXPECT_EQ(output.numSkipped, 1);
    EXPECT_FALSE(remotes.contains("w"));
    const auto texts = capture.channel().texts(Poco::Message::PRIO_INFORMATION);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "skipping remote for platform: windows"), texts.end());
}

TEST_F(LoaderFixture, ARemoteWithOnlyMetadata)
{
    LoaderOutput output = load(remote("bare", {{"meta.prop", meta("bare") + "meta.description=\n"}}));
    EXPECT_EQ(output.numNew, 1);
    ConstRemotePtr r = remotes.find("bare");
    ASSERT_TRUE(r);
    EXPECT_TRUE(dynamic_cast<const CoreFactory*>(r->factory.get()));
    EXPECT_FALSE(r->info.hasActions());
    EXPECT_TRUE(r->info.getDetected());
    EXPECT_FALSE(r->info.hasDescription());
    EXPECT_FALSE(r->info.hasFriendlyName());
    EXPECT_EQ(r->layout.getError(), "Layout not available...");
    EXPECT_EQ(r->meta.settings, Poco::Path(root.file("bare") + "/settings.prop").toString());
}

TEST_F(LoaderFixture, FilesVariantsSettingsLayoutAndIcon)
{
    const std::string path = remote("full", {{"meta.prop", meta("full")},
                                             {"remote.lua", "actions.plain = function() end"},
                                             {"remote_linux.lua", "actions.linux = function() end"},
                                             {"settings.prop", "volume=5\n"},
                                             {"layout.xml", "<layout><button onclick='go'/></layout>"},
                                             {"icon.png", "ICON"}});
    LoaderOutput output = load(path);
    ASSERT_EQ(output.numNew, 1) << firstError(output);
    ConstRemotePtr r = remotes.find("full");
    EXPECT_EQ(r->meta.remote, root.file("full") + "/remote_linux.lua");
    auto* factory = dynamic_cast<const LuaFactory*>(r->factory.get());
    ASSERT_TRUE(factory);
    EXPECT_EQ(factory->script().getFileName(), "remote_linux.lua");
    EXPECT_EQ(r->settings.getInt("volume", 0), 5);
    EXPECT_EQ(r->layout.getID(), "full");
    // The script's actions, then those the layout declares.
    ASSERT_EQ(r->info.getActions().size(), 2u);
    EXPECT_EQ(r->info.getActions()[0].getName(), "linux");
    EXPECT_EQ(r->info.getActions()[1].getName(), "go");
    EXPECT_EQ(r->layout.getActions().size(), 2u);
    EXPECT_EQ(r->layout.getActions()[1].getName(), "go");
    EXPECT_EQ(std::string(r->info.getIcon().begin(), r->info.getIcon().end()), "ICON");

    // Loading again reports updated and replaces the record.
    LoaderOutput again = load(path);
    EXPECT_EQ(again.numUpdated, 1);
    EXPECT_NE(remotes.find("full").get(), r.get());
}

TEST_F(LoaderFixture, FailuresLeaveTheRegistryAsItWas)
{
    const std::string path = remote("f", {{"meta.prop", meta("f")}});
    ASSERT_EQ(load(path).numNew, 1);
    const Remote* before = remotes.find("f").get();

    const struct
    {
        std::string file;
        std::string content;
        std::string error;
    } cases[] = {
        {"meta.prop", meta("f") + "meta.layout=missing.xml\n", "could not find file: " + root.file("f") + "/missing.xml"},
        {"layout.xml", "<layout><button></layout>", "could not load layout: "},
        {"layout.xml", "<!DOCTYPE layout [<!ENTITY a 'x'>]><layout/>", "could not load layout: "},
        {"remote.lua", "this is not lua", "could not load lua file: "},
        {"remote.lua", "error('top')", "could not load lua file: "},
        {"remote.lua", "function events.detect() error('no') end", "could not detect remote: "},
        {"remote.lua", "function events.preload() error('no') end", "could not preload remote: "},
        {"remote.lua", "while true do end", "could not preload remote: "},
        {"remote.lua", "while true do pcall(function() while true do end end) end", "could not preload remote: "},
        {"remote.lua", "jit.on() while true do end", "could not preload remote: "},
        // Finalisers run where the budget's hook does not: the pre-load's thread is given up on.
        {"remote.lua", "local p = newproxy(true) getmetatable(p).__gc = function() while true do end end "
                       "p = nil collectgarbage()",
         "could not preload remote: the script ran longer than 3300 ms"},
        {"remote.lua", "kept = newproxy(true) getmetatable(kept).__gc = function() while true do end end",
         "could not preload remote: the script ran longer than 3300 ms"},
        {"remote.lua", "pcall(debug.sethook) while true do end", "could not preload remote: "},
        {"remote.lua", std::string("\x1bLJ\x02\x0a", 5) + "garbage", "could not load lua file: cannot load binary chunk "},
        {"remote.lua", "local d = string.dump(function(a) return a .. 1 end)\n"
                       "d = d:sub(1, 20) .. string.char((d:byte(21) + 97) % 256) .. d:sub(22)\n"
                       "pcall(load(d), 'a') error(select(2, load(d)), 0)",
         "could not load lua file: cannot load binary chunk: only source text is accepted"},
        {"remote.lua", "local function f(s) return (string.gsub(s, '.', f)) end f('a')",
         "could not load lua file: C stack overflow"},
        {"remote.lua", "local t = {} t[1] = t function events.preload() return {default = t} end",
         "could not preload remote: "},
    };
    for (const auto& c : cases)
    {
        TempFolder::write(root.file("f") + "/" + c.file, c.content);
        LoaderOutput output = load(path);
        ASSERT_EQ(output.numFailed, 1) << c.content;
        EXPECT_EQ(firstError(output).rfind(c.error, 0), 0u) << firstError(output);
        EXPECT_EQ(output.errors[0].name, "f");
        EXPECT_EQ(remotes.find("f").get(), before) << c.content;
        Poco::File(root.file("f") + "/" + c.file).remove();
        if (c.file == "meta.prop")
            TempFolder::write(path, meta("f"));
    }
}

// Every outcome of a load, in the order reported.
class RecordingOutput : public LoaderOutput
{
public:
    void item(const std::string& name, int kind) override { items.emplace_back(name, kind); }
    std::vector<std::pair<std::string, int>> items;
};

// Each pre-load has its own bound, in CPU time: twelve that wait three times their
// budget at load ("z": a sleep at the top level; "d": `events.detect` runs a program
// that takes that long) all load beside sound ones ("s"), while pre-loads that compute
// for ever in a finaliser ("h", where the budget's hook does not reach) each fail once
// their thread has spent the budget and the grace; the outcomes come in the load's order.
TEST_F(LoaderFixture, EveryPreloadThatEndsLoadsAndOnlyComputingPastItsBoundIsEnded)
{
    const int budgetMs = 1000;
    const int limitMs = budgetMs + static_cast<int>(ScriptLimits::kGraceMs);
    const std::string stop = root.file("stop");
    // Spins until the test ends, so no thread is left spinning behind it.
    const std::string spinner = "local p = newproxy(true) getmetatable(p).__gc = function()\n"
                                "  while not io.open('" + stop + "') do end end\n"
                                "p = nil collectgarbage()";
    const std::vector<std::string> names = {"s1", "z1", "d1", "h1", "z2", "d2", "z3", "d3", "s2", "z4",
                                            "d4", "h2", "z5", "d5", "z6", "d6", "s3"};
    // The stuck threads reach their host until they end: it lives as long as the
    // process, as the server's does.
    static FakeScriptHost* const lasting = new FakeScriptHost(*new QueueingCallbackSink(*new TestEventLoop));
    Loader loader(remotes, *lasting);
    loader.setPreloadBudget(Poco::Timespan(0, budgetMs * 1000));
    std::string paths;
    for (const std::string& name : names)
    {
        const std::string wait = std::to_string(3 * budgetMs);
        const std::string script = name[0] == 'z'   ? "os.sleep(" + wait + ") function actions.go() end"
                                   : name[0] == 'd' ? "function events.detect() os.execute('sleep " +
                                                          std::to_string(3 * budgetMs / 1000) + "') return true end"
                                   : name[0] == 'h' ? spinner
                                                    : "function actions.go() end";
        remote(name, {{"meta.prop", meta(name)}, {"remote.lua", script}});
        paths += root.file(name) + ";";
    }
    RecordingOutput output;
    loader.loadPaths(paths, output);
    TempFolder::write(stop, "");

    ASSERT_EQ(names.size(), output.items.size());
    std::size_t failed = 0;
    for (std::size_t i = 0; i < names.size(); ++i)
    {
        const std::string& id = names[i];
        EXPECT_EQ(id, output.items[i].first);
        if (id[0] != 'h')
        {
            EXPECT_EQ(LoaderOutput::KindLoaded, output.items[i].second) << id;
            ConstRemotePtr remote = remotes.find(id);
            ASSERT_TRUE(remote) << id;
            EXPECT_TRUE(remote->info.getDetected()) << id;
            continue;
        }
        EXPECT_EQ(LoaderOutput::KindFailed, output.items[i].second) << id;
        EXPECT_FALSE(remotes.find(id)) << id;
        ASSERT_LT(failed, output.errors.size());
        const LoaderError& error = output.errors[failed++];
        EXPECT_EQ(id, error.name);
        EXPECT_EQ("could not preload remote: the script ran longer than " + std::to_string(limitMs) +
                      " ms and is left to itself",
                  error.message);
    }
    EXPECT_EQ(failed, output.errors.size());
}

// A pre-load that goes through many block sizes, small and large, 1 MiB of each in use
// at a time, under a 16 MiB cap, loaded again and again: it loads each time, its slabs
// are unmapped when it ends but those the pool's threads keep, and the process's
// resident peak stays about the cap while what stays resident does not pile up.
TEST_F(LoaderFixture, APreloadsHeapCostsAboutItsCapAndIsGivenBackWhenItEnds)
{
    const std::size_t kMiB = std::size_t(1) << 20;
    const std::size_t cap = 16 * kMiB;
    engine.config().set("advanced.script-memory", static_cast<int>(cap / kMiB));
    loader.setPreloadBudget(Poco::Timespan(120, 0));
    const std::string meta = remote("sweep", {{"meta.prop", LoaderFixture::meta("sweep")},
                                              {"remote.lua",
                                               "local sizes = {}\n"
                                               "for size = 8, 480, 8 do sizes[#sizes + 1] = size end\n"
                                               "for size = 520, 4000, 520 do sizes[#sizes + 1] = size end\n"
                                               "for _, size in ipairs(sizes) do\n"
                                               "  local t = {}\n"
                                               "  for i = 1, math.floor(1048576 / (size + 40)) do\n"
                                               "    t[i] = string.rep('x', size - 8) .. string.format('%08d', i)\n"
                                               "  end\n"
                                               "  t = nil collectgarbage()\n"
                                               "end\n"
                                               "function actions.go() end\n"}});
    const std::size_t kept = Loader::kPreloadThreads * SlabHeap::kKeptSlabs * SlabHeap::kSlabBytes;
    const std::size_t mappedBefore = PageMapping::mappedBytes();
    const std::size_t residentBefore = resetResidentPeak();
    std::size_t residentAfterFirst = 0;
    for (int round = 0; round < 4; ++round)
    {
        LoaderOutput output = load(meta);
        ASSERT_TRUE(output.errors.empty()) << round << ": " << firstError(output);
        EXPECT_LE(PageMapping::mappedBytes(), mappedBefore + kept) << round;
        if (round == 0)
            residentAfterFirst = statusBytes("VmRSS");
    }
    if (kSanitized)
        GTEST_SKIP() << "the resident size of a sanitized build is not the program's";
    EXPECT_LT(statusBytes("VmHWM"), residentBefore + cap + kept + 8 * kMiB);
    EXPECT_LT(statusBytes("VmRSS"), residentAfterFirst + 4 * kMiB);
}

TEST_F(LoaderFixture, SyntaxErrorNamesFileAndLine)
{
    LoaderOutput output = load(remote("s", {{"meta.prop", meta("s")}, {"remote.lua", "\n\nlocal x = = 1"}}));
    EXPECT_NE(firstError(output).find("remote.lua:3:"), std::string::npos) << firstError(output);
}

TEST_F(LoaderFixture, DisabledRemotesAndExpectedFailures)
{
    const std::string off = remote("off", {{"meta.prop", meta("off") + "meta.enabled=false\n"}, {"remote.lua", "x"}});
    EXPECT_EQ(load(off).numNew, 1);
    EXPECT_EQ(load(off).numNew, 1);
    ConstRemotePtr r = remotes.find("off");
    EXPECT_FALSE(r->meta.enabled);
    EXPECT_TRUE(r->factory.isNull());
    EXPECT_FALSE(r->layout.hasError());

    Json::Value disabled(Json::arrayValue);
    disabled.append("listed");
    engine.config().set("loader.disabled", disabled);
    EXPECT_EQ(load(remote("listed", {{"meta.prop", meta("listed")}})).numNew, 1);
    EXPECT_FALSE(remotes.find("listed")->meta.enabled);
    EXPECT_FALSE(remotes.find("listed")->factory.isNull());

    LoaderOutput expected = load(remote("t", {{"meta.prop", meta("t")}, {"test", "FAILURE expected\n"},
                                             {"remote.lua", "error('x')"}}));
    EXPECT_EQ(expected.numNew, 1);
    EXPECT_TRUE(expected.errors.empty());
    LoaderOutput unexpected = load(remote("u", {{"meta.prop", meta("u")}, {"test", "failure"}}));
    EXPECT_EQ(unexpected.numFailed, 1);
    EXPECT_EQ(firstError(unexpected), "expected success");
}

TEST_F(LoaderFixture, OversizedIconIsLeftOut)
{
    LoaderOutput output = load(remote("i", {{"meta.prop", meta("i")},
                                            {"icon.png", std::string(Loader::kMaxIconBytes + 1, 'x')}}));
    EXPECT_EQ(output.numNew, 1);
    EXPECT_FALSE(remotes.find("i")->info.hasIcon());
    load(remote("e", {{"meta.prop", meta("e")}, {"icon.png", ""}}));
    EXPECT_FALSE(remotes.find("e")->info.hasIcon());
}

TEST_F(LoaderFixture, PreloadDetectionActionsAndLayoutTable)
{
    const struct
    {
        std::string script;
        bool detected;
    } detects[] = {{"", true},
                   {"function events.detect() return false end", false},
                   {"function events.detect() return nil end", false},
                   {"function events.detect() end", false},
                   {"function events.detect() return 0 end", true},
                   {"events = 5", true},
                   {"actions = 'x'", true}};
    int n = 0;
    for (const auto& d : detects)
    {
        const std::string id = "d" + std::to_string(n++);
        LoaderOutput output = load(remote(id, {{"meta.prop", meta(id)}, {"remote.lua", d.script}}));
        ASSERT_EQ(output.numNew, 1) << d.script << firstError(output);
        EXPECT_EQ(remotes.find(id)->info.getDetected(), d.detected) << d.script;
        EXPECT_TRUE(remotes.find(id)->info.hasActions());
    }

    load(remote("a", {{"meta.prop", meta("a")},
                      {"remote.lua", "actions.b = 1 actions.a = 1 actions.B = 1 actions[1] = 1 actions.ab = 1"}}));
    std::vector<std::string> names;
    for (const Action& action : remotes.find("a")->info.getActions())
        names.push_back(action.getName());
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "ab", "b"}));

    load(remote("l", {{"meta.prop", meta("l")},
                      {"remote.lua", "function events.preload() return { orientation = 'portrait', Default = 1,"
                                     " default = { type = 'grid', { type = 'button', text = 'Play',"
                                     " onclick = '@menu', Children = 5 } } } end"},
                      {"layout.xml", "<layout color='red'/>"}}));
    const Layout& layout = remotes.find("l")->layout;
    // The layout file is read after the preload table, into the same layout.
    EXPECT_EQ(layout.getOrientation(), 1);
    EXPECT_EQ(layout.getColor(), "red");
    EXPECT_EQ(layout.getDefault().getType(), 20);
    EXPECT_FALSE(layout.getDefault().hasChildren());
}

TEST_F(LoaderFixture, AFolderIsLoadedUnderItsOwnNameEvenWithListSeparators)
{
    // A path list would split this name and expand "$HOME"; one folder is taken as it is.
    const std::string name = "mine, old|new; $HOME ~x";
    remote(name + "/r", {{"meta.prop", meta("odd.name")}});
    LoaderOutput output;
    loader.loadFolder(Poco::Path(root.file(name)), output);
    EXPECT_EQ(output.numNew, 1);
    EXPECT_TRUE(remotes.find("odd.name"));
}

TEST_F(LoaderFixture, VersionControlAndWorkFoldersAreNeverSearched)
{
    remote("shown", {{"meta.prop", meta("shown")}});
    for (const char* hidden : {".git/a", ".SVN/b", ".zrserver-package-media-Ab12Cd/c", ".zrserver-retired-x-Ab12Cd/d"})
        remote(std::string("shown/") + hidden, {{"meta.prop", meta(std::string("hidden") + hidden[1])}});
    LoaderOutput output;
    loader.loadFolder(Poco::Path(root.path()), output);
    EXPECT_EQ(1, output.numNew);
    EXPECT_TRUE(remotes.find("shown"));
}

TEST_F(LoaderFixture, LoadingRemovesTemporaryFilesOfSavesCutShort)
{
    remote("r", {{"meta.prop", meta("r")}, {"settings.prop", "a: 1\n"}, {".settings.prop.saving-Ab12Cd", "a:"},
                 {".meta.prop.saving-Cd34Ef", "x"}, {".notes.saving-Ab12Cd", "mine"}});
    for (const char* name : {".settings.prop.saving-Ab12Cd", ".meta.prop.saving-Cd34Ef", ".notes.saving-Ab12Cd"})
    {
        const timeval past[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
        ::utimes(root.file(std::string("r/") + name).c_str(), past);
    }
    LoaderOutput output;
    loader.loadFolder(Poco::Path(root.path()), output);
    EXPECT_EQ(1, output.numNew);
    EXPECT_FALSE(Poco::File(root.file("r/.settings.prop.saving-Ab12Cd")).exists());
    EXPECT_FALSE(Poco::File(root.file("r/.meta.prop.saving-Cd34Ef")).exists());
    EXPECT_TRUE(Poco::File(root.file("r/.notes.saving-Ab12Cd")).exists());
}

TEST_F(LoaderFixture, ASearchThatCannotStartLogsTheFileErrorsText)
{
    // A folder that cannot be examined, whoever runs the test: a dangling link.
    const std::string link = root.file("gone");
    ASSERT_EQ(0, ::symlink(root.file("nowhere").c_str(), link.c_str()));
    LogCapture capture("Loader");
    LoaderOutput output;
    loader.loadDirectory(Poco::Path(link), output);
    EXPECT_EQ(output.errors.size(), 0u);
    const auto texts = capture.channel().texts(Poco::Message::PRIO_WARNING);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "could not search directory (" + link + "): File not found: " + link);
}
