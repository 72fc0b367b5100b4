#pragma once

#include <map>
#include <string>

#include <Poco/File.h>

#include "Fakes/Eventually.h"
#include "HTTPTestSupport.h"

// The HTTP fixture with what the system API writes to: a configuration file (with a
// passphrase for its secrets) and an installation folder for packages.
class SystemFixture : public HTTPFixture
{
protected:
    SystemFixture()
    {
        EngineConfig2& config = engine.config();
        config.setPassphrase("system-test-passphrase");
        config.setPath(Poco::Path(configFile()));
        config.set("loader.paths", Json::Value(Json::arrayValue));
        config.set("loader.custom", custom());
        Poco::File(custom()).createDirectories();
    }

    std::string configFile() const { return folder.file("zrserver.config"); }
    std::string custom() const { return folder.file("custom"); }

    HttpReply get(const std::string& target, const std::map<std::string, std::string>& headers = {})
    {
        return httpGet(port, target, headers);
    }

    HttpReply post(const std::string& target, const std::string& body = std::string(),
                   const std::string& contentType = "application/json")
    {
        return httpCall(port, target, {{"Content-Type", contentType}}, body);
    }
};
