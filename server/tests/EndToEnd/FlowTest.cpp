// One phone's burst against the real binary: the phone is held to its share of the
// event loop, another phone's action runs after a few dozen of the burst's rather than
// after all of them, and every action of the burst runs, in order.
#include <csignal>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Fakes/Eventually.h"
#include "Model/Records.h"
#include "Phone.h"
#include "ServerProcess.h"

namespace {

const char* const kRemoteId = "e2e.flow";
const int kBurst = 2000;
// Where the other phone's action may land in the burst: a few dozen of the burst's run
// first with the bound (far fewer than this), all of them without it.
const std::size_t kLatestPlace = 500;

// "tick" notes its value in a file after a 5 ms nap, so the burst takes some 10 s.
std::string writeFlowRemote(const std::string& root, const std::string& notes)
{
    writeFile(root + "/flow/meta.prop", std::string("meta.id=") + kRemoteId + "\nmeta.name=Flow\nmeta.author=Tests\n");
    writeFile(root + "/flow/remote.lua",
              "local function note(text) local f = io.open('" + notes + "', 'a') f:write(text, '\\n') f:close() end\n"
              "actions.tick = function(n) os.sleep(5) note(n) end\n");
    return root;
}

std::vector<std::string> lines(const std::string& path)
{
    std::vector<std::string> result;
    std::string text = readFile(path);
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        result.push_back(text.substr(start, end - start));
    return result;
}

TEST(Flow, OnePhonesBurstHoldsBackOnlyThatPhoneAndRunsWholeInOrder)
{
    ServerProcess server;
    const std::string notes = server.home() + "/notes.txt";
    ASSERT_TRUE(server.startReady({"--remotes=" + writeFlowRemote(server.home() + "/fixture", notes)}))
        << server.output() << server.error();
    Phone burster(server.tcpPort());
    Phone other(server.tcpPort());
    burster.openRemote(kRemoteId);
    other.openRemote(kRemoteId);

    ByteVector burst;
    for (int i = 0; i < kBurst; ++i) {
        const ByteVector frame = client_frames::frameOf(Phone::action(kRemoteId, "tick", {std::to_string(i)}), "");
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    // One write; it blocks once the server stops reading, so it has a thread of its own.
    std::thread sender([&] { burster.socket().sendBytes(burst.data(), static_cast<int>(burst.size())); });
    const bool started = eventually([&] { return !lines(notes).empty(); }, std::chrono::seconds(30));
    if (started)
        other.send(Phone::action(kRemoteId, "tick", {"other"}));
    sender.join();
    ASSERT_TRUE(started) << readFile(server.logFile());

    ASSERT_TRUE(eventually([&] { return lines(notes).size() == kBurst + 1u; }, std::chrono::seconds(120)))
        << lines(notes).size() << " of " << kBurst + 1 << " actions ran";
    std::vector<std::string> ran = lines(notes);
    std::vector<std::string> burstRan;
    std::size_t place = ran.size();
    for (std::size_t i = 0; i < ran.size(); ++i) {
        if (ran[i] == "other")
            place = i;
        else
            burstRan.push_back(ran[i]);
    }
    EXPECT_LT(place, kLatestPlace);
    std::vector<std::string> expected;
    for (int i = 0; i < kBurst; ++i)
        expected.push_back(std::to_string(i));
    EXPECT_EQ(expected, burstRan);
    ASSERT_TRUE(server.signal(SIGTERM));
    EXPECT_EQ(0, server.waitForExit(std::chrono::milliseconds(30000)));
}

}  // namespace
