#include "Server/AgentClient.h"

AgentClient::AgentClient(Server&)
{
}

void AgentClient::start()
{
}

void AgentClient::stop()
{
    _running = false;
}

void AgentClient::sendFromConnection(const Poco::UUID&, const Packet&)
{
}
