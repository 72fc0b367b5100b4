#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <Poco/SharedPtr.h>
#include <Poco/Timespan.h>

#include "Util/BoundedPool.h"
#include "Util/ByteVector.h"

namespace Poco { class Logger; class Path; }

class LoaderOutput;
class Remotes;
class Scanner;
class ScriptHost;
struct Remote;
struct RemoteMeta;

// Finds remote folders on disk and loads each into the registry, reporting every
// remote to the caller's LoaderOutput. Holds no mutable state between calls: its
// entry points run on the main, console, server, HTTP and scanner threads and may
// overlap; they meet only in the registry and the scanner, which lock for themselves,
// and in the pre-loads' pool, which runs a few script pre-loads side by side. A load
// reports its remotes and registers them on its own thread, in the order it found them.
class Loader
{
public:
    // Folders deeper than this below a searched path are not searched (warning).
    static const std::size_t kMaxSearchDepth = 32;
    // Icons larger than this are left out of the remote list (warning).
    static const std::size_t kMaxIconBytes = 256 * 1024;
    // Layout files larger than this fail their remote.
    static const std::size_t kMaxLayoutBytes = 4 * 1024 * 1024;
    // Folders whose name begins with this hold the server's own unfinished work (a
    // package being unpacked, or the one it replaces): never searched.
    static const char* const kWorkFolderPrefix;
    // The C stack of the pre-loads' threads, as the event loop's.
    static const std::size_t kPreloadStackSize = 8 * 1024 * 1024;
    // Pre-loads that run side by side within their budget: enough that a few scripts
    // stuck where the budget's hook does not reach leave room for the next ones (one
    // stuck past its budget no longer counts), few enough that sound scripts which use
    // much of their budget do not crowd each other out of a small machine's cores.
    static const std::size_t kPreloadThreads = 4;
    // How long a load waits for a pre-load before it goes on to the next remote, whose
    // pre-load then runs beside it. Pre-loads that return at once (nearly all) run one
    // after another as the load finds them.
    static constexpr std::chrono::milliseconds kPreloadAlone{200};

    // `host` owns the library states of the script pre-load.
    Loader(Remotes& remotes, ScriptHost& host);
    ~Loader();
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;

    // The scanner told of every loaded folder and paused around loads; set once by
    // the owner before the first load (null: none).
    void setScanner(Scanner* scanner) { _scanner = scanner; }
    // How long a script's pre-load may run (2 s unless set; tests shorten it). Set
    // before loads start.
    void setPreloadBudget(const Poco::Timespan& budget) { _preloadBudget = budget; }

    // Every path list of loader.paths, then loader.custom.
    void loadAll(LoaderOutput& output);
    // A path list text: paths separated by ";", "," or "|", each trimmed and expanded
    // ("~/", environment variables); an invalid path is logged and skipped.
    void loadPaths(const std::string& paths, LoaderOutput& output);
    // One folder taken as it is (no splitting, no expansion: a folder name may hold
    // ",", ";", "|", "~" or "$"), loaded with the watchers paused as loadPaths does.
    // The scanner's reload of a changed folder and the package install use it.
    void loadFolder(const Poco::Path& folder, LoaderOutput& output);
    // A folder tree, or one file taken as metadata.
    void loadPath(const Poco::Path& path, LoaderOutput& output);
    // Searches a folder tree depth first for "meta.prop" files (".git" and ".svn"
    // skipped). A folder already on the current search path (a symbolic-link cycle)
    // and folders deeper than kMaxSearchDepth are skipped with a warning.
    void loadDirectory(const Poco::Path& path, LoaderOutput& output);
    // Loads a registered remote again from its metadata file; an unknown id is one
    // failure "could not find remote: <id>".
    void reloadRemote(const std::string& id, LoaderOutput& output);
    // Loads one remote from its "meta.prop" and registers it; any failure leaves the
    // registry as it was. The outcome goes to `output` and the log.
    void loadRemote(const Poco::Path& metaPath, LoaderOutput& output);

    // Reads "meta.prop" into `meta`: true to load, false to skip (another platform).
    // Throws std::runtime_error for the id rules; the configuration class's errors pass.
    bool readMeta(const std::string& path, RemoteMeta& meta);
    // author "." name with everything but ASCII letters, digits, "-", "." and "_"
    // dropped. Bytes that are not UTF-8 are kept, so the id check refuses them.
    static std::string deriveRemoteId(const RemoteMeta& meta);

    // The "_linux", "_lin" or plain variant of the named (or default) file in
    // `folder`, whichever exists first, into `found`. `field` becomes that full path
    // (or the plain one when none exists). None found: throws "could not find file: "
    // when the metadata named the file, else returns false.
    bool findRemoteFile(const Poco::Path& folder, std::string& field, const std::string& defaultName,
                        Poco::Path& found);
    // An absolute (after expansion) name as it is; otherwise the name, unexpanded, in `folder`.
    static Poco::Path joinPath(const Poco::Path& folder, const Poco::Path& name);
    // The path with "_" and `suffix` inserted before the extension of its file name.
    static Poco::Path variantFileName(const Poco::Path& path, const std::string& suffix);

    // False when the file does not exist; otherwise loads it into the remote's
    // settings (its errors pass) and records the path.
    bool loadSettingsFile(const Poco::Path& path, Poco::SharedPtr<Remote> remote);
    // False when the file cannot be opened; otherwise parses the XML layout into the
    // remote's layout and appends the actions it declares. Throws std::runtime_error
    // "could not load layout: ..." for every parse failure.
    bool loadLayoutFile(const Poco::Path& path, Poco::SharedPtr<Remote> remote);
    // False (and `bytes` emptied) when the file cannot be opened.
    static bool readFileBytes(const std::string& path, ByteVector& bytes);

    // Runs the script once in a state of its own (JIT off, a time budget): detection,
    // preload layout, the sorted action names, and the remote's LuaFactory. False when
    // no file exists; throws std::runtime_error "could not load lua file: ",
    // "could not detect remote: " or "could not preload remote: " with the Lua error.
    // Each pre-load has its own bound, in CPU time only: its Lua code may compute for the
    // budget (the script guard), its thread for the budget and the guard's grace (the
    // pre-loads' pool, which gives up on the thread past it). What it waits for counts
    // for neither, so a pre-load that waits ends whenever its wait does. The pre-loads of
    // one load (one call of an entry point above) run on the pool, side by side once one
    // runs long.
    bool preloadScript(const Poco::Path& script, Poco::SharedPtr<Remote> remote);
    // Documents the remote's actions from the comment blocks of the script: true when
    // both action lists were replaced; false leaves them as they were.
    bool parseActionDocs(const Poco::Path& script, Poco::SharedPtr<Remote> remote);

private:
    // A remote whose load waits for its pre-load.
    struct QueuedRest
    {
        BoundedPool::CallPtr preload;
        std::function<void()> rest;
    };

    // One load, from its entry point to its return, passed to every step of it: the
    // remotes whose load waits for their pre-load, in the order the load found them.
    // Used by the thread that loads.
    class LoadScope
    {
    public:
        explicit LoadScope(Loader& loader) : _loader(loader) {}
        // Drops what is still queued: only an exception out of the load leaves it so (the
        // pre-loads still running are the pool's to end).
        ~LoadScope() = default;
        LoadScope(const LoadScope&) = delete;
        LoadScope& operator=(const LoadScope&) = delete;

        // Queues the rest of a remote's load (its outcome reported, the remote
        // registered) behind every rest queued before it; it runs on this thread once
        // `preload` (null: none) has returned or been given up on, at the latest when the
        // load finishes.
        void defer(BoundedPool::CallPtr preload, std::function<void()> rest);
        // Runs every queued rest in order, waiting for their pre-loads. Called at the end
        // of the entry point.
        void finish();

    private:
        // Runs the queued rests from the front while their pre-loads have returned
        // (all of them, waiting, with `all`).
        void collect(bool all);

        Loader& _loader;
        std::deque<QueuedRest> _queue;
    };

    // The folders (device, inode) on the current search path.
    using SearchTrail = std::vector<std::pair<unsigned long long, unsigned long long>>;

    void loadPathsIn(LoadScope& scope, const std::string& paths, LoaderOutput& output);
    void loadPathIn(LoadScope& scope, const Poco::Path& path, LoaderOutput& output, SearchTrail& trail);
    void searchDirectory(LoadScope& scope, const Poco::Path& path, LoaderOutput& output, SearchTrail& trail);
    static bool expectsFailure(const Poco::Path& folder);
    void fillRemote(Remote& remote, const Poco::Path& folder);
    // The pre-load of an existing script: started on the pre-loads' pool (the call
    // returned), or run here when the budget is off (null returned).
    BoundedPool::CallPtr startPreload(const Poco::Path& script, Poco::SharedPtr<Remote> remote);
    // Waits for a pre-load that startPreload returned until its limit; throws as
    // preloadScript does. Nothing for null.
    void finishPreload(const BoundedPool::CallPtr& preload);
    // What loadRemote does once the remote's pre-load is started: waits for it, reads
    // the layout and the icon, reports and registers.
    struct RemoteLoad;
    void completeRemote(RemoteLoad& load, const BoundedPool::CallPtr& preload, LoaderOutput& output);
    // loadRemote up to its pre-load started; the rest queued in `scope`.
    void startRemote(LoadScope& scope, const Poco::Path& metaPath, LoaderOutput& output);
    // Logs and reports the failure of a remote once the remotes before it are reported.
    void deferFailure(LoadScope& scope, const std::string& name, const std::string& message,
                      const std::string& path, bool expectFailure, LoaderOutput& output);
    void stopWatchers();
    void startWatchers();
    // Runs `load` in a load of its own with the watchers stopped, and finishes it; they
    // start again however it ends.
    void withWatchersStopped(const std::function<void(LoadScope&)>& load);

    Poco::Logger& _logger;
    Remotes& _remotes;
    ScriptHost& _host;
    Scanner* _scanner = nullptr;
    Poco::Timespan _preloadBudget = Poco::Timespan(2, 0);
    // Runs the pre-loads on threads that are given up on when a script runs past its
    // limit where the budget's hook does not reach.
    BoundedPool _preloads{"Preload", kPreloadStackSize, kPreloadThreads};
};
