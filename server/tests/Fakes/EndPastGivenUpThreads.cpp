// Linked into the test programs whose tests give up on threads (a script, a pre-load or
// a handler that never returns). Such a thread may still run when every test has, and
// reach what the process's exit destroys (loggers, static objects): the program then ends
// as the server does, through _Exit, once gtest has reported everything, after the leak
// check of a sanitized build. A program that gave up on no thread ends normally.
#include <gtest/gtest.h>

#include "Util/Graveyard.h"

namespace {

class EndPastGivenUpThreads : public ::testing::EmptyTestEventListener
{
    void OnTestProgramEnd(const ::testing::UnitTest& unit) override
    {
        if (Graveyard::abandoned() == 0)
            return;
        Graveyard::endProcess(unit.Passed() ? 0 : 1);
    }
};

[[maybe_unused]] const bool kRegistered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new EndPastGivenUpThreads);
    return true;
}();

}  // namespace
