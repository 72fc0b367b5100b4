#include "Server/EventHandler.h"

#include <Poco/Exception.h>

Instance& EventHandler::target()
{
    if (_instance.isNull())
        throw Poco::NullPointerException("event handler without instance");
    return *_instance;
}

void AgentCreateHandler::handle()
{
    target().create(request());
}

void AgentFocusHandler::handle()
{
    target().focus(request());
}

void AgentBlurHandler::handle()
{
    target().blur(request());
}

void AgentDestroyHandler::handle()
{
    target().destroy(request());
}

void AgentRunHandler::handle()
{
    target().action(request(), _action);
}

void AgentFireHandler::handle()
{
    target().callback(request(), _callback, _args);
}

void AgentCancelHandler::handle()
{
    target().cancel(request(), _callback);
}
