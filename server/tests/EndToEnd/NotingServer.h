#pragma once

#include <chrono>
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "ServerProcess.h"

// A remote whose actions write their tag as a line of `notes`: "mark" (tag), "big"
// (padding that only weighs, tag) and "slow" (waits until the file `flag` is there, tag),
// so that a test sees which actions ran. Returns `root`.
inline const char* const kNotingRemoteId = "e2e.notes";

inline std::string writeNotingRemote(const std::string& root, const std::string& notes)
{
    writeFile(root + "/notes/meta.prop", std::string("meta.id=") + kNotingRemoteId + "\nmeta.name=Notes\nmeta.author=Tests\n");
    writeFile(root + "/notes/remote.lua",
              "local function note(text) local f = io.open('" + notes + "', 'a') f:write(text, '\\n') f:close() end\n"
              "actions.big = function(pad, tag) note(tag) end\n"
              "actions.mark = function(tag) note(tag) end\n"
              "actions.slow = function(flag, tag)\n"
              "  local f = io.open(flag) while not f do os.sleep(20) f = io.open(flag) end f:close() note(tag)\n"
              "end\n");
    return root;
}

// Whether `tag` is a line of the file `path`.
inline bool noted(const std::string& path, const std::string& tag)
{
    for (const std::string& line : fileLines(path))
        if (line == tag)
            return true;
    return false;
}

// The real binary started on the noting remote, stopped by SIGTERM after the test.
class NotingServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        notes = server.home() + "/notes.txt";
        ASSERT_TRUE(server.startReady({"--remotes=" + writeNotingRemote(server.home() + "/fixture", notes)}))
            << server.output() << server.error();
    }

    void TearDown() override
    {
        ASSERT_TRUE(server.signal(SIGTERM));
        EXPECT_EQ(0, server.waitForExit(std::chrono::milliseconds(60000)));
    }

    ServerProcess server;
    std::string notes;
};
