// Remote catalogue: loading 300 generated remotes through the Loader beside a bare
// loader written here (properties, a Lua state running the script, a SAX parse of the
// layout), the share of the pre-load's module set-up, and a sync of 200 remotes with
// 16 KB icons (time and bytes per request). Prints the ratios after the table.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <lua.hpp>
#include <Poco/AutoPtr.h>
#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/SAX/DefaultHandler.h>
#include <Poco/SAX/InputSource.h>
#include <Poco/SAX/SAXParser.h>
#include <Poco/TemporaryFile.h>
#include <Poco/Util/PropertyFileConfiguration.h>

#include "Fakes/FakeScriptHost.h"
#include "PairedBench.h"
#include "Libs/InstanceContext.h"
#include "Libs/LuaState.h"
#include "Libs/ScriptEnvironment.h"
#include "Libs/ScriptGuard.h"
#include "Model/BinaryObjectWriter.h"
#include "Model/Records.h"
#include "Remotes/Loader.h"
#include "Remotes/LoaderOutput.h"
#include "Remotes/Remotes.h"

namespace {

const int kRemotes = 300;
const int kSyncRemotes = 200;
const std::size_t kIconBytes = 16 * 1024;

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// 300 remote folders: meta.prop, a 50-line script, a 30-control layout.
class Fixture
{
public:
    Fixture() : _root(Poco::TemporaryFile::tempName())
    {
        std::string script;
        for (int i = 0; i < 24; ++i)
        {
            script += "-- @help Action " + std::to_string(i) + "\n";
            script += "actions.a" + std::to_string(i) + " = function(x) return x end\n";
        }
        script += "function events.detect() return true end\nlocal unused = 1\n";
        std::string layout = "<layout orientation='portrait'>\n<grid>\n";
        for (int i = 0; i < 28; ++i)
            layout += "  <button text='Button " + std::to_string(i) + "' icon='play' onclick='a" +
                      std::to_string(i % 24) + ",1' weight='2'/>\n";
        layout += "</grid>\n<label>done</label>\n</layout>\n";
        for (int i = 0; i < kRemotes; ++i)
        {
            const std::string dir = _root + "/r" + std::to_string(i);
            Poco::File(dir).createDirectories();
            writeFile(dir + "/meta.prop", "meta.id=Bench.R" + std::to_string(i) + "\nmeta.name=Remote " +
                                              std::to_string(i) + "\nmeta.author=Bench\nmeta.description=d\n");
            writeFile(dir + "/remote.lua", script);
            writeFile(dir + "/layout.xml", layout);
            _folders.push_back(dir);
        }
    }
    ~Fixture()
    {
        try
        {
            Poco::File(_root).remove(true);
        }
        catch (...)
        {
        }
    }

    const std::string& root() const { return _root; }
    const std::vector<std::string>& folders() const { return _folders; }

private:
    std::string _root;
    std::vector<std::string> _folders;
};

Fixture& fixture()
{
    static Fixture instance;
    return instance;
}

struct Host
{
    Host() : sink(loop), host(sink) {}
    TestEventLoop loop;
    QueueingCallbackSink sink;
    FakeScriptHost host;
};

Host& host()
{
    static Host instance;
    return instance;
}

void BM_Loader(benchmark::State& state)
{
    for (auto _ : state)
    {
        Remotes remotes;
        Loader loader(remotes, host().host);
        LoaderOutput output;
        loader.loadPath(Poco::Path(fixture().root() + "/"), output);
        if (output.numNew != kRemotes)
            state.SkipWithError("not every remote loaded");
    }
    state.SetItemsProcessed(state.iterations() * kRemotes);
}
BENCHMARK(BM_Loader)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// What a loader must do at the least: the properties, a Lua state with the standard
// libraries running the script, and a SAX parse of the layout.
void BM_BareLoader(benchmark::State& state)
{
    Poco::XML::DefaultHandler handler;
    for (auto _ : state)
    {
        for (const std::string& dir : fixture().folders())
        {
            Poco::AutoPtr<Poco::Util::PropertyFileConfiguration> meta(
                new Poco::Util::PropertyFileConfiguration(dir + "/meta.prop"));
            benchmark::DoNotOptimize(meta->getString("meta.id"));
            lua_State* L = luaL_newstate();
            luaL_openlibs(L);
            luaL_dostring(L, "actions = {} events = {}");
            luaL_dofile(L, (dir + "/remote.lua").c_str());
            lua_close(L);
            std::ifstream in(dir + "/layout.xml");
            Poco::XML::InputSource source(in);
            Poco::XML::SAXParser parser;
            parser.setContentHandler(&handler);
            parser.parse(&source);
        }
    }
    state.SetItemsProcessed(state.iterations() * kRemotes);
}
BENCHMARK(BM_BareLoader)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The pre-load's module set-up alone, once per remote.
void BM_PreloadSetup(benchmark::State& state)
{
    const Poco::Path script(fixture().folders()[0] + "/remote.lua");
    for (auto _ : state)
    {
        for (int i = 0; i < kRemotes; ++i)
        {
            InstanceContextPtr context(new InstanceContext(host().host, "Bench.R0", Poco::UUID::null(),
                                                           AgentRequest(), script));
            // The pre-load's own kind of state: a guard's, on its slab heap.
            ScriptGuard guard(ScriptLimits{});
            LuaState lua(guard.newState(ScriptGuard::Heap::Malloc));
            luaL_openlibs(lua.get());
            setupGlobals(lua.get(), &context, script.parent());
            openLibraries(lua.get());
            addPackagePath(lua.get(), script.parent());
        }
    }
    state.SetItemsProcessed(state.iterations() * kRemotes);
}
BENCHMARK(BM_PreloadSetup)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A registry of 200 remotes with 16 KB icons.
Remotes& syncRegistry()
{
    static Remotes remotes;
    static bool filled = false;
    if (!filled)
    {
        for (int i = 0; i < kSyncRemotes; ++i)
        {
            Poco::SharedPtr<Remote> remote(new Remote);
            remote->id = "Sync.R" + std::to_string(i);
            remote->info.setID(remote->id).setName("Remote " + std::to_string(i)).setAuthor("Bench");
            remote->info.setIcon(ByteVector(kIconBytes, static_cast<char>(i)));
            remote->layout.setDefault(Control().setType(20));
            remotes.add(remote);
        }
        filled = true;
    }
    return remotes;
}

std::size_t g_encodedBytes = 0;

// The work of one remote-list sync: the list (copies of every description, icons
// included) and its encoding into the reply.
void BM_SyncRemoteList(benchmark::State& state)
{
    Remotes& remotes = syncRegistry();
    for (auto _ : state)
    {
        Packet reply;
        reply.setAction(2).setResponse(2).setRemotes(remotes.getRemoteList());
        std::ostringstream out;
        {
            BinaryObjectWriter writer(out);
            writer.writeTag(1);
            reply.write(writer);
            writer.writeTag(0);
        }
        g_encodedBytes = out.str().size();
        benchmark::DoNotOptimize(g_encodedBytes);
    }
    state.counters["encoded_bytes"] = static_cast<double>(g_encodedBytes);
    state.counters["icon_bytes_copied"] = static_cast<double>(kSyncRemotes * kIconBytes);
}
BENCHMARK(BM_SyncRemoteList)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    PairedBench bench;
    if (!bench.initialize(&argc, argv)) return 1;
    const std::string loaderName = "BM_Loader/min_time:2.000";
    const std::string bareName = "BM_BareLoader/min_time:2.000";
    bench.add(loaderName, bareName);
    bench.run();
    const PairedBench::Result load = bench.result(loaderName, bareName);
    const double setup = bench.median("BM_PreloadSetup/min_time:2.000");
    if (load.rounds > 0)
    {
        std::printf("loader: %.0f remotes/s; bare loader: %.0f remotes/s; rate ratio %.2f (goal >= 0.5; rounds "
                    "%.2f .. %.2f)\n",
                    kRemotes / load.subject, kRemotes / load.baseline, 1 / load.ratio, 1 / load.highest,
                    1 / load.lowest);
        if (setup > 0)
            std::printf("share of the pre-load's module set-up in the loader's time: %.0f%%\n",
                        100.0 * setup / load.subject);
    }
    const double sync = bench.median("BM_SyncRemoteList");
    if (sync > 0)
        std::printf("sync of %d remotes with %zu-byte icons: %.0f us, %zu bytes encoded, %zu icon bytes copied\n",
                    kSyncRemotes, kIconBytes, sync * 1e6, g_encodedBytes,
                    static_cast<std::size_t>(kSyncRemotes) * kIconBytes);
    return 0;
}
