#pragma once

#include <chrono>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>

#include "App/Engine.h"
#include "App/TempFolder.h"
#include "Fakes/FreePort.h"
#include "Fakes/HttpCall.h"
#include "Interface/HTTP/HTTPInterface.h"
#include "Model/JSONObjectReader.h"
#include "Model/JSONObjectWriter.h"
#include "Model/Records.h"
#include "Server/ConnectionFixture.h"
#include "Server/ExtensionHub.h"
#include "Server/Manager.h"
#include "Server/Server.h"

// A real Server whose Manager carries a real HTTPInterface on a free loopback port
// (every other interface off), the extension hub enabled, and a temporary manager
// folder. Tests speak real HTTP to it.
class HTTPFixture : public ::testing::Test
{
protected:
    HTTPFixture()
    {
        EngineConfig2& config = engine.config();
        config.load();  // the defaults
        disableInterfaces(config);
        config.set("interfaces.http.enable", true);
        config.set("interfaces.http.port", freeTcpPort());
        config.set("manager.path", folder.path());
        server = std::make_unique<Server>(engine);
        auto http = std::make_unique<HTTPInterface>(*server, server->manager());
        iface = http.get();
        server->manager().setInterface(InterfaceSlot::Http, std::move(http));
        iface->login().setFailureDelay(std::chrono::milliseconds(0));
        server->extensionHub().enable();
    }

    ~HTTPFixture() override
    {
        iface->stop();
        server->extensionHub().disable();
    }

    void SetUp() override
    {
        ASSERT_TRUE(iface->start()) << iface->getError();
        port = iface->boundPort();
    }

    Manager& manager() { return server->manager(); }

    // A web-client connection's id, opened through the API.
    std::string connect()
    {
        const HttpReply reply = httpCall(port, "/client/connect");
        EXPECT_EQ(200, reply.status);
        return parse(reply.body)["id"].asString();
    }

    HttpReply request(const std::string& id, const Packet& packet)
    {
        return httpCall(port, "/client/request", {{"ZR-Connection-ID", id}}, toJson(packet));
    }

    static std::string toJson(const Packet& packet)
    {
        JSONObjectWriter writer;
        Packet::writeRoot(packet, writer);
        return writer.toString();
    }

    static Packet fromJson(const std::string& text)
    {
        std::istringstream in(text);
        JSONObjectReader reader(in);
        return Packet::readRoot(reader);
    }

    static Json::Value parse(const std::string& text)
    {
        Json::Value value;
        std::istringstream in(text);
        in >> value;
        return value;
    }

    static Packet hello()
    {
        Packet packet;
        packet.setAction(0).setVersion(10).setSource("browser").setPassword("client-nonce");
        return packet;
    }

    TempFolder folder;
    Engine engine;
    std::unique_ptr<Server> server;
    HTTPInterface* iface = nullptr;
    int port = 0;
};
