#include "Server/AgentServer.h"

AgentServer::AgentServer(Server&)
{
}

void AgentServer::start()
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    _state = InterfaceState::NotSupported;
    _error.clear();
}

void AgentServer::stop()
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    if (_state == InterfaceState::Started)
        _state = InterfaceState::Stopped;
}

InterfaceState AgentServer::getState() const
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    return _state;
}

std::string AgentServer::getError() const
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    return _error;
}

void AgentServer::loadRemote(const AgentRequest&) {}
void AgentServer::unloadRemote(const AgentRequest&) {}
void AgentServer::runAction(const AgentRequest&, const Action&) {}
void AgentServer::stateRemote(const AgentRequest&) {}
void AgentServer::sendUpdate(const AgentRequest&, const Layout&) {}
void AgentServer::stopSession(const AgentRequest&) {}
void AgentServer::stopRemote(const std::string&) {}
void AgentServer::stopAll() {}
