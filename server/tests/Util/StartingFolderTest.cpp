#include "Util/StartingFolder.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <Poco/Path.h>

namespace {

// As a daemon does: the current folder changes after the start; relative paths still
// name the starting folder's entries.
TEST(StartingFolder, ResolvesAgainstTheFolderRememberedNotTheCurrentOne)
{
    const std::string before = Poco::Path::current();
    char start[] = "/tmp/startingXXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(start));
    ASSERT_EQ(0, ::chdir(start));
    StartingFolder::remember();
    ASSERT_EQ(0, ::chdir("/"));

    struct Case
    {
        std::string path;
        std::string expected;
    };
    const Case cases[] = {
        {"mine", std::string(start) + "/mine"},
        {"a/b/", std::string(start) + "/a/b/"},
        {"../up", "/tmp/up"},  // read as a path, not looked up
        {"/abs/olute", "/abs/olute"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, StartingFolder::resolve(c.path)) << c.path;

    ASSERT_EQ(0, ::chdir(before.c_str()));
    ::rmdir(start);
}

} // namespace
