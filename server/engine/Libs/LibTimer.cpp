#include "Libs/LibTimer.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Timestamp.h>

#include "Libs/InstanceContext.h"
#include "Libs/IsoDateTime.h"
#include "Libs/LuaBarrier.h"
#include "Libs/LuaCallback.h"
#include "Libs/LuaModule.h"

LibTimerTask::LibTimerTask(LibTimer* owner, int id, bool once, Poco::SharedPtr<Callback> callback)
    : _owner(owner), _id(id), _once(once), _callback(std::move(callback)),
      _pending(std::make_shared<std::atomic<bool>>(false))
{
}

LibTimerTask::~LibTimerTask() = default;

void LibTimerTask::run()
{
    // An interval whose function is slower than its period would otherwise queue calls
    // without bound: one pending call at a time, later ticks are dropped.
    bool idle = false;
    if (!_pending->compare_exchange_strong(idle, true)) {
        ++_dropped;
        return;
    }
    reportDropped();
    Callback::fire(_callback, Poco::SharedPtr<CallbackArgs>(new LibTimerTick(_pending)));
    // The cancel is queued after the fire, so the function still runs once.
    if (_once) _owner->cancel(_id);
}

void LibTimerTask::reportDropped()
{
    const long dropped = _dropped.exchange(0);
    if (dropped == 0) return;
    Poco::Logger& logger = _owner->logger();
    if (logger.trace())
        logger.trace(Poco::format("timer %d: %ld ticks dropped while its function was still queued or running", _id,
                                  dropped));
}

void LibTimerTask::stop()
{
    try {
        reportDropped();
        Callback::cancel(_callback);
    } catch (...) {
        // A sink that refuses the cancel leaves the function to the state's close; the
        // task still ends.
    }
    Poco::Util::TimerTask::cancel();
}

LibTimer::LibTimer(ScriptHost* owner) : Lib(owner)
{
}

LibTimer::~LibTimer()
{
    stopAll();
    if (!_timer) return;
    // Without the mutex: a task running now may call cancel, which finds the list empty.
    _timer->cancel(true);
    _timer.reset();
}

void LibTimer::stopAll()
{
    std::vector<LibTimerTask::Ptr> tasks;
    Poco::Mutex::ScopedLock lock(_mutex);
    for (LibTimerTask::Ptr& task : _tasks) task->stop();
    tasks.swap(_tasks);
}

void LibTimer::abandon()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    _abandoned = true;
    for (LibTimerTask::Ptr& task : _tasks) task->stop();
    _tasks.clear();
}

LibTimerTask::Ptr LibTimer::add(Poco::SharedPtr<Callback> callback, bool once)
{
    if (_abandoned) throw Poco::IllegalStateException("the timers were abandoned");
    if (!_timer) _timer.reset(new Poco::Util::Timer);
    LibTimerTask::Ptr task(new LibTimerTask(this, _nextId++, once, std::move(callback)));
    _tasks.push_back(task);
    return task;
}

int LibTimer::timeout(Poco::SharedPtr<Callback> callback, int ms)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    LibTimerTask::Ptr task = add(std::move(callback), true);
    _timer->schedule(task, Poco::Timestamp() + static_cast<Poco::Timestamp::TimeDiff>(ms) * 1000);
    return task->id();
}

int LibTimer::interval(Poco::SharedPtr<Callback> callback, int ms)
{
    if (ms <= 0) throw Poco::InvalidArgumentException("interval period must be at least 1 ms");
    Poco::Mutex::ScopedLock lock(_mutex);
    LibTimerTask::Ptr task = add(std::move(callback), false);
    _timer->schedule(task, 0, ms);
    return task->id();
}

int LibTimer::schedule(Poco::SharedPtr<Callback> callback, const Poco::DateTime& utc)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    LibTimerTask::Ptr task = add(std::move(callback), true);
    _timer->schedule(task, utc.timestamp());
    return task->id();
}

void LibTimer::cancel(int id)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    for (auto it = _tasks.begin(); it != _tasks.end(); ++it) {
        if ((*it)->id() != id) continue;
        (*it)->stop();
        _tasks.erase(it);
        return;
    }
}

std::size_t LibTimer::size() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _tasks.size();
}

bool LibTimer::started() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _timer != nullptr;
}

namespace {

void requireTwoArguments(lua_State* state)
{
    if (lua_gettop(state) != 2) throw Poco::Exception("expected 2 arguments");
}

// Moves the function (argument 1, on top once argument 2 is popped) into the registry
// and wraps it; the context was checked, so nothing is left referenced on failure.
Poco::SharedPtr<Callback> takeFunction(lua_State* state, const InstanceContextPtr& context)
{
    if (context.isNull()) throw Poco::NullPointerException();
    lua_settop(state, 1);
    const int reference = luaL_ref(state, LUA_REGISTRYINDEX);
    return new LuaCallback(state, context, reference, nullptr);
}

template <bool Repeat>
int timerAdd(lua_State* state)
{
    requireTwoArguments(state);
    InstanceContextPtr context = getContext(state);
    const int ms = static_cast<int>(luaL_checkinteger(state, 2));
    // Checked before the function is kept, so a refused period leaves nothing behind.
    if (Repeat && ms <= 0) throw Poco::InvalidArgumentException("interval period must be at least 1 ms");
    Poco::SharedPtr<Callback> callback = takeFunction(state, context);
    LibTimer& timer = context->libs().timer();
    lua_pushinteger(state, Repeat ? timer.interval(callback, ms) : timer.timeout(callback, ms));
    return 1;
}

int timerSchedule(lua_State* state)
{
    requireTwoArguments(state);
    InstanceContextPtr context = getContext(state);
    const Poco::DateTime utc = parseIsoDateTime(luaL_checkstring(state, 2));
    Poco::SharedPtr<Callback> callback = takeFunction(state, context);
    lua_pushinteger(state, context->libs().timer().schedule(callback, utc));
    return 1;
}

int timerCancel(lua_State* state)
{
    const int id = static_cast<int>(luaL_checkinteger(state, 1));
    requireContext(state)->libs().timer().cancel(id);
    return 0;
}

int timerTime(lua_State* state)
{
    lua_pushnumber(state, static_cast<lua_Number>(Poco::Timestamp().epochMicroseconds()) / 1000.0);
    return 1;
}

const luaL_Reg kTimerFunctions[] = {
    {"timeout", luaExceptionBarrier<timerAdd<false>>},
    {"interval", luaExceptionBarrier<timerAdd<true>>},
    {"cancel", luaExceptionBarrier<timerCancel>},
    {"schedule", luaExceptionBarrier<timerSchedule>},
    {"time", luaExceptionBarrier<timerTime>},
    {nullptr, nullptr},
};

} // namespace

int luaopen_timer(lua_State* state)
{
    return registerLibrary(state, "timer", kTimerFunctions);
}
