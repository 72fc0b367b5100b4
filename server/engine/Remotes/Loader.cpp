#include "Remotes/Loader.h"

#include <sys/stat.h>

#include <algorithm>

#include <Poco/DirectoryIterator.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>
#include <Poco/StringTokenizer.h>

#include "App/Engine.h"
#include "Remotes/LoaderOutput.h"
#include "Remotes/Remotes.h"
#include "Remotes/Scanner.h"
#include "Util/StartingFolder.h"
#include "Util/StringUtils.h"

Loader::Loader(Remotes& remotes, ScriptHost& host)
    : _logger(Poco::Logger::get("Loader")), _remotes(remotes), _host(host)
{
}

Loader::~Loader() = default;

const char* const Loader::kWorkFolderPrefix = ".zrserver-";

void Loader::stopWatchers()
{
    if (_scanner)
        _scanner->stopWatchers();
}

void Loader::startWatchers()
{
    if (_scanner)
        _scanner->startWatchers();
}

void Loader::withWatchersStopped(const std::function<void(LoadScope&)>& load)
{
    LoadScope scope(*this);
    stopWatchers();
    try
    {
        load(scope);
        scope.finish();
    }
    catch (...)
    {
        startWatchers();
        throw;
    }
    startWatchers();
}

void Loader::loadAll(LoaderOutput& output)
{
    withWatchersStopped([&](LoadScope& scope) {
        std::vector<std::string> paths;
        std::string custom;
        if (Engine::instance)
        {
            EngineConfig2& config = Engine::instance->config();
            paths = config.stringList(Setting::LoaderPaths);
            custom = config.text(Setting::LoaderCustom);
        }
        for (const std::string& entry : paths)
            loadPathsIn(scope, entry, output);
        loadPathsIn(scope, custom, output);
    });
}

void Loader::loadPaths(const std::string& paths, LoaderOutput& output)
{
    withWatchersStopped([&](LoadScope& scope) { loadPathsIn(scope, paths, output); });
}

void Loader::loadPathsIn(LoadScope& scope, const std::string& paths, LoaderOutput& output)
{
    Poco::StringTokenizer tokens(paths, ";,|", Poco::StringTokenizer::TOK_IGNORE_EMPTY | Poco::StringTokenizer::TOK_TRIM);
    for (const std::string& token : tokens)
    {
        try
        {
            // Relative: the starting folder's, as a daemon has changed to "/" since.
            SearchTrail trail;
            loadPathIn(scope, Poco::Path(StartingFolder::resolve(Poco::Path::expand(token))), output, trail);
        }
        catch (const Poco::PathSyntaxException& e)
        {
            _logger.warning(e.displayText());
        }
    }
}

void Loader::loadFolder(const Poco::Path& folder, LoaderOutput& output)
{
    withWatchersStopped([&](LoadScope& scope) {
        SearchTrail trail;
        loadPathIn(scope, folder, output, trail);
    });
}

void Loader::loadPath(const Poco::Path& path, LoaderOutput& output)
{
    LoadScope scope(*this);
    SearchTrail trail;
    loadPathIn(scope, path, output, trail);
    scope.finish();
}

void Loader::loadDirectory(const Poco::Path& path, LoaderOutput& output)
{
    LoadScope scope(*this);
    SearchTrail trail;
    searchDirectory(scope, path, output, trail);
    scope.finish();
}

void Loader::loadPathIn(LoadScope& scope, const Poco::Path& path, LoaderOutput& output, SearchTrail& trail)
{
    const std::string text = path.toString();
    try
    {
        Poco::File file(path);
        if (!file.exists())
            _logger.warning(Poco::format("path does not exist (%s)", text));
        else if (file.isDirectory())
            searchDirectory(scope, path, output, trail);
        else if (file.isFile())
            startRemote(scope, path, output);
        else
            _logger.warning(Poco::format("skipping unknown path type (%s)", text));
    }
    catch (const Poco::FileException& e)
    {
        _logger.warning(Poco::format("could not load path (%s): %s", text, e.displayText()));
    }
}

void Loader::searchDirectory(LoadScope& scope, const Poco::Path& path, LoaderOutput& output, SearchTrail& trail)
{
    const std::string text = path.toString();
    // Symbolic links are followed, so a link to a parent folder would recurse until
    // the stack ran out: the folders on the current path are remembered by device
    // and inode, and the depth is capped. A folder reached by two routes that do not
    // loop is still searched on each.
    struct stat info;
    try
    {
        if (::stat(text.c_str(), &info) != 0)
            Poco::File::handleLastError(text);  // throws the exception for errno
    }
    catch (const Poco::Exception& e)
    {
        _logger.warning(Poco::format("could not search directory (%s): %s", text, e.displayText()));
        return;
    }
    const auto key = std::make_pair(static_cast<unsigned long long>(info.st_dev),
                                    static_cast<unsigned long long>(info.st_ino));
    if (std::find(trail.begin(), trail.end(), key) != trail.end())
    {
        _logger.warning(Poco::format("skipping folder that leads back to its own parent (%s)", text));
        return;
    }
    if (trail.size() >= kMaxSearchDepth)
    {
        _logger.warning(Poco::format("skipping folder deeper than %z levels (%s)", kMaxSearchDepth, text));
        return;
    }
    trail.push_back(key);
    try
    {
        Poco::DirectoryIterator end;
        for (Poco::DirectoryIterator it(path); it != end; ++it)
        {
            const std::string& name = it.name();
            if (it->isDirectory())
            {
                if (iequals(name, ".git") || iequals(name, ".svn") || name.rfind(kWorkFolderPrefix, 0) == 0)
                    continue;
                Poco::Path child(it.path());
                child.makeDirectory();
                loadPathIn(scope, child, output, trail);
            }
            else if (it->isFile() && iequals(name, "meta.prop"))
                loadPathIn(scope, it.path(), output, trail);
        }
    }
    catch (const Poco::FileException& e)
    {
        _logger.warning(Poco::format("could not search directory (%s): %s", text, e.displayText()));
    }
    trail.pop_back();
}

void Loader::reloadRemote(const std::string& id, LoaderOutput& output)
{
    ConstRemotePtr remote = _remotes.find(id);
    if (remote)
    {
        loadRemote(Poco::Path(remote->metaPath), output);
        return;
    }
    _logger.error(Poco::format("could not find remote: %s", id));
    output.failed(id, "could not find remote: " + id, "", false);
}
