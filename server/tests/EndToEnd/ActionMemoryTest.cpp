// What the real binary holds once large actions have run: what their scripts keep, not
// the arguments they were handed, and what it freed goes back to the system. Loopback
// has all of 127.0.0.0/8: a client bound to 127.0.0.x stands for another address.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Fakes/ClientFrames.h"
#include "Fakes/Eventually.h"
#include "Fakes/HttpCall.h"
#include "Fakes/ResidentMemory.h"
#include "Model/Framing.h"
#include "Phone.h"
#include "NotingServer.h"
#include "ServerProcess.h"

namespace {

const char* const kRemoteId = kNotingRemoteId;
const std::size_t kMiB = 1024 * 1024;

// The largest action: its padding, which the script drops, and `tag`, which it notes.
ByteVector largestAction(const std::string& tag)
{
    return client_frames::frameOf(
        Phone::action(kRemoteId, "big", {std::string(static_cast<std::size_t>(kMaxFrameSize) - 4096, 'p'), tag}), "");
}

class ActionMemoryTest : public NotingServerTest
{
protected:
    // Whether the server's resident memory comes within `bound` above `baseline` in time;
    // `last` gets the last reading.
    bool residentWithin(std::size_t baseline, std::size_t bound, std::size_t& last)
    {
        return eventually(
            [&] {
                last = statusBytes("VmRSS", server.pid());
                return last < baseline + bound;
            },
            std::chrono::seconds(30), std::chrono::milliseconds(100));
    }

    // `count` phones of `address`, each with the noting remote open in a session (an
    // instance) of its own.
    std::vector<std::unique_ptr<Phone>> sessionsOf(int count, const std::string& address)
    {
        std::vector<std::unique_ptr<Phone>> phones;
        for (int i = 0; i < count; ++i) {
            phones.push_back(std::make_unique<Phone>(server.tcpPort(), address));
            phones.back()->openRemote(kRemoteId);
        }
        return phones;
    }

    // Once `phones` each ran a largest action: the server comes back within 16 MiB of
    // `before` (less than one kept argument; some 1 MiB is seen) and none of them was
    // closed. Not judged under a sanitizer, whose shadow memory and quarantine weigh in
    // the resident size.
    void expectNoArgumentKept(std::size_t before, const std::vector<std::unique_ptr<Phone>>& phones,
                              const std::string& what)
    {
        if (kSanitized)
            return;
        std::size_t held = 0;
        EXPECT_TRUE(residentWithin(before, 16 * kMiB, held))
            << "+" << (static_cast<double>(held) - static_cast<double>(before)) / kMiB << " MiB after " << phones.size()
            << " " << what << ", " << before / kMiB << " MiB before";
        for (auto& phone : phones)
            EXPECT_FALSE(closedByServer(phone->socket()));
    }
};

// Thirty sessions of one address, each its own instance, each send one largest action
// one after another (nothing waits: each runs as it arrives). While they stay connected
// the server holds about what it held before them: no instance keeps its 16 MiB argument
// as garbage for its lifetime (thirty would be some 500 MB).
TEST_F(ActionMemoryTest, SessionsThatRanALargeActionEachDoNotKeepItsArgument)
{
    const int sessions = 30;
    const std::vector<std::unique_ptr<Phone>> phones = sessionsOf(sessions, "127.0.0.2");
    const std::size_t before = statusBytes("VmRSS", server.pid());
    for (int i = 0; i < sessions; ++i) {
        const std::string tag = "big" + std::to_string(i);
        const ByteVector frame = largestAction(tag);
        phones[static_cast<std::size_t>(i)]->socket().sendBytes(frame.data(), static_cast<int>(frame.size()));
        ASSERT_TRUE(eventually([&] { return noted(notes, tag); }, std::chrono::seconds(60))) << tag;
        // A sanitized server takes seconds for each: the phones still waiting say they are
        // there, as a phone does, or the two-minute silence rule would close them.
        if (kSanitized)
            for (auto& phone : phones)
                phone->send(Packet().setKeepAlive(true));
    }
    expectNoArgumentKept(before, phones, "sessions' largest actions");
}

// Twelve sessions of one address, each its own instance, each send one largest action
// while a slow action of that address holds them waiting; let go, they run in turn. Once
// they have run, the server holds about what it held before them (twelve kept arguments
// would be some 170 MB).
TEST_F(ActionMemoryTest, SessionsWhoseLargeActionsWaitedBehindASlowOneDoNotKeepTheirArguments)
{
    const int sessions = 12;
    const std::string flag = server.home() + "/go";
    Phone slow(server.tcpPort(), "127.0.0.3");
    slow.openRemote(kRemoteId);
    const std::vector<std::unique_ptr<Phone>> phones = sessionsOf(sessions, "127.0.0.3");
    const std::size_t before = statusBytes("VmRSS", server.pid());
    slow.send(Phone::action(kRemoteId, "slow", {flag, "slow"}));
    const ByteVector frame = largestAction("big");
    std::vector<std::thread> senders;
    for (auto& phone : phones)
        senders.emplace_back([&frame, &phone] { phone->sendWhole(frame); });
    // The first frames are in and waiting before the slow action ends.
    eventually([&] { return statusBytes("VmRSS", server.pid()) > before + 16 * kMiB; }, std::chrono::seconds(30));
    writeFile(flag, "");
    EXPECT_TRUE(allNoted(notes, "big", sessions)) << notedCount(notes, "big");
    for (std::thread& sender : senders)
        sender.join();
    EXPECT_TRUE(noted(notes, "slow"));
    expectNoArgumentKept(before, phones, "waiting sessions' largest actions");
}

// Six phones of six addresses each upload one largest action at once; the actions run
// and the phones close: the server gives what it took for their frames back to the
// system (some 100 MB passed through it).
TEST_F(ActionMemoryTest, WhatLargeFramesTookGoesBackToTheSystemOnceTheirPhonesClose)
{
    const int phones = 6;
    const std::size_t before = statusBytes("VmRSS", server.pid());
    {
        std::vector<std::unique_ptr<Phone>> open;
        for (int i = 0; i < phones; ++i) {
            open.push_back(std::make_unique<Phone>(server.tcpPort(), "127.0.4." + std::to_string(i + 1)));
            open.back()->openRemote(kRemoteId);
        }
        std::vector<ByteVector> frames;
        for (int i = 0; i < phones; ++i)
            frames.push_back(largestAction("upload" + std::to_string(i)));
        std::vector<std::thread> uploads;
        for (int i = 0; i < phones; ++i)
            uploads.emplace_back([&, i] {
                const ByteVector& frame = frames[static_cast<std::size_t>(i)];
                open[static_cast<std::size_t>(i)]->socket().sendBytes(frame.data(), static_cast<int>(frame.size()));
            });
        for (std::thread& upload : uploads)
            upload.join();
        for (int i = 0; i < phones; ++i)
            ASSERT_TRUE(eventually([&] { return noted(notes, "upload" + std::to_string(i)); }, std::chrono::seconds(120)))
                << i;
    }
    if (kSanitized)
        return;
    // Less than one largest frame (some 1 MiB is seen: the C library's arenas, the log,
    // the server's memory of closed connections), where the C library kept several.
    std::size_t held = 0;
    EXPECT_TRUE(residentWithin(before, 16 * kMiB, held))
        << "+" << (static_cast<double>(held) - static_cast<double>(before)) / kMiB << " MiB after " << phones
        << " phones' largest actions and their close, " << before / kMiB << " MiB before";
}

}  // namespace
