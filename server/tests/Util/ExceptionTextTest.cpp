#include <stdexcept>

#include <gtest/gtest.h>
#include <Poco/Exception.h>

#include "Util/ExceptionText.h"

namespace {

template <class Throw>
std::string textOf(Throw raise, const char* unknown = "unknown exception")
{
    try {
        raise();
    } catch (...) {
        return currentExceptionText(unknown);
    }
    return "not thrown";
}

} // namespace

TEST(ExceptionText, GivesDisplayTextMessageOrTheUnknownText)
{
    EXPECT_EQ("Not found: remote x", textOf([] { throw Poco::NotFoundException("remote x"); }));
    EXPECT_EQ("bad", textOf([] { throw std::runtime_error("bad"); }));
    EXPECT_EQ("unknown exception", textOf([] { throw 42; }));
    EXPECT_EQ("timer: unknown exception", textOf([] { throw 42; }, "timer: unknown exception"));
}
