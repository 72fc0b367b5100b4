#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <Poco/Path.h>
#include <Poco/SharedPtr.h>
#include <Poco/UUIDGenerator.h>

#include "App/Engine.h"
#include "App/TempFolder.h"
#include "Fakes/CapturingAgentServer.h"
#include "Remotes/LuaFactory.h"
#include "Remotes/Remotes.h"
#include "Server/Agent.h"
#include "Server/ConnectionFixture.h"
#include "Server/Server.h"

// The server's own agent and event loop, with no interface open, running LuaInstances
// of the test's remotes (one script file each in a temporary folder); what the agent
// sends to phones is captured. The agent is stopped when the test ends.
class AgentScriptFixture : public ::testing::Test
{
protected:
    AgentScriptFixture()
    {
        disableInterfaces(engine.config());
        server = std::make_unique<Server>(engine);
        server->setServerOverride(&clients);
    }
    ~AgentScriptFixture() override
    {
        server->agent().stop();
        server->setServerOverride(nullptr);
    }

    // Registers the remote `id` whose script is `script`.
    void addRemote(const std::string& id, const std::string& script)
    {
        const std::string path = folder.file(id + ".lua");
        TempFolder::write(path, script);
        Poco::SharedPtr<Remote> remote(new Remote);
        remote->id = id;
        remote->factory = new LuaFactory(Poco::Path(path));
        server->remotes().add(remote);
    }

    // A request of a new phone for `remote`.
    static AgentRequest newConnection(const std::string& remote)
    {
        return AgentRequest(Poco::UUIDGenerator::defaultGenerator().create(), remote, "ann");
    }

    Engine engine;
    std::unique_ptr<Server> server;
    CapturingAgentServer clients;
    TempFolder folder;
};
