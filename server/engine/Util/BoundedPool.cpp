#include "Util/BoundedPool.h"

#include <pthread.h>
#include <sys/types.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Thread.h>

#include "Util/Graveyard.h"
#include "Util/ThreadCpuClock.h"

using Clock = std::chrono::steady_clock;

// What the pool and its threads share; a thread's copy keeps it alive once the pool
// gave up on the thread.
struct BoundedPool::Hub
{
    std::mutex mutex;
    std::condition_variable changed;  // work or the end for a thread, a call returned, a thread started
};

// Everything below is guarded by the hub's mutex.
struct BoundedPool::Call
{
    std::function<void()> work;
    Clock::time_point leadEnd;
    std::chrono::milliseconds limit{0};
    bool begun = false;                    // its thread has taken it
    ThreadCpuClock::Duration spentBefore;  // its thread's CPU time then
    std::shared_ptr<Worker> worker;  // until the call is finished
    bool done = false;
    bool abandoned = false;
    std::exception_ptr error;
};

struct BoundedPool::Worker
{
    explicit Worker(std::shared_ptr<Hub> shared) : hub(std::move(shared)) {}
    const std::shared_ptr<Hub> hub;
    CallPtr current;  // the call it runs, or ran last
    bool hasWork = false;
    bool quit = false;
    pid_t threadId = 0;
    ThreadCpuClock clock;  // the thread's, taken on it

    bool idle() const { return !hasWork && (!current || current->done); }
};

// A thread of the pool: its thread object is held here, never by what the thread
// reaches.
struct BoundedPool::Slot
{
    std::shared_ptr<Worker> worker;
    std::unique_ptr<Poco::Thread> thread;
};

BoundedPool::BoundedPool(std::string name, std::size_t stackSize, std::size_t maxRunning)
    : _name(std::move(name)), _stackSize(stackSize), _maxRunning(std::max<std::size_t>(1, maxRunning)),
      _hub(std::make_shared<Hub>())
{
}

BoundedPool::~BoundedPool()
{
    std::vector<CallPtr> unfinished;
    {
        std::lock_guard<std::mutex> lock(_hub->mutex);
        unfinished = _unfinished;
    }
    for (const CallPtr& call : unfinished) {
        try {
            finish(call);
        } catch (...) {
            // Given up on, or failed: nobody waits for its result any more.
        }
    }
    std::vector<std::unique_ptr<Slot>> ended;
    {
        std::lock_guard<std::mutex> lock(_hub->mutex);
        ended = endIdle(true);
    }
    for (const auto& slot : ended)
        slot->thread->join();
}

void BoundedPool::run(const std::shared_ptr<Worker>& worker)
{
    std::unique_lock<std::mutex> lock(worker->hub->mutex);
    worker->threadId = Graveyard::currentThreadId();
    worker->clock = ThreadCpuClock::ofThisThread();
    worker->hub->changed.notify_all();
    for (;;) {
        worker->hub->changed.wait(lock, [&worker] { return worker->hasWork || worker->quit; });
        if (!worker->hasWork)
            return;
        worker->hasWork = false;
        const CallPtr call = worker->current;
        std::function<void()> work = std::move(call->work);
        call->spentBefore = ThreadCpuClock::spentHere();
        call->begun = true;
        lock.unlock();
        std::exception_ptr error;
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        if (!call->abandoned) {
            // What the call holds goes here, on this thread and as part of the call,
            // before the caller hears of it: a release that does not return is given up
            // on like the call.
            lock.unlock();
            work = nullptr;
            lock.lock();
        }
        if (call->abandoned) {
            // Given up on: whoever called has moved on and the process may be ending, so
            // nothing is freed from here. The worker and the call are in the graveyard.
            call->work = std::move(work);
            call->error = error;
            ::pthread_detach(::pthread_self());
            lock.unlock();
            Graveyard::abandonedEnded();
            return;
        }
        call->error = error;
        call->done = true;
        worker->hub->changed.notify_all();
    }
}

BoundedPool::CallPtr BoundedPool::start(std::chrono::milliseconds lead, std::chrono::milliseconds limit,
                                        std::function<void()> work)
{
    std::unique_lock<std::mutex> lock(_hub->mutex);
    Worker* idle = nullptr;
    for (;;) {
        const Clock::time_point now = Clock::now();
        std::size_t running = 0;
        Clock::time_point firstLeadEnd = Clock::time_point::max();
        idle = nullptr;
        for (const auto& slot : _slots) {
            Worker& worker = *slot->worker;
            if (worker.idle()) {
                idle = &worker;
            } else if (worker.current && now < worker.current->leadEnd) {
                ++running;
                firstLeadEnd = std::min(firstLeadEnd, worker.current->leadEnd);
            }
        }
        if (running < _maxRunning)
            break;
        _hub->changed.wait_until(lock, firstLeadEnd);
    }
    if (!idle) {
        auto slot = std::make_unique<Slot>();
        slot->worker = std::make_shared<Worker>(_hub);
        slot->thread.reset(new Poco::Thread(_name));
        slot->thread->setStackSize(static_cast<int>(_stackSize));
        const std::shared_ptr<Worker> worker = slot->worker;
        slot->thread->startFunc([worker] { run(worker); });
        idle = slot->worker.get();
        _slots.push_back(std::move(slot));
    }
    auto call = std::make_shared<Call>();
    call->limit = limit;
    call->leadEnd = Clock::now() + lead;
    call->work = std::move(work);
    for (const auto& slot : _slots) {
        if (slot->worker.get() == idle)
            call->worker = slot->worker;
    }
    idle->current = call;
    idle->hasWork = true;
    _unfinished.push_back(call);
    _hub->changed.notify_all();
    return call;
}

bool BoundedPool::wait(const CallPtr& call, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(_hub->mutex);
    return _hub->changed.wait_for(lock, timeout, [&call] { return call->done; });
}

std::chrono::milliseconds BoundedPool::limitOf(const CallPtr& call)
{
    return call->limit;
}

void BoundedPool::finish(const CallPtr& call)
{
    std::exception_ptr error;
    std::vector<std::unique_ptr<Slot>> ended;
    {
        std::unique_lock<std::mutex> lock(_hub->mutex);
        bool done = false;
        while (!(done = _hub->changed.wait_for(lock, kLook, [&call] { return call->done; }))) {
            // Its thread cannot end while the mutex is held and the call unfinished, so
            // its clock is still its own.
            ThreadCpuClock::Duration spent;
            if (call->begun && call->worker->clock.read(spent) && spent - call->spentBefore >= call->limit)
                break;
        }
        _unfinished.erase(std::remove(_unfinished.begin(), _unfinished.end(), call), _unfinished.end());
        if (!done) {
            // The thread takes its id before it can take a call: it is still its own,
            // since the thread cannot end while the mutex is held.
            _hub->changed.wait(lock, [&call] { return call->worker->threadId != 0; });
            call->abandoned = true;
            const auto at = std::find_if(_slots.begin(), _slots.end(), [&call](const std::unique_ptr<Slot>& slot) {
                return slot->worker == call->worker;
            });
            Graveyard::keep(call);
            Graveyard::keep(call->worker);
            Graveyard::abandon(call->worker->threadId, (*at)->thread.release());
            _slots.erase(at);
            lock.unlock();
            throw Poco::TimeoutException(Poco::format("%s ran longer than %d ms and is left to itself", _name,
                                                      static_cast<int>(call->limit.count())));
        }
        error = call->error;
        call->error = nullptr;
        if (call->worker->current == call)
            call->worker->current = nullptr;
        call->worker = nullptr;
        ended = endIdle(false);
    }
    for (const auto& slot : ended)
        slot->thread->join();
    if (error)
        std::rethrow_exception(error);
}

std::vector<std::unique_ptr<BoundedPool::Slot>> BoundedPool::endIdle(bool all)
{
    std::vector<std::unique_ptr<Slot>> ended;
    for (auto it = _slots.begin(); it != _slots.end() && (all || _slots.size() > _maxRunning);) {
        if ((*it)->worker->idle()) {
            (*it)->worker->quit = true;
            ended.push_back(std::move(*it));
            it = _slots.erase(it);
        } else {
            ++it;
        }
    }
    if (!ended.empty())
        _hub->changed.notify_all();
    return ended;
}
