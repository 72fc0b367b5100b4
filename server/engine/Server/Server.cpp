#include "Server/Server.h"

#include <exception>

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include "Input/InputBuilderFactoryImpl.h"
#include "Remotes/Loader.h"
#include "Remotes/LuaFactory.h"
#include "Remotes/LoaderOutput.h"
#include "Remotes/Remotes.h"
#include "Remotes/Scanner.h"
#include "Server/Agent.h"
#include "Server/AgentClient.h"
#include "Server/AgentServer.h"
#include "Server/ConnectionFlow.h"
#include "Server/ExtensionHub.h"
#include "Server/LuaInstance.h"
#include "Server/Manager.h"
#include "Server/Router.h"
#include "Server/ServerWorker.h"

Server::Server(Engine& engine)
    : _logger(Poco::Logger::get("Server")),
      _engine(engine),
      _flow(std::make_shared<ConnectionFlow>()),
      _manager(std::make_unique<Manager>(*this)),
      _remotes(std::make_unique<Remotes>(*this)),
      _loader(std::make_unique<Loader>(*_remotes, *this)),
      _router(std::make_unique<Router>(*this)),
      _extensionHub(std::make_unique<ExtensionHub>()),
      _scanner(std::make_unique<Scanner>(*this)),
      _thread(std::make_unique<Poco::Thread>()),
      _queue(std::make_unique<Poco::NotificationQueue>()),
      _worker(std::make_unique<ServerWorker>(*_queue)),
      _agent(std::make_unique<Agent>(*this)),
      _agentClient(std::make_unique<AgentClient>(*this)),
      _agentServer(std::make_unique<AgentServer>(*this))
{
    _loader->setScanner(_scanner.get());
    // The catalogue sits below the Server: its LuaFactory makes instances through this.
    LuaFactory::setInstanceMaker([](Server& server, const Poco::UUID& instanceId, const std::string& remoteId,
                                    const Poco::Path& script) -> Poco::SharedPtr<Instance> {
        return Poco::SharedPtr<Instance>(new LuaInstance(server, instanceId, remoteId, script));
    });
    _thread->start(*_worker);
}

Server::~Server()
{
    _queue->enqueueNotification(new ServerStopNotification);
    _thread->join();
    // The owner stops the server first; one left running (or restarted by a request
    // queued before the end) would have its threads outlive the parts they use.
    try {
        stop();
    } catch (const Poco::Exception& e) {
        _logger.error(e.displayText());
    } catch (const std::exception& e) {
        _logger.error(e.what());
    }
}

void Server::start(int mode)
{
    Poco::Mutex::ScopedLock lock(_lifecycleMutex);
    if (_running)
        return;
    Poco::SharedPtr<InputBuilderFactoryImpl> factory(new InputBuilderFactoryImpl);
    {
        Poco::FastMutex::ScopedLock stateLock(_stateMutex);
        _inputFactory = factory;
        _startTime.update();
    }
    _running = true;
    std::vector<AdapterAddress> adapters = listAdapterAddresses();
    {
        Poco::FastMutex::ScopedLock stateLock(_stateMutex);
        _adapters.swap(adapters);
    }
    if (mode == 1)
        _agentServer->start();
    else if (mode == 2)
        _agentClient->start();
    // The agent runs before the router hands it anything: requests that waited in the
    // router's queue while the server was stopped must not reach a stopped agent, and
    // the automatic remotes get their instances before any client request.
    _agent->start();
    _router->start();
    _extensionHub->enable();
    if (!_agentClient->isRunning())
        _manager->start();
    _scanner->start();
}

void Server::stop()
{
    Poco::Mutex::ScopedLock lock(_lifecycleMutex);
    if (_running)
        stopServices();
}

void Server::stopServices()
{
    Poco::Mutex::ScopedLock lock(_lifecycleMutex);
    _running = false;
    // Every part is stopped even when one fails; the first failure is raised last.
    std::exception_ptr failure;
    auto step = [&failure](auto&& fn) {
        try {
            fn();
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    };
    step([this] { _manager->stop(); });
    step([this] { _extensionHub->disable(); });
    step([this] { _agentServer->stop(); });
    step([this] { _agentClient->stop(); });
    // The router and the scanner end before the agent: the router hands what is still
    // queued to the running agent, and neither may reach the agent once it has stopped
    // (a late request would leave instances, or a restarted event loop, behind).
    step([this] { _router->stop(); });
    step([this] { _scanner->stop(); });
    step([this] { _agent->stop(); });
    Poco::SharedPtr<InputBuilderFactoryImpl> factory;
    {
        Poco::FastMutex::ScopedLock stateLock(_stateMutex);
        factory.swap(_inputFactory);
    }
    factory.reset();
    if (failure)
        std::rethrow_exception(failure);
}

void Server::restart()
{
    Poco::Mutex::ScopedLock lock(_lifecycleMutex);
    if (_running)
        stopServices();
    _remotes->clear();
    LoaderOutput output;
    _loader->loadAll(output);
    start(0);
}

void Server::restartAsync()
{
    _queue->enqueueNotification(new RestartAsyncNotification(*this));
}

void Server::stopAsync()
{
    _queue->enqueueNotification(new StopAsyncNotification(*this));
}

bool Server::isRunning() const
{
    return _running;
}

IAgentClient& Server::getClient()
{
    if (IAgentClient* client = _clientOverride.load())
        return *client;
    // The link's client map is read under its own lock: its reactor thread changes it.
    if (_agentServer->numClients() > 0)
        return *_agentServer;
    return *_agent;
}

void Server::reloadFolder(const std::string& folder, LoaderOutput& output)
{
    _loader->loadFolder(Poco::Path(folder), output);
}

void Server::holdRequests()
{
    _router->hold();
}

void Server::releaseRequests()
{
    _router->release();
}

IAgentServer& Server::getServer()
{
    if (IAgentServer* server = _serverOverride.load())
        return *server;
    if (_agentClient->isRunning())
        return *_agentClient;
    return *_manager;
}

void Server::setClientOverride(IAgentClient* client)
{
    _clientOverride = client;
}

void Server::setServerOverride(IAgentServer* server)
{
    _serverOverride = server;
}

CallbackSink& Server::callbackSink()
{
    return *_agent;
}

std::string Server::makeExtensionTag()
{
    return ExtensionHub::makeTag();
}

void Server::queueExtensionRequest(const ExtensionRequest& request)
{
    _extensionHub->queueRequest(request);
}

ExtensionReplyEvent& Server::extensionReplies()
{
    return _extensionHub->extensionCallback;
}

Poco::SharedPtr<InputBuilderFactoryImpl> Server::inputFactory() const
{
    Poco::FastMutex::ScopedLock stateLock(_stateMutex);
    return _inputFactory;
}
