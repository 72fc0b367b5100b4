#include "Util/AtomicFile.h"

#include <algorithm>
#include <vector>

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <Poco/Exception.h>
#include <Poco/File.h>

#include "App/TempFolder.h"

namespace {

class AtomicFileTest : public ::testing::Test
{
protected:
    void TearDown() override { setAtomicFileBeforeRename(nullptr); }

    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        Poco::File(folder.path()).list(names);
        std::sort(names.begin(), names.end());
        return names;
    }

    // Dates the file back a minute, as a leftover of an earlier run would be.
    static void age(const std::string& path)
    {
        const timeval past[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
        ::utimes(path.c_str(), past);
    }

    TempFolder folder;
    const std::string path = folder.file("settings.prop");
};

TEST_F(AtomicFileTest, FaultBetweenWriteAndRenameLeavesTheOldContent)
{
    writeFileAtomically(path, "old", 0644);
    setAtomicFileBeforeRename([](const std::string&) { throw Poco::IOException("injected"); });
    EXPECT_THROW(writeFileAtomically(path, "new", 0644), Poco::IOException);
    EXPECT_EQ("old", TempFolder::read(path));
    EXPECT_EQ(std::vector<std::string>{"settings.prop"}, entries());
}

TEST_F(AtomicFileTest, WriterKilledBeforeTheRenameLeavesTheOldContentAndALeftoverRemovedLater)
{
    writeFileAtomically(path, "old", 0644);
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        setAtomicFileBeforeRename([](const std::string&) { ::_exit(0); });
        writeFileAtomically(path, std::string(100000, 'n'), 0644);
        ::_exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ("old", TempFolder::read(path));
    const std::vector<std::string> left = entries();
    ASSERT_EQ(2u, left.size());
    EXPECT_EQ(0u, left[0].find(".settings.prop.saving-")) << left[0];

    // Too young to tell from a writer that has not locked it yet; then old enough.
    EXPECT_EQ(0u, removeLeftoverTemporaries(path));
    age(folder.file(left[0]));
    EXPECT_EQ(1u, removeLeftoverTemporaries(path));
    EXPECT_EQ(std::vector<std::string>{"settings.prop"}, entries());
}

TEST_F(AtomicFileTest, LeftoverRemovalSparesLiveWritersAndOtherFiles)
{
    // The writer at work holds its file locked, however old the file looks.
    std::size_t removedDuringWrite = 99;
    setAtomicFileBeforeRename([&](const std::string& temporary) {
        age(temporary);
        removedDuringWrite = removeLeftoverTemporaries(path);
    });
    writeFileAtomically(path, "new", 0644);
    EXPECT_EQ(0u, removedDuringWrite);
    EXPECT_EQ("new", TempFolder::read(path));

    // The older unmarked form is taken only when asked for; other names never.
    for (const char* name : {".settings.prop.Ab12Cd", ".settings.prop.backup1", ".other.saving-Ab12Cd"})
    {
        TempFolder::write(folder.file(name), "x");
        age(folder.file(name));
    }
    EXPECT_EQ(0u, removeLeftoverTemporaries(path));
    EXPECT_EQ(1u, removeLeftoverTemporaries(path, true));
    EXPECT_EQ((std::vector<std::string>{".other.saving-Ab12Cd", ".settings.prop.backup1", "settings.prop"}),
              entries());
}

TEST_F(AtomicFileTest, KeepsTheModeAndWritesThroughASymbolicLink)
{
    writeFileAtomically(path, "old", 0640);
    writeFileAtomically(path, "new", kKeepFileMode);
    struct stat info;
    ASSERT_EQ(0, ::stat(path.c_str(), &info));
    EXPECT_EQ(0640u, info.st_mode & 0777);

    const std::string link = folder.file("link.prop");
    ASSERT_EQ(0, ::symlink(path.c_str(), link.c_str()));
    writeFileAtomically(link, "through", kKeepFileMode);
    ASSERT_EQ(0, ::lstat(link.c_str(), &info));
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ("through", TempFolder::read(path));
}

} // namespace
