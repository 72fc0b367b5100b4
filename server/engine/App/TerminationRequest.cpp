#include "App/TerminationRequest.h"

bool TerminationRequest::request(int status) noexcept
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_requested) return false;
        _requested = true;
        _status = status;
    }
    _made.notify_all();
    _event.wake();
    return true;
}

bool TerminationRequest::requested() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _requested;
}

int TerminationRequest::status() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _status;
}

int TerminationRequest::wait()
{
    std::unique_lock<std::mutex> lock(_mutex);
    _made.wait(lock, [this] { return _requested; });
    return _status;
}
