#include "Server/FlowRule.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Ids = FlowRule::Ids;
using Time = FlowRule::Time;
constexpr std::size_t kSmall = FlowRule::kSmallFrameBytes;

Poco::UUID idOf(int n)
{
    return Poco::UUID("00000000-0000-4000-8000-0000000000" + std::string(n < 10 ? "0" : "") + std::to_string(n));
}

// The rule driven as the carriers drive it, checked after every input: a connection is
// held only when an input about it said so, leaves its hold only through a resume (told
// once), and no state leaves it held while nothing holds its device.
class Harness
{
public:
    // Connections 0..n-1; `devices[i]` is the device of connection i.
    Harness(std::vector<std::string> devices, std::size_t maxLarge)
        : _rule(maxLarge), _devices(std::move(devices)), _names(_devices.begin(), _devices.end())
    {
        for (std::size_t i = 0; i < _devices.size(); ++i) {
            _rule.add(idOf(static_cast<int>(i)), _devices[i]);
            _alive.insert(i);
        }
    }

    std::size_t size() const { return _devices.size(); }
    bool alive(std::size_t i) const { return _alive.count(i) != 0; }
    bool reading(std::size_t i) const { return alive(i) && _held.count(i) == 0; }
    bool deviceFull(const std::string& device) const { return _full.count(device) != 0; }

    // The inputs; each applies only where a carrier could give it.
    void charge(std::size_t i, std::size_t bytes)
    {
        if (!reading(i))
            return;
        Ids resumed, closed;
        const bool reads = _rule.held(idOf(static_cast<int>(i)), bytes, _now, resumed, closed);
        if (!reads)
            _held.insert(i);
        _bytes[i] = bytes;
        for (const Poco::UUID& id : closed)
            goneOf(indexOf(id), resumed);
        apply(resumed, i);
    }
    void complete(std::size_t i)
    {
        if (!reading(i))
            return;
        Ids resumed;
        _rule.completed(idOf(static_cast<int>(i)), _now, resumed);
        _bytes[i] = 0;
        apply(resumed, static_cast<std::size_t>(-1));
    }
    // A large frame completes and its action waits to run, as a carrier hands it on: the
    // request is made before the frame is told complete.
    void request(std::size_t i)
    {
        if (!reading(i) || _bytes[i] <= kSmall)
            return;
        _rule.requested(_devices[i], _bytes[i]);
        _running[_devices[i]].push_back(_bytes[i]);
        complete(i);
    }
    // The oldest waiting action of `device` ran (or was dropped).
    void run(const std::string& device)
    {
        std::vector<std::size_t>& running = _running[device];
        if (running.empty())
            return;
        Ids resumed;
        _rule.ran(device, running.front(), _now, resumed);
        running.erase(running.begin());
        apply(resumed, static_cast<std::size_t>(-1));
    }
    // Bytes of the frame of `i` arrived: it is not silent.
    void arrive(std::size_t i)
    {
        if (!reading(i))
            return;
        _rule.arrived(idOf(static_cast<int>(i)), _now);
        check();
    }
    void fill(std::size_t i)
    {
        if (!reading(i))
            return;
        _full.insert(_devices[i]);
        ASSERT_TRUE(_rule.full(idOf(static_cast<int>(i))));
        _held.insert(i);
        check();
    }
    void drain(const std::string& device)
    {
        _full.erase(device);
        Ids resumed;
        _rule.drained(device, _now, resumed);
        apply(resumed, static_cast<std::size_t>(-1));
    }
    void leave(std::size_t i)
    {
        if (!alive(i))
            return;
        Ids resumed;
        goneOf(i, resumed);
        apply(resumed, static_cast<std::size_t>(-1));
    }
    void tick(FlowRule::Clock::duration by)
    {
        _now += by;
        Ids resumed, closed;
        _rule.tick(_now, resumed, closed);
        for (const Poco::UUID& id : closed)
            goneOf(indexOf(id), resumed);
        apply(resumed, static_cast<std::size_t>(-1));
    }

    // Every reading connection completes its frame and every device drains, until
    // nothing changes: then nobody may be held.
    void finish()
    {
        for (int round = 0; round < 64; ++round) {
            for (const std::string& device : _names) {
                drain(device);
                while (!_running[device].empty())
                    run(device);
            }
            for (std::size_t i = 0; i < size(); ++i)
                if (reading(i) && _bytes[i] != 0)
                    complete(i);
            if (_held.empty())
                return;
        }
        ADD_FAILURE() << "held for good: " << _held.size();
    }

    void check()
    {
        for (std::size_t i = 0; i < size(); ++i) {
            const Poco::UUID id = idOf(static_cast<int>(i));
            if (!alive(i)) {
                EXPECT_FALSE(_rule.isHeld(id));
                continue;
            }
            EXPECT_EQ(_held.count(i) != 0, _rule.isHeld(id)) << i;
            if (_rule.isHeldForRequests(id)) {
                EXPECT_TRUE(deviceFull(_devices[i])) << "held for requests that drained: " << i;
            }
        }
        for (const std::string& device : _names) {
            const Poco::UUID lane = _rule.laneOf(device);
            if (!lane.isNull()) {
                EXPECT_TRUE(alive(indexOf(lane)));
            }
            // A connection waiting for a frame's room has a reading lane ahead of it, or
            // one held only by requests that will drain.
            for (std::size_t i = 0; i < size(); ++i)
                if (_devices[i] == device && reading(i) && _bytes[i] > kSmall) {
                    EXPECT_EQ(lane, idOf(static_cast<int>(i))) << "a reading large frame without the lane";
                    // One large frame a device: none goes on while one waits to run.
                    EXPECT_TRUE(_running[device].empty()) << "a large frame beside one waiting to run";
                }
        }
        std::size_t running = 0;
        for (auto& device : _running)
            for (std::size_t bytes : device.second)
                running += bytes;
        // The bytes of large frames pass the bound by one charge of each lane at most
        // (the first lane's frame may finish whatever its size).
        std::size_t lanes = 0;
        for (const std::string& device : _names)
            lanes += _rule.laneOf(device).isNull() ? 0 : 1;
        EXPECT_LE(_rule.largeBytes(), _rule.maxLargeBytes() + lanes * kMaxCharge + running);
    }

    static constexpr std::size_t kMaxCharge = 4 * kSmall;

private:
    std::size_t indexOf(const Poco::UUID& id) const
    {
        for (std::size_t i = 0; i < size(); ++i)
            if (idOf(static_cast<int>(i)) == id)
                return i;
        ADD_FAILURE() << "unknown id";
        return 0;
    }
    void goneOf(std::size_t i, Ids& resumed)
    {
        _rule.gone(idOf(static_cast<int>(i)), _now, resumed);
        _alive.erase(i);
        _held.erase(i);
        _bytes.erase(i);
    }
    // Resumes are told once each, only to held connections (`self`: the input's own,
    // which was told by its answer).
    void apply(const Ids& resumed, std::size_t self)
    {
        std::set<std::size_t> once;
        for (const Poco::UUID& id : resumed) {
            const std::size_t i = indexOf(id);
            if (!alive(i))
                continue;
            EXPECT_TRUE(once.insert(i).second) << "told twice: " << i;
            EXPECT_TRUE(_held.count(i) != 0 || i == self) << "resumed but not held: " << i;
            _held.erase(i);
        }
        check();
    }

    FlowRule _rule;
    std::vector<std::string> _devices;
    std::set<std::string> _names;
    std::set<std::size_t> _alive;
    std::set<std::size_t> _held;
    std::set<std::string> _full;
    std::map<std::size_t, std::size_t> _bytes;
    std::map<std::string, std::vector<std::size_t>> _running;  // actions waiting to run, by device
    Time _now = Time(std::chrono::seconds(1));
};

constexpr std::size_t kLevels[] = {0, kSmall + 1, 2 * kSmall, 4 * kSmall};
constexpr std::size_t kCharges = sizeof(kLevels) / sizeof(kLevels[0]);
// A charge per level, complete, fill, leave, a completion whose action waits to run, bytes arrived.
constexpr std::size_t kInputsPerConnection = kCharges + 5;
constexpr std::size_t kInputsPerDevice = 2;  // drain, an action ran

// Input `n` of the table: a charge, a completion (of a frame whose action waits to run,
// too), a full device, bytes arrived or a departure of one connection; then a drain of
// each device or an action of it that ran, then the clock's step past a stalled lane.
void input(Harness& h, const std::vector<std::string>& devices, std::size_t n)
{
    const std::size_t perConnection = kInputsPerConnection * h.size();
    if (n < perConnection) {
        const std::size_t i = n / kInputsPerConnection, what = n % kInputsPerConnection;
        if (what < kCharges)
            h.charge(i, kLevels[what]);
        else if (what == kCharges)
            h.complete(i);
        else if (what == kCharges + 1)
            h.fill(i);
        else if (what == kCharges + 2)
            h.leave(i);
        else if (what == kCharges + 3)
            h.request(i);
        else
            h.arrive(i);
        return;
    }
    n -= perConnection;
    if (n < devices.size() * kInputsPerDevice)
        n % 2 == 0 ? h.drain(devices[n / 2]) : h.run(devices[n / 2]);
    else
        h.tick(FlowRule::kStalledLane);
}

const std::vector<std::string> kConnections{"a", "a", "b"};
const std::vector<std::string> kDevices{"a", "b"};
const std::size_t kInputs = kInputsPerConnection * kConnections.size() + kInputsPerDevice * kDevices.size() + 1;

// Every order of up to four inputs, on two connections of one device and one of
// another, with room for one large frame and a half: after each input the rule agrees
// with what the carriers were told, and once every frame completes and every device
// drains nobody is held.
TEST(FlowRuleTest, EveryOrderOfFourInputsLeavesNobodyHeldForGood)
{
    const std::size_t maxLarge = 3 * kSmall;
    std::function<void(std::vector<std::size_t>&)> walk = [&](std::vector<std::size_t>& path) {
        {
            Harness h(kConnections, maxLarge);
            for (std::size_t n : path)
                input(h, kDevices, n);
            h.finish();
            if (::testing::Test::HasFailure()) {
                std::string text;
                for (std::size_t n : path)
                    text += std::to_string(n) + " ";
                FAIL() << "inputs: " << text;
            }
        }
        if (path.size() == 4)
            return;
        for (std::size_t n = 0; n < kInputs; ++n) {
            path.push_back(n);
            walk(path);
            path.pop_back();
            if (::testing::Test::HasFailure())
                return;
        }
    };
    std::vector<std::size_t> path;
    walk(path);
}

// Long random orders on more connections and devices, the same checks.
TEST(FlowRuleTest, LongRandomOrdersLeaveNobodyHeldForGood)
{
    const std::vector<std::string> connections{"a", "a", "a", "b", "b", "c", "d"};
    const std::vector<std::string> devices{"a", "b", "c", "d"};
    const std::size_t inputs = kInputsPerConnection * connections.size() + kInputsPerDevice * devices.size() + 1;
    std::mt19937 random(7);
    for (int run = 0; run < 3000 && !::testing::Test::HasFailure(); ++run) {
        Harness h(connections, 5 * kSmall);
        for (int step = 0; step < 120; ++step) {
            std::size_t n = random() % inputs;
            // Departures are rarer than the rest, so long stories happen.
            if (n < kInputsPerConnection * connections.size() && n % kInputsPerConnection == kCharges + 2 && random() % 4 != 0)
                n -= 2;
            input(h, devices, n);
        }
        h.finish();
    }
}

// The cases a reader checks by hand: small frames never wait; a second large frame of
// a device waits for the first and goes on when it completes; past the total every lane
// but the first waits, and goes on once there is room; a silent lane gives way to
// another connection of its device.
TEST(FlowRuleTest, LanesPerDeviceAndTheTotal)
{
    const std::size_t k = kSmall;
    FlowRule rule(4 * k);
    Ids resumed, closed;
    const Poco::UUID a1 = idOf(1), a2 = idOf(2), a3 = idOf(3), b = idOf(4), c = idOf(5);
    for (const Poco::UUID& id : {a1, a2, a3})
        rule.add(id, "a");
    rule.add(b, "b");
    rule.add(c, "c");
    const Time t0(std::chrono::seconds(1));
    EXPECT_TRUE(rule.held(a1, 2 * k, t0, resumed, closed));
    EXPECT_EQ(a1, rule.laneOf("a"));
    EXPECT_TRUE(rule.held(a2, k, t0, resumed, closed));       // small: flows
    EXPECT_FALSE(rule.held(a2, k + 1, t0, resumed, closed));  // large: waits for a1's
    EXPECT_TRUE(rule.held(b, k, t0, resumed, closed));        // another device: flows
    rule.completed(a1, t0, resumed);
    EXPECT_EQ(Ids{a2}, resumed);
    EXPECT_EQ(a2, rule.laneOf("a"));
    resumed.clear();

    EXPECT_FALSE(rule.held(b, 3 * k, t0, resumed, closed));  // past the total: waits
    EXPECT_TRUE(rule.held(a2, 3 * k, t0, resumed, closed));  // the first lane goes on
    EXPECT_FALSE(rule.held(c, k + 5, t0, resumed, closed));
    rule.completed(a2, t0, resumed);  // b is first now; c still finds no room
    EXPECT_EQ(Ids{b}, resumed);
    rule.completed(b, t0, resumed);
    EXPECT_EQ((Ids{b, c}), resumed);
    EXPECT_EQ(k + 5, rule.largeBytes());
    rule.completed(c, t0, resumed);
    resumed.clear();

    EXPECT_TRUE(rule.held(a1, 2 * k, t0, resumed, closed));
    EXPECT_FALSE(rule.held(a2, 2 * k, t0 + FlowRule::kStalledLane / 2, resumed, closed));
    EXPECT_TRUE(closed.empty());
    // a1 silent for kStalledLane: left behind, it is closed; the lane goes to a2, first
    // in line, and a3 waits behind it.
    EXPECT_FALSE(rule.held(a3, 2 * k, t0 + FlowRule::kStalledLane, resumed, closed));
    EXPECT_EQ(Ids{a1}, closed);
    EXPECT_EQ(Ids{a2}, resumed);
    EXPECT_EQ(a2, rule.laneOf("a"));
    EXPECT_FALSE(rule.isHeld(a1));

    // A lane granted after a long wait counts its silence from the grant: a3, which
    // waited behind a2 past kStalledLane, is not closed when the next one asks at once.
    closed.clear();
    const Time later = t0 + 3 * FlowRule::kStalledLane;
    rule.completed(a2, later, resumed);
    EXPECT_EQ(a3, rule.laneOf("a"));
    rule.add(a1, "a");
    EXPECT_FALSE(rule.held(a1, 2 * k, later + std::chrono::microseconds(1), resumed, closed));
    EXPECT_TRUE(closed.empty());
}

// A large frame is its device's from its first byte until its action has run: a steady
// upload whose charge moves only when its buffer doubles is not silent while bytes
// arrive; a completed frame waiting to run keeps the lane (the next one waits, is not
// closed for it, and goes on once it ran); a holder that sends nothing still gives way.
TEST(FlowRuleTest, ALargeFrameIsItsDevicesFromItsFirstByteUntilItsActionRan)
{
    const std::size_t k = kSmall;
    FlowRule rule;
    Ids resumed, closed;
    const Poco::UUID up = idOf(1), waiter = idOf(2), other = idOf(3);
    rule.add(up, "a");
    rule.add(waiter, "a");
    rule.add(other, "b");
    Time t(std::chrono::seconds(1));
    EXPECT_TRUE(rule.held(up, 8 * k, t, resumed, closed));
    EXPECT_FALSE(rule.held(waiter, 2 * k, t, resumed, closed));
    // 60 s of 256 KiB/s, its charge unmoved: arrivals every 40 ms.
    for (int step = 0; step < 1500; ++step) {
        t += std::chrono::milliseconds(40);
        rule.arrived(up, t);
        rule.tick(t, resumed, closed);
    }
    EXPECT_TRUE(closed.empty());
    rule.requested("a", 16 * k);
    rule.completed(up, t, resumed);
    EXPECT_TRUE(resumed.empty());
    EXPECT_TRUE(rule.laneOf("a").isNull());
    EXPECT_EQ(16 * k, rule.largeBytes());
    EXPECT_FALSE(rule.held(up, 2 * k, t, resumed, closed));  // its next frame waits too
    t += 10 * FlowRule::kStalledLane;
    rule.tick(t, resumed, closed);
    EXPECT_TRUE(closed.empty());
    rule.ran("a", 16 * k, t, resumed);
    EXPECT_EQ(Ids{waiter}, resumed);
    EXPECT_EQ(2 * k, rule.largeBytes());
    EXPECT_TRUE(rule.held(other, 2 * k, t, resumed, closed));  // another device meanwhile
    rule.tick(t + FlowRule::kStalledLane, resumed, closed);
    EXPECT_EQ(Ids{waiter}, closed);
}

// Requests hold a device's connections that ask, and only until they drain; a
// connection's own frame does not hold the others.
TEST(FlowRuleTest, RequestsHoldTheDeviceUntilTheyDrain)
{
    FlowRule rule;
    Ids resumed, closed;
    const Poco::UUID a1 = idOf(1), a2 = idOf(2), b = idOf(3);
    rule.add(a1, "a");
    rule.add(a2, "a");
    rule.add(b, "b");
    EXPECT_TRUE(rule.full(a1));
    EXPECT_TRUE(rule.isHeldForRequests(a1));
    EXPECT_FALSE(rule.isHeld(a2));
    EXPECT_FALSE(rule.isHeld(b));
    EXPECT_TRUE(rule.anyHeldForRequests("a"));
    rule.drained("b", Time(), resumed);
    EXPECT_TRUE(resumed.empty());
    rule.drained("a", Time(), resumed);
    EXPECT_EQ(Ids{a1}, resumed);
    EXPECT_FALSE(rule.full(idOf(9)));
}

} // namespace

// Eight devices each send a whole large frame while the actions wait: a frame completed
// and waiting to run keeps its place among the granted lanes, so the later ones wait for
// room past the total instead of each being the first; once the actions run, every frame
// is read and runs in turn.
TEST(FlowRuleTest, LargeRequestsWaitingToRunKeepTheirPlaceAmongTheLanes)
{
    const std::size_t frame = 16 * kSmall, total = 4 * frame;
    FlowRule rule(total);
    Ids resumed, closed;
    const Time t(std::chrono::seconds(1));
    std::vector<std::string> devices;
    std::map<std::string, std::size_t> read;  // what each device's connection has read
    for (int i = 0; i < 8; ++i) {
        devices.push_back("d" + std::to_string(i));
        rule.add(idOf(i), devices.back());
    }
    std::set<int> held, done;
    std::deque<std::string> waiting;  // requests, in the order they wait to run
    // Reads connection `i` on, its buffer doubling, until its frame is whole (its request
    // made, then the frame completed) or it is held.
    auto readOn = [&](int i) {
        std::size_t& bytes = read[devices[i]];
        while (bytes < frame) {
            bytes = std::min(frame, std::max(2 * kSmall, 2 * bytes));
            if (!rule.held(idOf(i), bytes, t, resumed, closed)) {
                held.insert(i);
                return;
            }
        }
        rule.requested(devices[i], frame);
        waiting.push_back(devices[i]);
        rule.completed(idOf(i), t, resumed);
        done.insert(i);
    };
    for (int i = 0; i < 8; ++i)
        readOn(i);
    EXPECT_TRUE(closed.empty());
    EXPECT_LE(rule.largeBytes(), total + frame);
    EXPECT_LT(done.size(), 5u);
    EXPECT_EQ(8u, done.size() + held.size());

    // The actions run, one at a time; whoever is resumed reads on.
    while (!waiting.empty()) {
        const std::string device = waiting.front();
        waiting.pop_front();
        resumed.clear();
        rule.ran(device, frame, t, resumed);
        while (!resumed.empty()) {
            const int i = std::stoi(resumed.front().toString().substr(34));
            resumed.erase(resumed.begin());
            held.erase(i);
            readOn(i);
        }
        EXPECT_LE(rule.largeBytes(), total + frame);
    }
    EXPECT_EQ(8u, done.size());
    EXPECT_EQ(0u, rule.largeBytes());
}
