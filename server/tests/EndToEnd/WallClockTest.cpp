// The real binary with its wall clock stepped (a preloaded library moves it for that
// process alone): the two minutes of silence after which a connection is closed are
// measured on the steady clock, so a step of the wall clock closes no phone.
#include <chrono>
#include <csignal>
#include <string>

#include <gtest/gtest.h>
#include <Poco/Net/DatagramSocket.h>

#include "Fakes/Eventually.h"
#include "Fakes/HttpCall.h"
#include "Fakes/ResidentMemory.h"
#include "NotingServer.h"
#include "Phone.h"
#include "ServerProcess.h"

namespace {

// A phone logs in; then the server's wall clock steps three minutes forward. Peers' lines
// past the throttle's window make the Manager's timer write their count once the window
// is over: by then it has swept the connections at least once with the clock stepped.
// The phone is still connected and its action runs.
TEST(WallClock, AStepOfTheWallClockClosesNoPhone)
{
    // A preloaded library would come before a sanitizer's runtime, which refuses that.
    if (kSanitized)
        GTEST_SKIP() << "the wall clock is stepped by a preloaded library";
    ServerProcess server;
    const std::string notes = server.home() + "/notes.txt", step = server.home() + "/wall-step";
    writeFile(step, "0");
    server.setEnv("LD_PRELOAD", ZR_WALL_CLOCK_STEP);
    server.setEnv("ZR_WALL_STEP_FILE", step);
    ASSERT_TRUE(server.startReady({"--remotes=" + writeNotingRemote(server.home() + "/fixture", notes)}))
        << server.output() << server.error();
    Phone phone(server.tcpPort(), "127.0.0.2");
    phone.openRemote(kNotingRemoteId);
    phone.send(Phone::action(kNotingRemoteId, "mark", {"before"}));
    ASSERT_TRUE(eventually([&] { return noted(notes, "before"); }, std::chrono::seconds(30)));

    writeFile(step, "180");
    Poco::Net::DatagramSocket udp(Poco::Net::SocketAddress("127.0.0.3", 0));
    const Poco::Net::SocketAddress target("127.0.0.1", static_cast<Poco::UInt16>(server.udpPort()));
    for (int i = 0; i < 30; ++i)
        udp.sendTo("x", 1, target);
    ASSERT_TRUE(server.waitForLog("more lines caused by peers left out", std::chrono::milliseconds(40000)))
        << readFile(server.logFile());

    EXPECT_FALSE(closedByServer(phone.socket()));
    phone.send(Phone::action(kNotingRemoteId, "mark", {"after"}));
    EXPECT_TRUE(eventually([&] { return noted(notes, "after"); }, std::chrono::seconds(30)));
    ASSERT_TRUE(server.signal(SIGTERM));
    EXPECT_EQ(0, server.waitForExit(std::chrono::milliseconds(60000)));
}

}  // namespace
