#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include <Poco/Exception.h>
#include <Poco/File.h>

#include "App/PidFile.h"
#include "TempFolder.h"

TEST(PidFile, WritesTheIdOverAnOldFileAndRemovesOnlyItsOwnContent)
{
    TempFolder folder;
    const std::string path = folder.file("zrserver.pid");
    TempFolder::write(path, "123456789\nstale\n");
    {
        PidFile file;
        file.write(path);
        EXPECT_EQ(std::to_string(::getpid()) + "\n", TempFolder::read(path));
    }
    EXPECT_FALSE(Poco::File(path).exists());

    // Another process's id written meanwhile stays.
    {
        PidFile file;
        file.write(path);
        TempFolder::write(path, "42\n");
    }
    EXPECT_EQ("42\n", TempFolder::read(path));
}

TEST(PidFile, RefusesWhatItCannotWriteAndAnythingButARegularFile)
{
    TempFolder folder;
    const std::string target = folder.file("target");
    TempFolder::write(target, "kept");
    ASSERT_EQ(0, ::symlink(target.c_str(), folder.file("link").c_str()));
    ASSERT_EQ(0, ::mkfifo(folder.file("pipe").c_str(), 0600));
    Poco::File(folder.file("folder")).createDirectories();
    for (const std::string& path :
         {folder.file("gone/zrserver.pid"), folder.file("link"), folder.file("pipe"), folder.file("folder")})
    {
        PidFile file;
        try
        {
            file.write(path);
            ADD_FAILURE() << "no exception for " << path;
        }
        catch (const Poco::FileException& e)
        {
            EXPECT_NE(std::string::npos, e.displayText().find(path)) << e.displayText();
        }
    }
    EXPECT_EQ("kept", TempFolder::read(target));
}
