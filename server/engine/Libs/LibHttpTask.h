#pragma once

#include <Poco/SharedPtr.h>
#include <Poco/Task.h>

#include "Libs/Callback.h"
#include "Libs/LibHttp.h"

// One asynchronous request on a pool thread of a LibHttp: performs the exchange, fires
// its callback once with the response or the error text, then cancels it. It holds
// its request and callback and nothing of the LibHttp, so it may outlive it. A task
// cancelled (its LibHttp closes) ends its exchange at once and fires nothing.
class LibHttpTask : public Poco::Task
{
public:
    LibHttpTask(Poco::SharedPtr<Callback> callback, Poco::SharedPtr<LibHttpRequest> request);

    // Every failure reaches the callback: a library exception as its display text, a
    // refusal of memory as "not enough memory", another standard exception as its
    // message, anything else as "caught (...)".
    void runTask() override;
    // Any thread: ends the exchange in flight; the callback is dropped.
    void cancel() override;

private:
    void perform();
    void finish(Poco::SharedPtr<LibHttpArgs> args);

    Poco::SharedPtr<Callback> _callback;
    Poco::SharedPtr<LibHttpRequest> _request;
};
