#include "Remotes/Loader.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>
#include <Poco/StringTokenizer.h>

#include "App/Engine.h"
#include "Remotes/LoaderOutput.h"

Loader::Loader(Server& server) : _logger(Poco::Logger::get("Loader")), _server(server)
{
}

Loader::~Loader() = default;

void Loader::loadAll(LoaderOutput& output)
{
    EngineConfig2& config = Engine::instance->config();
    for (const std::string& entry : config.stringList("loader.paths"))
        loadPaths(entry, output);
    loadPaths(config.getString("loader.custom"), output);
}

void Loader::loadPaths(const std::string& paths, LoaderOutput& output)
{
    Poco::StringTokenizer tokens(paths, ";,|", Poco::StringTokenizer::TOK_IGNORE_EMPTY | Poco::StringTokenizer::TOK_TRIM);
    for (const std::string& token : tokens)
    {
        try
        {
            loadPath(Poco::Path(Poco::Path::expand(token)), output);
        }
        catch (const Poco::PathSyntaxException& e)
        {
            _logger.warning(e.displayText());
        }
    }
}

void Loader::loadPath(const Poco::Path& path, LoaderOutput&)
{
    try
    {
        Poco::File file(path);
        if (!file.exists())
            _logger.warning(Poco::format("path does not exist (%s)", path.toString()));
        else if (!file.isDirectory() && !file.isFile())
            _logger.warning(Poco::format("skipping unknown path type (%s)", path.toString()));
    }
    catch (const Poco::FileException& e)
    {
        _logger.warning(Poco::format("could not load path (%s): %s", path.toString(), e.displayText()));
    }
}

void Loader::reloadRemote(const std::string& id, LoaderOutput& output)
{
    _logger.error(Poco::format("could not find remote: %s", id));
    output.failed(id, "could not find remote: " + id, "", false);
}
