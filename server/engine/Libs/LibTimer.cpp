#include "Libs/LibTimer.h"

#include <cctype>

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Timestamp.h>

#include "Libs/InstanceContext.h"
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
    reportDropped();
    Callback::cancel(_callback);
    Poco::Util::TimerTask::cancel();
}

LibTimer::LibTimer(ScriptHost* owner) : Lib(owner)
{
}

LibTimer::~LibTimer()
{
    std::vector<LibTimerTask::Ptr> tasks;
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        for (LibTimerTask::Ptr& task : _tasks) task->stop();
        tasks.swap(_tasks);
    }
    if (!_timer) return;
    // Without the mutex: a task running now may call cancel, which finds the list empty.
    _timer->cancel(true);
    _timer.reset();
}

LibTimerTask::Ptr LibTimer::add(Poco::SharedPtr<Callback> callback, bool once)
{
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

// Reads the fixed-width digits of an ISO 8601 text one field at a time; any byte out
// of place raises the module's format error.
class IsoReader
{
public:
    explicit IsoReader(const std::string& text) : _text(text) {}

    static void fail() { throw Poco::Exception("date/time needs to be in ISO8601 format"); }

    bool atEnd() const { return _at == _text.size(); }
    char peek() const { return atEnd() ? '\0' : _text[_at]; }
    bool isDigit() const { return std::isdigit(static_cast<unsigned char>(peek())) != 0; }
    void skip() { ++_at; }

    void expect(char c)
    {
        if (peek() != c) fail();
        ++_at;
    }

    int digits(int count)
    {
        int value = 0;
        for (int i = 0; i < count; ++i, ++_at) {
            if (!isDigit()) fail();
            value = value * 10 + (_text[_at] - '0');
        }
        return value;
    }

private:
    const std::string& _text;
    std::size_t _at = 0;
};

} // namespace

// Read by hand: Poco 1.11's ISO 8601 format leaves a fraction of a second unread and
// then finds no zone, so "12:00:00.500-02:00" would pass as UTC.
Poco::DateTime parseIsoDateTime(const std::string& text)
{
    IsoReader in(text);
    const int year = in.digits(4);
    in.expect('-');
    const int month = in.digits(2);
    in.expect('-');
    const int day = in.digits(2);
    in.expect('T');
    const int hour = in.digits(2);
    in.expect(':');
    const int minute = in.digits(2);
    in.expect(':');
    const int second = in.digits(2);

    int micro = 0;
    if (in.peek() == '.' || in.peek() == ',') {
        in.skip();
        if (!in.isDigit()) IsoReader::fail();
        // Microseconds are the timer's resolution; further digits are read and dropped.
        for (int scale = 100000; in.isDigit(); scale /= 10) micro += in.digits(1) * scale;
    }

    int zone = 0;  // seconds east of UTC
    if (in.peek() == 'Z') {
        in.skip();
    } else if (in.peek() == '+' || in.peek() == '-') {
        const int sign = in.peek() == '-' ? -1 : 1;
        in.skip();
        const int zoneHours = in.digits(2);
        int zoneMinutes = 0;
        if (!in.atEnd()) {
            if (in.peek() == ':') in.skip();
            zoneMinutes = in.digits(2);
        }
        if (zoneHours > 23 || zoneMinutes > 59) IsoReader::fail();
        zone = sign * (zoneHours * 3600 + zoneMinutes * 60);
    }
    if (!in.atEnd() || !Poco::DateTime::isValid(year, month, day, hour, minute, second)) IsoReader::fail();

    Poco::DateTime dateTime(year, month, day, hour, minute, second, micro / 1000, micro % 1000);
    dateTime.makeUTC(zone);
    return dateTime;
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
