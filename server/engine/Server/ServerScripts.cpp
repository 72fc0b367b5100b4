#include "Server/Server.h"

#include <Poco/Exception.h>

#include "Input/InputBuilderFactoryImpl.h"
#include "Libs/ScriptLayoutParser.h"
#include "Remotes/LuaLayoutParser.h"
#include "Remotes/Remotes.h"

namespace {

// The catalogue's Lua layout parser as the server module sees it.
class ServerLayoutParser : public ScriptLayoutParser
{
public:
    ServerLayoutParser(const Poco::Path& folder, lua_State* state) : _parser(folder, state) {}

    void parseControl(Control& control) override { _parser.parseControl(control); }
    void setControlProperty(Control& control, const std::string& name, const std::string& value) override
    {
        _parser.setControlProperty(control, name, value, std::string());
    }

private:
    LuaLayoutParser _parser;
};

// The remote's settings file: the one the loader read, else the name its metadata
// gives (or "settings.prop") in the remote's folder. A remote loaded without the file
// thus saves where its next load will find it, never relative to the working folder.
std::string settingsPath(const Remote& remote)
{
    const Poco::Path given(remote.meta.settings.empty() ? std::string("settings.prop") : remote.meta.settings);
    if (given.isAbsolute() || remote.metaPath.empty())
        return given.toString();
    Poco::Path folder(remote.metaPath);
    folder.makeParent();
    return folder.resolve(given).toString();
}

} // namespace

Poco::SharedPtr<InputBuilder> Server::inputBuilder()
{
    Poco::SharedPtr<InputBuilderFactoryImpl> factory = inputFactory();
    if (factory.isNull())
        throw Poco::NullPointerException();
    return factory->getInputBuilder();
}

// The store locks itself, so neither call holds the registry's lock while the file is
// read or written (every sync request waits on that lock).
std::string Server::remoteSetting(const std::string& remoteId, const std::string& key,
                                  const std::string& defaultValue)
{
    const ConstRemotePtr remote = _remotes->find(remoteId);
    if (!remote)
        return defaultValue;
    return remote->settings.reloadAndGet(settingsPath(*remote), key, defaultValue);
}

void Server::setRemoteSetting(const std::string& remoteId, const std::string& key, const std::string& value)
{
    const ConstRemotePtr remote = _remotes->find(remoteId);
    if (!remote)
        throw Poco::NotFoundException("remote", remoteId);
    remote->settings.setAndSave(key, value, settingsPath(*remote));
}

std::unique_ptr<ScriptLayoutParser> Server::newLayoutParser(const Poco::Path& folder, lua_State* state)
{
    return std::make_unique<ServerLayoutParser>(folder, state);
}
