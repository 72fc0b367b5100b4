#include "Libs/Callback.h"

void Callback::fire(Poco::SharedPtr<Callback> callback, Poco::SharedPtr<CallbackArgs> args)
{
    if (callback.isNull() || !callback->_link) return;
    const std::shared_ptr<CallbackSinkLink> link = callback->_link;
    link->with([&](CallbackSink& sink) { sink.fireCallback(std::move(callback), std::move(args)); });
}

void Callback::cancel(Poco::SharedPtr<Callback> callback)
{
    if (callback.isNull() || !callback->_link) return;
    const std::shared_ptr<CallbackSinkLink> link = callback->_link;
    link->with([&](CallbackSink& sink) { sink.cancelCallback(std::move(callback)); });
}
