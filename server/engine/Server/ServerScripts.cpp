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
    return remote->settings.reloadAndGet(settingsFilePath(*remote), key, defaultValue);
}

void Server::setRemoteSetting(const std::string& remoteId, const std::string& key, const std::string& value)
{
    const ConstRemotePtr remote = _remotes->find(remoteId);
    if (!remote)
        throw Poco::NotFoundException("remote", remoteId);
    remote->settings.setAndSave(key, value, settingsFilePath(*remote));
}

std::unique_ptr<ScriptLayoutParser> Server::newLayoutParser(const Poco::Path& folder, lua_State* state)
{
    return std::make_unique<ServerLayoutParser>(folder, state);
}
