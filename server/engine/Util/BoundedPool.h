#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// A few threads of its own that run calls side by side, each call bounded in the CPU
// time its thread spends on it (user and system: a call that waits in the kernel, for a
// program, a sleep or a peer, spends none, however long it waits). A call runs on an
// idle thread of the pool, or on a new one while fewer than `maxRunning` calls run
// within their lead (the wall time a sound call needs: a call past it is late, and the
// pool no longer counts it against the others, so calls that wait long get the next
// ones started beside them). A call still running once it has spent its limit makes the
// pool give up on its thread, which is left to finish on its own at the least priority,
// with its thread object and the call (and everything the call holds) kept for the life
// of the process (Graveyard): a thread given up on frees nothing. A call that returns
// before has what it holds released on its thread as its last step, still counted.
// Idle threads stay for the next calls (up to `maxRunning` of them) and end with the
// pool. Any thread may call; one mutex guards the pool, its threads' state and its calls.
class BoundedPool
{
public:
    // One call started by the pool; its result waits there until finish.
    class Call;
    using CallPtr = std::shared_ptr<Call>;

    BoundedPool(std::string name, std::size_t stackSize, std::size_t maxRunning);
    // Waits for each call still running until it returns or spends its limit, and gives
    // up on it past that (finish without the throw); ends and joins the idle threads.
    ~BoundedPool();
    BoundedPool(const BoundedPool&) = delete;
    BoundedPool& operator=(const BoundedPool&) = delete;

    // Starts `work` on a thread of the pool once fewer than maxRunning calls run within
    // their lead (waits, at most until the earliest lead passes, otherwise), and returns
    // at once. `limit` is the CPU time the call's thread may spend on it before the pool
    // gives up on that thread. So `work` holds what it uses (copies, shared pointers,
    // objects that live as long as the process), never the caller's locals. Throws
    // Poco::SystemException when no thread can be started.
    CallPtr start(std::chrono::milliseconds lead, std::chrono::milliseconds limit, std::function<void()> work);
    // True once the call has returned (waits for it at most `timeout`).
    bool wait(const CallPtr& call, std::chrono::milliseconds timeout);
    // Waits for the call until it returns, looking at its thread's CPU time every
    // kLook, and then forgets it; what it threw is thrown here. Once the call has spent
    // its limit, gives up on its thread as above and throws Poco::TimeoutException
    // "<name> ran longer than N ms and is left to itself". Once per call.
    void finish(const CallPtr& call);
    // How much CPU time the call may spend, as `start` was told.
    static std::chrono::milliseconds limitOf(const CallPtr& call);

    // How often finish reads the CPU clock of a call that has not returned: a call is
    // given up on at most this long (in wall time) after it spent its limit.
    static constexpr std::chrono::milliseconds kLook{100};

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
