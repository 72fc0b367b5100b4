#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/SharedPtr.h>
#include <Poco/Clock.h>

#include "App/Engine.h"
#include "Fakes/FakeInterface.h"
#include "Fakes/RecordingAgentClient.h"
#include "Fakes/ScriptedClient.h"
#include "Interface/PeerLog.h"
#include "Remotes/Remotes.h"
#include "Server/Manager.h"
#include "Server/Router.h"
#include "Server/Server.h"

// Keeps every network interface off, so that tests open no port.
inline void disableInterfaces(EngineConfig2& config)
{
    for (const char* key : {"interfaces.tcp.enable", "interfaces.udp.enable", "interfaces.http.enable",
                            "interfaces.bt.enable", "interfaces.ad.enable"})
        config.set(key, false);
}

// Whether any of the lines (log texts, say) contains `text`.
inline bool contains(const std::vector<std::string>& lines, const std::string& text)
{
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

// A Server whose Manager carries its connections over a FakeInterface, with a
// recording agent behind a running router, a clock the test moves, and two
// remotes in the registry ("Demo.Alpha", "Demo.Beta").
class ConnectionFixture : public ::testing::Test
{
protected:
    ConnectionFixture()
    {
        PeerLog::shared().reset();  // the lines of earlier tests take none of this one's
        disableInterfaces(engine.config());
        server = std::make_unique<Server>(engine);
        server->setClientOverride(&agent);
        manager().setClock([this] { return Poco::Clock(_now.load()); });
        auto fake = std::make_unique<FakeInterface>(manager());
        iface = fake.get();
        manager().setInterface(InterfaceSlot::Tcp, std::move(fake));
        server->router().start();
        addRemote("Demo.Alpha", "Alpha");
        addRemote("Demo.Beta", "Beta");
    }

    ~ConnectionFixture() override
    {
        server->router().stop();
        server->setClientOverride(nullptr);
    }

    Manager& manager() { return server->manager(); }
    Remotes& remotes() { return server->remotes(); }
    EngineConfig2& config() { return engine.config(); }

    void advanceSeconds(int seconds) { _now += static_cast<Poco::Clock::ClockVal>(seconds) * 1000000; }

    Poco::SharedPtr<Remote> addRemote(const std::string& id, const std::string& name, bool enabled = true)
    {
        Poco::SharedPtr<Remote> remote(new Remote);
        remote->id = id;
        remote->meta.id = id;
        remote->meta.name = name;
        remote->meta.enabled = enabled;
        remote->info.setID(id).setName(name).setAuthor("Tests");
        Control button;
        button.setID("b1").setText(name);
        remote->layout.setID(id).setControls({button});
        remotes().add(remote);
        return remote;
    }

    // A client that has completed a valid handshake and, in mode "none", an
    // authentication.
    std::unique_ptr<ScriptedClient> authenticatedClient(const std::string& source = "phone")
    {
        auto client = std::make_unique<ScriptedClient>(*iface);
        client->handshake(source);
        bool replied = false;
        PacketHolder reply = client->authenticate(std::string(), &replied);
        EXPECT_TRUE(replied);
        EXPECT_EQ(1, reply.packet.getSecurity());
        return client;
    }

    Engine engine;
    RecordingAgentClient agent;  // outlives the server
    std::unique_ptr<Server> server;
    FakeInterface* iface = nullptr;

private:
    std::atomic<Poco::Clock::ClockVal> _now{Poco::Clock().raw()};
};
