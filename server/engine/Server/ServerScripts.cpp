#include "Server/Server.h"

#include <Poco/Exception.h>

#include "Input/InputBuilderFactoryImpl.h"
#include "Libs/ScriptLayoutParser.h"

Poco::SharedPtr<InputBuilder> Server::inputBuilder()
{
    Poco::SharedPtr<InputBuilderFactoryImpl> factory = inputFactory();
    if (factory.isNull()) throw Poco::NullPointerException();
    return factory->getInputBuilder();
}

std::string Server::remoteSetting(const std::string&, const std::string&, const std::string& defaultValue)
{
    return defaultValue;
}

void Server::setRemoteSetting(const std::string&, const std::string&, const std::string&)
{
    throw Poco::NotImplementedException("settings");
}

std::unique_ptr<ScriptLayoutParser> Server::newLayoutParser(const Poco::Path&, lua_State*)
{
    throw Poco::NotImplementedException("layout parser");
}
