#pragma once

#include <chrono>
#include <ctime>

// Steps the clocks this process reads through clock_gettime (the wall clock and the
// steady one, each on its own), as an administrator or a time service steps a machine's
// clock: every caller, libraries included, sees the shifted time until the step is undone.
// Link ClockStep.cpp into the test executable that uses it; with no step the real clocks
// answer untouched.
namespace clock_step {

// Adds `by` to what `clock` (CLOCK_REALTIME or CLOCK_MONOTONIC) answers from now on.
void step(clockid_t clock, std::chrono::nanoseconds by);
// Takes every step back.
void reset();

// Undoes every step at the end of a scope.
struct Undo
{
    Undo() = default;
    Undo(const Undo&) = delete;
    Undo& operator=(const Undo&) = delete;
    ~Undo() { reset(); }
};

}  // namespace clock_step
