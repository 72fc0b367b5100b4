#include "Util/LoginLockout.h"

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Time = LoginLockout::Time;
using std::chrono::seconds;

Time at(int second) { return std::chrono::duration_cast<Time>(seconds(second)); }

} // namespace

// The few failures pass; the next one starts a wait of 1 s, and each failure after a
// wait doubles it, up to a minute.
TEST(LoginLockoutTest, TheWaitStartsAfterTheFewFailuresAndDoublesUpToAMinute)
{
    LoginLockout lockout;
    int now = 0;
    for (int i = 1; i < LoginLockout::kLockoutAfter; ++i)
        EXPECT_EQ(Time(0), lockout.fail("10.0.0.1", at(now))) << i;
    EXPECT_EQ(Time(0), lockout.wait("10.0.0.1", at(now)));
    const std::vector<int> waits = {1, 2, 4, 8, 16, 32, 60, 60};
    for (int expected : waits) {
        EXPECT_EQ(at(expected), lockout.fail("10.0.0.1", at(now)));
        EXPECT_EQ(at(expected), lockout.wait("10.0.0.1", at(now)));
        EXPECT_EQ(Time(0), lockout.wait("10.0.0.2", at(now)));  // another address is never held up
        now += expected;
        EXPECT_EQ(Time(0), lockout.wait("10.0.0.1", at(now))) << "the real user gets in once it is over";
        if (now > 50)
            break;  // the oldest failures leave the window from here on
    }
}

// Failures older than the window are forgotten, a success clears nothing, and the
// records are bounded.
TEST(LoginLockoutTest, OldFailuresAreForgottenAndTheRecordsAreBounded)
{
    LoginLockout lockout;
    for (int i = 0; i < LoginLockout::kLockoutAfter - 1; ++i)
        lockout.fail("10.0.0.1", at(i));
    EXPECT_EQ(Time(0), lockout.fail("10.0.0.1", at(60)));  // the first has left the window
    EXPECT_EQ(at(1), lockout.fail("10.0.0.1", at(60)));

    for (std::size_t i = 0; i < 2 * LoginLockout::kMaxTracked; ++i)
        lockout.fail("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), at(100));
    EXPECT_LE(lockout.tracked(), LoginLockout::kMaxTracked);
}

// Every order of failures of two addresses and of time passing, up to seven steps, as a
// caller makes them (an address is only checked, so can only fail, while it has no
// wait): an address waits only after the few failures within the window, never longer
// than the longest wait, and never for another address's failures.
TEST(LoginLockoutTest, EveryOrderOfFailuresAndTimeKeepsTheRule)
{
    const std::vector<int> steps = {0, 1, 2, 3};  // fail A, fail B, +1 s, +61 s
    std::vector<int> sequence;
    std::function<void(std::size_t)> walk = [&](std::size_t length) {
        if (length == 0) {
            LoginLockout lockout;
            std::vector<int> failuresOf[2];
            int now = 0;
            for (int step : sequence) {
                if (step >= 2) {
                    now += step == 2 ? 1 : 61;
                    continue;
                }
                const std::string address = step == 0 ? "A" : "B";
                if (lockout.wait(address, at(now)) != Time(0))
                    continue;
                std::vector<int>& mine = failuresOf[step];
                mine.push_back(now);
                int inWindow = 0;
                for (int t : mine)
                    inWindow += now - t < 60 ? 1 : 0;
                const Time wait = lockout.fail(address, at(now));
                ASSERT_EQ(inWindow >= LoginLockout::kLockoutAfter, wait > Time(0));
                ASSERT_LE(wait, Time(LoginLockout::kLongestWait));
                const std::string other = step == 0 ? "B" : "A";
                const std::vector<int>& theirs = failuresOf[1 - step];
                if (theirs.size() < static_cast<std::size_t>(LoginLockout::kLockoutAfter)) {
                    ASSERT_EQ(Time(0), lockout.wait(other, at(now)));
                }
            }
            ASSERT_EQ(Time(0), lockout.wait("A", at(now + 60)));
            ASSERT_EQ(Time(0), lockout.wait("B", at(now + 60)));
            return;
        }
        for (int step : steps) {
            sequence.push_back(step);
            walk(length - 1);
            sequence.pop_back();
        }
    };
    for (std::size_t length = 1; length <= 7; ++length)
        walk(length);
}

namespace {

std::string addressOf(std::size_t i)
{
    return "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
}

// Guessers at `count` addresses answer wrongly once a second for two minutes, each
// whenever its address may be checked; the answers checked, per address.
std::vector<int> guessFrom(std::size_t count)
{
    LoginLockout lockout;
    std::vector<int> checked(count, 0);
    for (int second = 0; second < 120; ++second)
        for (std::size_t i = 0; i < count; ++i)
            if (lockout.wait(addressOf(i), at(second)) == Time(0)) {
                ++checked[i];
                lockout.fail(addressOf(i), at(second));
            }
    return checked;
}

} // namespace

// An address locked out after 35 s of wrong answers stays locked however many other
// addresses answer wrongly meanwhile: a full table makes no room by forgetting it.
TEST(LoginLockoutTest, ALockOutInForceOutlastsAFullTable)
{
    LoginLockout lockout;
    const std::string guesser = "10.0.0.1";
    Time now(0);
    const Time step = std::chrono::milliseconds(100);
    for (; now < at(35) || lockout.wait(guesser, now) == Time(0); now += step)
        if (lockout.wait(guesser, now) == Time(0))
            lockout.fail(guesser, now);
    ASSERT_GT(lockout.wait(guesser, now), Time(0));
    for (std::size_t i = 0; i < LoginLockout::kMaxTracked + 100; ++i)
        lockout.fail(addressOf(i), now);
    EXPECT_GT(lockout.wait(guesser, now), Time(0)) << "its right answer would be let in";
    EXPECT_LE(lockout.tracked(), LoginLockout::kMaxTracked);
}

// From more addresses than the table holds, no address has more answers checked than a
// lone guesser, so the answers checked stay within what the table's room of addresses
// can have.
TEST(LoginLockoutTest, MoreAddressesThanRoomHaveNoMoreAnswersCheckedThanRoomAllows)
{
    const int alone = guessFrom(1)[0];
    for (std::size_t count : {std::size_t(1000), std::size_t(1100), std::size_t(4096)}) {
        const std::vector<int> checked = guessFrom(count);
        long total = 0;
        for (int n : checked) {
            ASSERT_LE(n, alone) << count << " addresses";
            total += n;
        }
        EXPECT_LE(total, static_cast<long>(std::min(count, LoginLockout::kMaxTracked)) * alone) << count << " addresses";
    }
}

// Guessers from more addresses than a home network has, as measured: 1 100 addresses
// answering wrongly once every 50 s for three minutes, and 4 096 addresses answering
// once within 4 s. Every second of it a phone from a fresh address, and one from an
// address whose phone logged in seconds before, may log in; the latter's wrong answers
// are still counted.
TEST(LoginLockoutTest, GuessersOfALargeNetworkLeaveRoomForAFreshPhoneAndOneThatLoggedInBefore)
{
    struct Scenario
    {
        const char* name;
        std::size_t addresses;
        int period;  // seconds between an address's answers; 0: one answer
        int seconds;
    };
    for (const Scenario& s : {Scenario{"1 100 every 50 s", 1100, 50, 180}, Scenario{"4 096 once", 4096, 0, 60}}) {
        LoginLockout lockout;
        const std::string known = "10.9.0.1";
        lockout.succeed(known, at(0));
        int refusedFresh = 0;
        int refusedKnown = 0;
        for (int second = 1; second <= s.seconds; ++second) {
            for (std::size_t i = 0; i < s.addresses; ++i) {
                const int first = s.period > 0 ? static_cast<int>(i * s.period / s.addresses) : static_cast<int>(i / 1024);
                const bool answers = s.period > 0 ? second % s.period == first % s.period : second - 1 == first;
                if (answers && lockout.wait(addressOf(i), at(second)) == Time(0))
                    lockout.fail(addressOf(i), at(second));
            }
            const std::string fresh = "10.9.1." + std::to_string(second % 256) + "." + std::to_string(second / 256);
            refusedFresh += lockout.wait(fresh, at(second)) > Time(0) ? 1 : 0;
            refusedKnown += lockout.wait(known, at(second)) > Time(0) ? 1 : 0;
        }
        EXPECT_EQ(0, refusedFresh) << s.name;
        EXPECT_EQ(0, refusedKnown) << s.name;
        for (int i = 0; i < LoginLockout::kLockoutAfter - 1; ++i)
            EXPECT_EQ(Time(0), lockout.fail(known, at(s.seconds)));
        EXPECT_EQ(at(1), lockout.fail(known, at(s.seconds))) << s.name << ": its answers are counted";
    }
}

namespace {

// The rule with unbounded memory, and room for `room` addresses that hold something (a
// failure in the window, a wait): an address that holds nothing is refused while that
// many others do, unless a phone logged in from it within the last day (one of the
// latest `knownRoom` such addresses), which `knownRoom` places more are kept for. Times
// in milliseconds.
struct LockoutModel
{
    std::size_t room;
    std::size_t knownRoom;
    std::map<std::string, std::vector<long>> failures;
    std::map<std::string, long> lockedUntil;
    std::map<std::string, long> loggedIn;  // the latest knownRoom addresses

    long freeAt(const std::string& address) const
    {
        const auto times = failures.find(address);
        const long last = times == failures.end() || times->second.empty() ? 0 : times->second.back() + 60000;
        const auto locked = lockedUntil.find(address);
        return std::max(last, locked == lockedUntil.end() ? 0 : locked->second);
    }
    bool known(const std::string& address, long now) const
    {
        const auto it = loggedIn.find(address);
        return it != loggedIn.end() && now - it->second < 86400000L;
    }
    // The earliest time a place comes back for `address`; 0 when it holds one or one is free.
    long roomAt(const std::string& address, long now) const
    {
        if (freeAt(address) > now)
            return 0;
        std::vector<long> others;
        for (const auto& entry : failures)
            if (entry.first != address && freeAt(entry.first) > now)
                others.push_back(freeAt(entry.first));
        if (others.size() < room || (known(address, now) && others.size() < room + knownRoom))
            return 0;
        return *std::min_element(others.begin(), others.end());
    }
    long lockWait(const std::string& address, long now) const
    {
        const auto locked = lockedUntil.find(address);
        return locked == lockedUntil.end() || locked->second <= now ? 0 : locked->second - now;
    }
    // The wait this failure starts, or -1 when it is refused for room.
    long fail(const std::string& address, long now)
    {
        if (roomAt(address, now) != 0)
            return -1;
        std::vector<long>& times = failures[address];
        times.push_back(now);
        const long inWindow = std::count_if(times.begin(), times.end(), [now](long t) { return now - t < 60000; });
        if (inWindow < LoginLockout::kLockoutAfter)
            return 0;
        const long wait = std::min(60000L, 1000L << std::min<long>(inWindow - LoginLockout::kLockoutAfter, 6));
        lockedUntil[address] = std::max(lockedUntil[address], now + wait);
        return wait;
    }
    void succeed(const std::string& address, long now)
    {
        loggedIn[address] = now;
        if (loggedIn.size() <= knownRoom)
            return;
        // Of the others, the one that logged in longest ago goes (the first name of
        // those at once).
        auto oldest = loggedIn.end();
        for (auto it = loggedIn.begin(); it != loggedIn.end(); ++it)
            if (it->first != address && (oldest == loggedIn.end() || it->second < oldest->second))
                oldest = it;
        loggedIn.erase(oldest);
    }
};

Time ms(long value) { return std::chrono::milliseconds(value); }

} // namespace

// Random orders of failures (at any time, as a race between a check and a failure makes
// them) and logins of six addresses and of time passing, against a table with room for
// three and two more for addresses a phone logged in from: what the table remembers
// agrees with the unbounded rule, a lock-out in force and a count in the window are
// never lost, an address a phone logged in from within the day is never refused for
// room while it is one of the latest two, and one refused for room is told to wait
// exactly until the first place comes back.
TEST(LoginLockoutTest, AFullTableAgreesWithTheUnboundedRuleAgainstTheModel)
{
    const std::vector<std::string> addresses = {"A", "B", "C", "D", "E", "F"};
    const std::vector<long> steps = {0, 500, 1000, 7000, 61000, 86400000L};
    std::mt19937 random(7);
    for (int run = 0; run < 3000; ++run) {
        LoginLockout lockout(3, 2);
        LockoutModel model{3, 2, {}, {}, {}};
        long now = 0;
        for (int op = 0; op < 60; ++op) {
            const unsigned kind = random() % 8;
            if (kind < 2) {
                now += steps[random() % (steps.size() - (random() % 8 == 0 ? 0 : 1))];
            } else if (kind == 2) {
                const std::string& address = addresses[random() % addresses.size()];
                model.succeed(address, now);
                lockout.succeed(address, ms(now));
            } else {
                const std::string& address = addresses[random() % addresses.size()];
                const long roomAt = model.roomAt(address, now);
                const long expected = model.fail(address, now);
                const Time got = lockout.fail(address, ms(now));
                if (expected < 0) {
                    ASSERT_EQ(ms(roomAt - now), got) << "run " << run << " op " << op;
                } else {
                    ASSERT_EQ(ms(expected), got) << "run " << run << " op " << op;
                }
            }
            for (const std::string& address : addresses) {
                const long roomAt = model.roomAt(address, now);
                const Time got = lockout.wait(address, ms(now));
                if (roomAt == 0) {
                    ASSERT_EQ(ms(model.lockWait(address, now)), got) << "run " << run << " op " << op << " " << address;
                } else {
                    ASSERT_EQ(ms(roomAt - now), got) << "run " << run << " op " << op << " " << address;
                }
            }
            ASSERT_LE(lockout.tracked(), 5u);
        }
    }
}
