#include "Util/BoundedWorker.h"

#include <pthread.h>
#include <sys/types.h>

#include <condition_variable>
#include <exception>

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Thread.h>

#include "Util/Graveyard.h"

// What the worker and its thread share; the thread's copy keeps it alive once the
// worker gave up on it.
struct BoundedWorker::Shared
{
    std::mutex mutex;
    std::condition_variable wake;   // work or the end for the thread
    std::condition_variable ended;  // the call returned
    // guarded by mutex
    std::function<void()> work;
    bool hasWork = false;
    bool done = false;
    bool quit = false;
    bool abandoned = false;
    std::exception_ptr error;
    pid_t threadId = 0;
};

BoundedWorker::BoundedWorker(std::string name, std::size_t stackSize) : _name(std::move(name)), _stackSize(stackSize)
{
}

BoundedWorker::~BoundedWorker()
{
    if (!_thread)
        return;
    {
        std::lock_guard<std::mutex> lock(_shared->mutex);
        _shared->quit = true;
    }
    _shared->wake.notify_all();
    _thread->join();
}

void BoundedWorker::run(const std::shared_ptr<Shared>& shared)
{
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->threadId = Graveyard::currentThreadId();
    for (;;) {
        shared->wake.wait(lock, [&shared] { return shared->hasWork || shared->quit; });
        if (!shared->hasWork)
            return;
        std::function<void()> work = std::move(shared->work);
        shared->hasWork = false;
        lock.unlock();
        std::exception_ptr error;
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        if (!shared->abandoned) {
            // What the call holds goes here, on this thread and as part of the call,
            // before the caller hears of it: a release that does not return is given up
            // on like the call.
            lock.unlock();
            work = nullptr;
            lock.lock();
        }
        if (shared->abandoned) {
            // Given up on: whoever called has moved on and the process may be ending, so
            // nothing is freed from here. Shared is in the graveyard, and the call with it.
            shared->work = std::move(work);
            shared->error = error;
            ::pthread_detach(::pthread_self());
            lock.unlock();
            Graveyard::abandonedEnded();
            return;
        }
        shared->error = error;
        shared->done = true;
        shared->ended.notify_all();
    }
}

void BoundedWorker::call(std::chrono::milliseconds limit, std::function<void()> work)
{
    std::lock_guard<std::mutex> callLock(_callMutex);
    if (!_thread) {
        auto shared = std::make_shared<Shared>();
        std::unique_ptr<Poco::Thread> thread(new Poco::Thread(_name));
        thread->setStackSize(static_cast<int>(_stackSize));
        thread->startFunc([shared] { run(shared); });
        _shared = shared;
        _thread = std::move(thread);
    }
    std::exception_ptr error;
    {
        std::unique_lock<std::mutex> lock(_shared->mutex);
        _shared->work = std::move(work);
        _shared->hasWork = true;
        _shared->done = false;
        _shared->error = nullptr;
        _shared->wake.notify_all();
        if (!_shared->ended.wait_for(lock, limit, [this] { return _shared->done; })) {
            // The thread cannot end while this lock is held, so its id is still its own.
            _shared->abandoned = true;
            Graveyard::keep(_shared);
            Graveyard::abandon(_shared->threadId, _thread.release());
            lock.unlock();
            _shared = nullptr;
            throw Poco::TimeoutException(Poco::format("%s ran longer than %d ms and is left to itself", _name,
                                                      static_cast<int>(limit.count())));
        }
        error = _shared->error;
        _shared->error = nullptr;
    }
    if (error)
        std::rethrow_exception(error);
}
