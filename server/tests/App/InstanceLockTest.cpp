#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include <Poco/Exception.h>

#include "App/InstanceLock.h"
#include "TempFolder.h"

// A lock is held per open file: a second holder in the same process meets it as a
// second server would.
TEST(InstanceLock, ASecondHolderIsRefusedAndNamesTheFirstUntilItGoes)
{
    TempFolder folder;
    const std::string path = folder.file("zrserver.lock");
    // A file left by a server that ended holds its id: the lock is free all the same.
    TempFolder::write(path, "999999\n");
    {
        InstanceLock first;
        ASSERT_TRUE(first.acquire(path));
        EXPECT_TRUE(first.held());
        EXPECT_EQ(std::to_string(::getpid()) + "\n", TempFolder::read(path));

        InstanceLock second;
        EXPECT_FALSE(second.acquire(path));
        EXPECT_FALSE(second.held());
        EXPECT_EQ(::getpid(), second.holder());
    }
    InstanceLock next;
    EXPECT_TRUE(next.acquire(path));
}

TEST(InstanceLock, AFileThatCannotBeMadeThrowsNamingIt)
{
    TempFolder folder;
    const std::string missing = folder.file("gone/zrserver.lock");
    InstanceLock lock;
    try
    {
        lock.acquire(missing);
        FAIL() << "no exception";
    }
    catch (const Poco::FileException& e)
    {
        EXPECT_NE(std::string::npos, e.displayText().find(missing)) << e.displayText();
    }
    EXPECT_FALSE(lock.held());
}
