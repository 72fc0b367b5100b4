#include "Libs/LibHttpTask.h"

#include <exception>
#include <new>

#include "Libs/HttpSession.h"

namespace {

Poco::SharedPtr<LibHttpArgs> failure(const std::string& error)
{
    Poco::SharedPtr<LibHttpArgs> args(new LibHttpArgs);
    args->error = error;
    return args;
}

} // namespace

LibHttpTask::LibHttpTask(Poco::SharedPtr<Callback> callback, Poco::SharedPtr<LibHttpRequest> request)
    : Poco::Task("LibHttpTask"), _callback(std::move(callback)), _request(std::move(request))
{
}

void LibHttpTask::runTask()
{
    try {
        perform();
    } catch (const Poco::Exception& error) {
        finish(failure(error.displayText()));
    } catch (const std::bad_alloc&) {
        finish(failure(kNotEnoughMemory));
    } catch (const std::exception& error) {
        // A malformed account value throws the JSON library's error: the script hears of it too.
        finish(failure(error.what()));
    } catch (...) {
        finish(failure("caught (...)"));
    }
}

void LibHttpTask::perform()
{
    Poco::SharedPtr<LibHttpResponse> response(new LibHttpResponse);
    openHttpSession(*_request, *response);
    Poco::SharedPtr<LibHttpArgs> args(new LibHttpArgs);
    args->response = response;
    finish(args);
}

void LibHttpTask::cancel()
{
    Poco::Task::cancel();
    if (_request && _request->cancel) _request->cancel->cancel();
}

void LibHttpTask::finish(Poco::SharedPtr<LibHttpArgs> args)
{
    // Its state is closing: the script hears nothing more of it.
    if (isCancelled()) return;
    Callback::fire(_callback, args);
    Callback::cancel(_callback);
}
