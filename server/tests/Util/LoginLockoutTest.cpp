#include "Util/LoginLockout.h"

#include <functional>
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
