#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Poco { class Thread; }

// One thread of its own that runs calls one at a time, each bounded in time: a call
// that runs past its limit makes the worker give up on that thread, which is left to
// finish on its own at the least priority, with its thread object and the call (and
// everything the call holds) kept for the life of the process (Graveyard): a thread
// given up on frees nothing. A call that returns in time has what it holds released on
// the worker's thread as its last step, still within the limit. The next call runs on
// a fresh thread. The thread starts with the first call and ends with the
// worker. Any thread may call; calls wait for each other.
class BoundedWorker
{
public:
    BoundedWorker(std::string name, std::size_t stackSize);
    // Ends and joins the thread (it is idle: no call runs any more).
    ~BoundedWorker();
    BoundedWorker(const BoundedWorker&) = delete;
    BoundedWorker& operator=(const BoundedWorker&) = delete;

    // Runs `work` on the worker's thread and returns once it has returned; what it
    // throws is thrown here. When `limit` passes first, gives up on the thread as above
    // and throws Poco::TimeoutException. So `work` holds what it uses (copies, shared
    // pointers, objects that live as long as the process), never the caller's locals.
    void call(std::chrono::milliseconds limit, std::function<void()> work);

private:
    struct Shared;
    static void run(const std::shared_ptr<Shared>& shared);

    const std::string _name;
    const std::size_t _stackSize;
    std::mutex _callMutex;  // one call at a time; guards the two below
    std::shared_ptr<Shared> _shared;
    std::unique_ptr<Poco::Thread> _thread;
};
