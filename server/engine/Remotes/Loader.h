#pragma once

#include <string>

namespace Poco { class Logger; class Path; }

class LoaderOutput;
class Server;

// Finds remote folders on disk and loads them into the registry, reporting every
// remote to the caller's LoaderOutput. Holds no state between calls; its entry points
// may run on several threads at once. Reading the remote folders themselves is not
// built yet: the paths are resolved and checked, and no remote is registered.
class Loader
{
public:
    explicit Loader(Server& server);
    ~Loader();
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;

    // Every path list of loader.paths, then loader.custom.
    void loadAll(LoaderOutput& output);
    // A path list text: paths separated by ";", "," or "|", each trimmed and expanded
    // ("~/", environment variables); an invalid path is logged and skipped.
    void loadPaths(const std::string& paths, LoaderOutput& output);
    // A folder tree or one metadata file.
    void loadPath(const Poco::Path& path, LoaderOutput& output);
    // Loads a registered remote again; an unknown id is one failure
    // "could not find remote: <id>".
    void reloadRemote(const std::string& id, LoaderOutput& output);

private:
    Poco::Logger& _logger;
    Server& _server;
};
