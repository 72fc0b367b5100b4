#include "Libs/Callback.h"

void Callback::fire(Poco::SharedPtr<Callback> callback, Poco::SharedPtr<CallbackArgs> args)
{
    if (callback.isNull() || !callback->agent()) return;
    CallbackSink* agent = callback->agent();
    agent->fireCallback(std::move(callback), std::move(args));
}

void Callback::cancel(Poco::SharedPtr<Callback> callback)
{
    if (callback.isNull() || !callback->agent()) return;
    CallbackSink* agent = callback->agent();
    agent->cancelCallback(std::move(callback));
}
