#include "App/Interpreter.h"

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <Poco/AutoPtr.h>
#include <Poco/ConsoleChannel.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/NumberParser.h>
#include <Poco/SharedPtr.h>
#include <Poco/StringTokenizer.h>
#include <Poco/Thread.h>
#include <Poco/UUIDGenerator.h>
#include <json/json.h>

#include "App/Client.h"
#include "App/ConsoleInput.h"
#include "App/Engine.h"
#include "App/LogFanOut.h"
#include "App/UpdateChecker.h"
#include "Interface/Interface.h"
#include "Remotes/Loader.h"
#include "Remotes/LoaderOutput.h"
#include "Remotes/Remotes.h"
#include "Server/AgentNotifications.h"
#include "Server/ExtensionHub.h"
#include "Server/IAgentClient.h"
#include "Server/Manager.h"
#include "Server/Router.h"
#include "Server/Server.h"

namespace {

// The load tests always aim at the default client port of this machine.
const char* const kClientHost = "localhost";
const Poco::UInt16 kClientPort = 9512;

const char* const kHelp[] = {
    "monitor - monitor log output",
    "quit - terminate server",
    "exit - same as quit",
    "help - show help information",
    "start - start server interfaces",
    "stop - stop server interfaces",
    "restart - restart server interfaces",
    "load - finds and loads all remotes",
    "load <path> - load remotes from specified path",
    "reload <id> - reload specified remote",
    "remotes - list all remotes",
    "status - show server status information",
    "config set <key> <value> - write config property",
    "config get <key> - read config property",
    "config save - save current config",
    "config load - load config from file",
    "config dump - dump current config to screen",
    "agent load <id> - load specified remote",
    "agent unload <id> - unload specified remote",
    "agent action <id> <action> [...] - run specified action with optional extras",
    "agent actions <id> - list actions for specified remote",
};

// Stops every client of the list that was connected; used before the list goes away.
void stopClients(std::vector<Poco::SharedPtr<Client>>& clients)
{
    for (auto& client : clients)
        if (client)
            client->stop();
}

}  // namespace

Interpreter::Interpreter(Engine& engine, ConsoleInput& input)
    : _engine(engine), _input(input), _wakeDescriptor(engine.terminationRequest().descriptor())
{
    Poco::UUIDGenerator generator;
    _connectionId = generator.create();
}

void Interpreter::run()
{
    for (;;) {
        std::cout << "> " << std::flush;
        std::string line;
        if (!_input.readLine(line, _wakeDescriptor))
            return;
        Poco::StringTokenizer words(line, " ");
        if (words.count() == 0)
            continue;
        try {
            if (!executeCommand(words))
                return;
        } catch (const Poco::Exception& e) {
            std::cout << "command failed (" << e.displayText() << ")" << std::endl;
        } catch (const std::exception& e) {
            std::cout << "command failed (" << e.what() << ")" << std::endl;
        } catch (...) {
            std::cout << "command failed" << std::endl;
        }
    }
}

bool Interpreter::executeCommand(const Poco::StringTokenizer& words)
{
    const std::string& command = words[0];
    if (command == "quit" || command == "exit")
        return false;
    if (command == "help")
        help();
    else if (command == "stress")
        stress();
    else if (command == "http")
        http(words);
    else if (command == "extension")
        extension(words);
    else if (command == "monitor")
        monitor();
    else if (command == "start")
        _engine.getServer().start(0);
    else if (command == "stop")
        _engine.getServer().stop();
    else if (command == "restart") {
        _engine.getServer().stop();
        _engine.getServer().start(0);
    } else if (command == "load" || command == "reload")
        load(words);
    else if (command == "remotes")
        remotes();
    else if (command == "status")
        status();
    else if (command == "config")
        config(words);
    else if (command == "client")
        client(words);
    else if (command == "update")
        update();
    else if (command == "agent")
        agent(words);
    else
        throw Poco::Exception("unknown command: " + command);
    return true;
}

void Interpreter::help()
{
    for (const char* line : kHelp)
        std::cout << line << std::endl;
}

void Interpreter::stress()
{
    Server& server = _engine.getServer();
    for (;;) {
        std::cout << "stopping..." << std::endl;
        server.stop();
        Poco::Thread::sleep(100);
        std::cout << "starting..." << std::endl;
        server.start(0);
        Poco::Thread::sleep(100);
    }
}

void Interpreter::http(const Poco::StringTokenizer& words)
{
    const std::string& what = words[1];
    if (what != "start" && what != "stop")
        return;
    Interface* httpInterface = _engine.getServer().manager().getInterface(InterfaceSlot::Http);
    if (!httpInterface) {
        std::cout << "http interface not available in this build" << std::endl;
        return;
    }
    if (what == "stop")
        httpInterface->stop();
    else
        httpInterface->start();
}

void Interpreter::extension(const Poco::StringTokenizer& words)
{
    ExtensionRequest request;
    request.id = words[1];
    request.name = words[2];
    request.data = words[3];
    _engine.getServer().extensionHub().queueRequest(request);
}

void Interpreter::monitor()
{
    std::cout << "Press [enter] key to stop monitoring..." << std::endl;
    Poco::AutoPtr<Poco::Channel> channel(new Poco::ConsoleChannel(std::clog));
    LogFanOut& splitter = _engine.getSplitter();
    splitter.addChannel(channel);
    char key = 0;
    _input.readChar(key, _wakeDescriptor);
    splitter.removeChannel(channel);
}

void Interpreter::load(const Poco::StringTokenizer& words)
{
    Server& server = _engine.getServer();
    ConsoleLoaderOutput output;
    // As a hot reload does: what phones send meanwhile reaches the loaded remotes.
    server.holdRequests();
    struct Release
    {
        ~Release() { server.releaseRequests(); }
        Server& server;
    } release{server};
    server.getClient().stopAll();
    if (words.count() == 2 && words[0] == "load") {
        std::cout << "loading remotes..." << std::endl;
        server.loader().loadPaths(words[1], output);
    } else if (words.count() == 2 && words[0] == "reload") {
        std::cout << "reloading remotes..." << std::endl;
        server.loader().reloadRemote(words[1], output);
    } else {
        server.loader().loadAll(output);
    }
    output.summary();
}

void Interpreter::remotes()
{
    std::cout << "available remotes: " << std::endl;
    for (const std::string& id : _engine.getServer().remotes().getIds())
        std::cout << id << std::endl;
}

void Interpreter::status()
{
    Json::Value root;
    _engine.getServer().status(root);
    Json::StyledWriter writer;
    std::cout << writer.write(root) << std::endl;
}

void Interpreter::config(const Poco::StringTokenizer& words)
{
    if (words.count() == 1) {
        std::cout << "save\tload\tdump" << std::endl;
        return;
    }
    const std::string& what = words[1];
    if (what == "save")
        _engine.config().save();
    else if (what == "load")
    {
        try
        {
            _engine.config().load();
        }
        catch (const Poco::Exception& e)
        {
            // The console shows it; the log keeps it beside the lines of the running server.
            Poco::Logger::get("Config").error("configuration not loaded: " + e.displayText());
            throw;
        }
        _engine.config().logLoadWarnings();
    }
    else if (what == "dump")
        std::cout << _engine.config().dump() << std::endl;
}

void Interpreter::client(const Poco::StringTokenizer& words)
{
    const std::string& test = words[1];
    if (test == "parallel") {
        const int count = Poco::NumberParser::parse(words[2]);
        std::cout << "starting " << count << " clients..." << std::endl;
        std::vector<Poco::SharedPtr<Client>> clients(count);
        // A failing connect fails the command, but only after the clients already
        // reading have been stopped: a client must not be destroyed while its thread runs.
        try {
            for (auto& client : clients) {
                client = new Client;
                client->connect(kClientHost, kClientPort);
            }
        } catch (...) {
            stopClients(clients);
            throw;
        }
        std::cout << "clients started" << std::endl;
        Poco::Thread::sleep(1000);
        std::cout << "stopping clients..." << std::endl;
        stopClients(clients);
        std::cout << "clients stopped" << std::endl;
    } else if (test == "series") {
        const int count = Poco::NumberParser::parse(words[2]);
        std::cout << "connecting " << count << " times..." << std::endl;
        for (int i = 0; i < count; ++i) {
            std::cout << i << " " << std::flush;
            Client client;
            client.connect(kClientHost, kClientPort);
            client.stop();
        }
        std::cout << std::endl << "done" << std::endl;
    } else if (test == "long") {
        for (long pass = 0;; ++pass) {
            Client client;
            client.connect(kClientHost, kClientPort);
            Poco::Thread::sleep(500);
            client.stop();
            Poco::Thread::sleep(500);
            std::cout << pass << " " << std::flush;
        }
    }
}

void Interpreter::update()
{
    UpdateChecker& checker = _engine.updateChecker();
    checker.check(true);
    std::cout << checker.getResponse() << std::endl;
}

void Interpreter::agent(const Poco::StringTokenizer& words)
{
    if (words.count() == 1) {
        std::cout << "status\tload\tunload\taction\tstate\tactions" << std::endl;
        return;
    }
    Server& server = _engine.getServer();
    const std::string& what = words[1];
    const std::string remoteId = words.count() >= 3 ? words[2] : std::string();
    const AgentRequest request(_connectionId, remoteId);
    if (what == "status") {
        return;
    } else if (what == "load") {
        server.router().post(new AgentLoadNotification(request));
    } else if (what == "unload") {
        server.router().post(new AgentUnloadNotification(request));
    } else if (what == "action") {
        Action action;
        action.setTarget(remoteId);
        action.setName(words[3]);
        std::vector<Extra> values;
        for (std::size_t i = 4; i < words.count(); ++i) {
            Extra extra;
            extra.setKey(std::string());
            extra.setValue(words[i]);
            values.push_back(extra);
        }
        Extras extras;
        extras.setValues(values);
        action.setExtras(extras);
        server.router().post(new AgentActionNotification(request, action));
    } else if (what == "state") {
        server.router().post(new AgentStateNotification(request));
    } else if (what == "actions") {
        Remotes& registry = server.remotes();
        if (!registry.contains(remoteId)) {
            std::cout << "could not find remote: " << remoteId << std::endl;
            return;
        }
        ConstRemotePtr remote = registry.find(remoteId);
        for (const Action& action : remote->layout.getActions())
            std::cout << action.getName() << std::endl;
    } else {
        throw Poco::Exception("unknown agent command: " + what);
    }
}
