#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// A few threads of its own that run calls side by side, each call bounded in time.
// A call runs on an idle thread of the pool, or on a new one while fewer than
// `maxRunning` calls run within their lead (the time a sound call needs: a call past it
// is late, and the pool no longer counts it against the others). A call still running
// at its limit makes the pool give up on its thread, which is left to finish on its own
// at the least priority, with its thread object and the call (and everything the call
// holds) kept for the life of the process (Graveyard): a thread given up on frees
// nothing. A call that returns in time has what it holds released on its thread as its
// last step, still within the limit. Idle threads stay for the next calls (up to
// `maxRunning` of them) and end with the pool. Any thread may call; one mutex guards
// the pool, its threads' state and its calls.
class BoundedPool
{
public:
    // One call started by the pool; its result waits there until finish.
    class Call;
    using CallPtr = std::shared_ptr<Call>;

    BoundedPool(std::string name, std::size_t stackSize, std::size_t maxRunning);
    // Waits for each call still running until its limit and gives up on it past that
    // (finish without the throw); ends and joins the idle threads.
    ~BoundedPool();
    BoundedPool(const BoundedPool&) = delete;
    BoundedPool& operator=(const BoundedPool&) = delete;

    // Starts `work` on a thread of the pool once fewer than maxRunning calls run within
    // their lead (waits, at most until the earliest lead passes, otherwise), and returns
    // at once. `limit` is asked on the calling thread just before the call starts: how
    // long it may run before its thread is given up on. So `work` holds what it uses
    // (copies, shared pointers, objects that live as long as the process), never the
    // caller's locals. Throws Poco::SystemException when no thread can be started.
    CallPtr start(std::chrono::milliseconds lead, const std::function<std::chrono::milliseconds()>& limit,
                  std::function<void()> work);
    // True once the call has returned (waits for it at most `timeout`).
    bool wait(const CallPtr& call, std::chrono::milliseconds timeout);
    // Waits for the call until its limit and then forgets it; what it threw is thrown
    // here. Past the limit gives up on its thread as above and throws
    // Poco::TimeoutException "<name> ran longer than N ms and is left to itself".
    // Once per call.
    void finish(const CallPtr& call);
    // How long the call may run, as `limit` said when it started.
    static std::chrono::milliseconds limitOf(const CallPtr& call);

private:
    struct Hub;
    struct Worker;
    struct Slot;
    static void run(const std::shared_ptr<Worker>& worker);
    // Ends the idle threads past maxRunning (all of them with `all`): returns their
    // thread objects to join once the hub's mutex is let go. The mutex is held.
    std::vector<std::unique_ptr<Slot>> endIdle(bool all);

    const std::string _name;
    const std::size_t _stackSize;
    const std::size_t _maxRunning;
    const std::shared_ptr<Hub> _hub;
    std::vector<std::unique_ptr<Slot>> _slots;  // guarded by _hub->mutex
    std::vector<CallPtr> _unfinished;               // started and not finished; guarded by _hub->mutex
};
