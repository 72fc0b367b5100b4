#pragma once

#include <chrono>
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "Fakes/Eventually.h"

#include "ServerProcess.h"

// A remote whose actions write their tag as a line of `notes`: "mark" (tag), "big"
// (padding that only weighs, tag), "slow" (waits until the file `flag` is there, tag) and
// "nap" (notes its tag, then sleeps `ms`), so that a test sees which actions ran; "bulk"
// takes any arguments and does nothing. Returns `root`.
inline const char* const kNotingRemoteId = "e2e.notes";

inline std::string writeNotingRemote(const std::string& root, const std::string& notes)
{
    writeFile(root + "/notes/meta.prop", std::string("meta.id=") + kNotingRemoteId + "\nmeta.name=Notes\nmeta.author=Tests\n");
    writeFile(root + "/notes/remote.lua",
              "local function note(text) local f = io.open('" + notes + "', 'a') f:write(text, '\\n') f:close() end\n"
              "actions.big = function(pad, tag) note(tag) end\n"
              "actions.mark = function(tag) note(tag) end\n"
              "actions.nap = function(ms, tag) note(tag) os.sleep(tonumber(ms)) end\n"
              "actions.bulk = function() end\n"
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

// How many lines of the file `path` are `tag`.
inline std::size_t notedCount(const std::string& path, const std::string& tag)
{
    std::size_t count = 0;
    for (const std::string& line : fileLines(path))
        count += line == tag ? 1 : 0;
    return count;
}

// Whether `count` lines of `path` come to be `tag`, waiting as long as their number keeps
// moving: it fails only when no more of them come for `quiet`. Actions that run one at a
// time take what the machine gives them (a sanitized build several seconds each).
inline bool allNoted(const std::string& path, const std::string& tag, std::size_t count,
                     std::chrono::milliseconds quiet = std::chrono::seconds(60))
{
    for (;;) {
        const std::size_t seen = notedCount(path, tag);
        if (seen >= count)
            return true;
        if (!eventually([&] { return notedCount(path, tag) != seen; }, quiet, std::chrono::milliseconds(50)))
            return false;
    }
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
