#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <Poco/SharedPtr.h>
#include <Poco/Timespan.h>

#include "Util/BoundedWorker.h"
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
// and in the pre-loads' worker, which runs one script pre-load at a time.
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
    // The C stack of the pre-loads' thread, as the event loop's.
    static const std::size_t kPreloadStackSize = 8 * 1024 * 1024;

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
    // The pre-loads of one load (one call of an entry point above, on one thread) share
    // one grace past their budget: once a stuck one has used it up, the next ones are
    // given up on at their budget, so stuck scripts delay a load by a grace in all.
    bool preloadScript(const Poco::Path& script, Poco::SharedPtr<Remote> remote);
    // Documents the remote's actions from the comment blocks of the script: true when
    // both action lists were replaced; false leaves them as they were.
    bool parseActionDocs(const Poco::Path& script, Poco::SharedPtr<Remote> remote);

private:
    // One load on the calling thread, from its outermost entry point to its return;
    // nested entry points join it. Holds the deadline its pre-loads share.
    class LoadScope
    {
    public:
        LoadScope();
        ~LoadScope();
        LoadScope(const LoadScope&) = delete;
        LoadScope& operator=(const LoadScope&) = delete;

        // How long the next pre-load may run: `budget` plus what is left of the load's
        // grace (the whole grace for the first pre-load, when the deadline is set).
        static std::chrono::milliseconds nextLimit(std::chrono::milliseconds budget, std::chrono::milliseconds grace);
    };

    // The folders (device, inode) on the current search path.
    using SearchTrail = std::vector<std::pair<unsigned long long, unsigned long long>>;

    void loadPathIn(const Poco::Path& path, LoaderOutput& output, SearchTrail& trail);
    void searchDirectory(const Poco::Path& path, LoaderOutput& output, SearchTrail& trail);
    static bool expectsFailure(const Poco::Path& folder);
    void fillRemote(Remote& remote, const Poco::Path& folder);
    void stopWatchers();
    void startWatchers();
    // Runs `load` with the watchers stopped; they start again however it ends.
    void withWatchersStopped(const std::function<void()>& load);

    Poco::Logger& _logger;
    Remotes& _remotes;
    ScriptHost& _host;
    Scanner* _scanner = nullptr;
    Poco::Timespan _preloadBudget = Poco::Timespan(2, 0);
    // Runs the pre-loads, one at a time, on a thread that is given up on when a script
    // runs past its budget and grace where the budget's hook does not reach.
    BoundedWorker _preloads{"Preload", kPreloadStackSize};
};
