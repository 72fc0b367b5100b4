// The status document of the Server.
#include "Server/Server.h"

#include <cstdio>

#include <Poco/DateTimeFormatter.h>
#include <Poco/Environment.h>
#include <Poco/Net/IPAddress.h>
#include <json/json.h>

#include "App/Engine.h"
#include "Input/InputBuilderFactoryImpl.h"
#include "Server/Agent.h"
#include "Server/Manager.h"

namespace {

std::string macText(const std::vector<unsigned char>& bytes)
{
    std::string text;
    char digits[3];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0)
            text += ':';
        std::snprintf(digits, sizeof(digits), "%02x", static_cast<unsigned>(bytes[i]));
        text += digits;
    }
    return text;
}

}  // namespace

std::vector<Server::AdapterAddress> Server::listAdapterAddresses()
{
    std::vector<AdapterAddress> addresses;
    for (const auto& adapter : Poco::Net::NetworkInterface::list(true, true)) {
        const auto& list = adapter.addressList();
        if (list.empty())
            continue;
        addresses.push_back({adapter.displayName(),
                             list.front().get<Poco::Net::NetworkInterface::IP_ADDRESS>().toString(),
                             macText(adapter.macAddress())});
    }
    return addresses;
}

std::string Server::formatElapsed(const Poco::Timespan& elapsed)
{
    return Poco::DateTimeFormatter::format(elapsed, "%dd %H:%M:%S");
}

void Server::status(Json::Value& root)
{
    Poco::Mutex::ScopedLock lock(_statusMutex);
    Poco::Timestamp startTime;
    std::vector<AdapterAddress> adapters;
    Poco::SharedPtr<InputBuilderFactoryImpl> factory;
    {
        Poco::FastMutex::ScopedLock stateLock(_stateMutex);
        startTime = _startTime;
        adapters = _adapters;
        factory = _inputFactory;
    }
    const bool running = _running;

    root["version"] = versionString();
    root["version-code"] = versionCode();
    root["product"] = platformName();
    root["os"] = "linux";
    root["os-name"] = Poco::Environment::osDisplayName();
    root["platform"] = Poco::Environment::osName() + " " + Poco::Environment::osVersion() + " " +
                       Poco::Environment::osArchitecture();
    root["machine"] = Poco::Environment::nodeName();
    root["command"] = _engine.getPaths().app.toString();
    root["running"] = running;
    root["started"] = formatElapsed(Poco::Timespan(startTime.elapsed()));

    _manager->status(root);
    // The input factory exists only while the server runs; a stopped server is reported
    // as such instead of failing the whole document.
    if (factory) {
        factory->status(root);
    } else {
        Json::Value input(Json::objectValue);
        input["available"] = false;
        input["mode"] = "None (server stopped)";
        root["input"] = input;
    }
    _agent->status(root);
    Json::Value addresses(Json::arrayValue);
    for (const AdapterAddress& adapter : adapters) {
        Json::Value entry(Json::objectValue);
        entry["name"] = adapter.name;
        entry["network"] = adapter.network;
        entry["physical"] = adapter.physical;
        addresses.append(entry);
    }
    root["addresses"] = addresses;
}
