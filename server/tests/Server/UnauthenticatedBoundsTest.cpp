#include "Server/UnauthenticatedBounds.h"
#include "Server/ConnectionFlow.h"

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bounds = UnauthenticatedBounds;

Poco::UUID idOf(int i)
{
    char text[40];
    std::snprintf(text, sizeof(text), "00000000-0000-0000-0000-%012d", i);
    return Poco::UUID(text);
}

std::vector<Poco::UUID> ids(const Bounds::GiveWays& given)
{
    std::vector<Poco::UUID> out;
    for (const Bounds::GiveWay& giver : given)
        out.push_back(giver.id);
    return out;
}

} // namespace

// At the cap of places a newcomer takes the place of the oldest connection of the
// addresses holding most, but one that shook hands only when its address has no other:
// a phone at the password prompt outlasts a flood of connections that sent nothing,
// from any number of addresses.
TEST(UnauthenticatedBoundsTest, APhoneThatShookHandsKeepsItsPlaceAheadOfTheSilentOnes)
{
    Bounds bounds(Bounds::Limits{4});
    EXPECT_TRUE(bounds.enter(idOf(0), "phone").empty());
    bounds.shookHands(idOf(0));
    // Every address of the flood holds one place, as the phone's does: before, the
    // phone was the oldest and gave way first.
    std::vector<Poco::UUID> closed;
    for (int i = 1; i < 10; ++i) {
        const Bounds::GiveWays given = bounds.enter(idOf(i), "10.0.0." + std::to_string(i));
        for (const Poco::UUID& id : ids(given))
            closed.push_back(id);
    }
    EXPECT_EQ(4u, bounds.places());
    EXPECT_EQ((std::vector<Poco::UUID>{idOf(1), idOf(2), idOf(3), idOf(4), idOf(5), idOf(6)}), closed);
    EXPECT_FALSE(bounds.gaveWay(idOf(0)));
    EXPECT_TRUE(bounds.gaveWay(idOf(1)));

    // When every place is held by a connection that shook hands, the oldest of the
    // addresses holding most gives way, and its line says why.
    for (int i = 7; i < 10; ++i)
        bounds.shookHands(idOf(i));
    const Bounds::GiveWays given = bounds.enter(idOf(10), "10.0.1.1");
    ASSERT_EQ(1u, given.size());
    EXPECT_EQ(idOf(0), given[0].id);
    EXPECT_EQ("a connection of phone gave way to one from 10.0.1.1 before authentication: unauthenticated "
              "connections all taken, closed",
              given[0].text());
}

// Two phones of one address at the password prompt and silent connections from 255
// and more other addresses fill the places: a newcomer takes the place of a silent
// one, of whatever address, never a phone's, however many addresses come.
TEST(UnauthenticatedBoundsTest, APhoneAtThePromptGivesWayOnlyWhenNoSilentOneOfAnyAddressCan)
{
    for (const int others : {255, 300, 1000}) {
        SCOPED_TRACE(others);
        Bounds bounds(Bounds::Limits{});
        for (int phone = 0; phone < 2; ++phone) {
            ASSERT_TRUE(bounds.enter(idOf(phone), "phones").empty());
            bounds.shookHands(idOf(phone));
        }
        for (int i = 0; i < others; ++i)
            bounds.enter(idOf(2 + i), "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250));
        EXPECT_EQ(Bounds::Limits{}.places, bounds.places());
        EXPECT_FALSE(bounds.gaveWay(idOf(0)));
        EXPECT_FALSE(bounds.gaveWay(idOf(1)));
    }
}

// Bytes: an address holds at most two of the largest first frames with their lengths,
// all addresses 64; past either the connection holding most of the addresses named gives
// way, the newcomer itself when it would hold most.
TEST(UnauthenticatedBoundsTest, BytesAreBoundedPerAddressWithTheirLengthsAndInAll)
{
    EXPECT_EQ(2u * (4u + 65536u), Bounds::kMaxAddressBytes);
    Bounds bounds(Bounds::Limits{});
    const std::size_t frame = Bounds::kFirstFrameBytes;
    bounds.enter(idOf(0), "A");
    bounds.enter(idOf(1), "A");
    bounds.enter(idOf(2), "A");
    EXPECT_TRUE(bounds.hold(idOf(0), "A", frame).empty());
    EXPECT_TRUE(bounds.hold(idOf(1), "A", frame).empty());  // two whole first frames fit
    EXPECT_EQ(Bounds::kMaxAddressBytes, bounds.bytes("A"));
    EXPECT_EQ(std::vector<Poco::UUID>{idOf(0)}, ids(bounds.hold(idOf(2), "A", 1)));
    EXPECT_TRUE(bounds.hold(idOf(0), "A", 10).empty());  // gave way: holds nothing any more
    EXPECT_EQ(frame + 1, bounds.bytes("A"));
    EXPECT_TRUE(bounds.hold(idOf(2), "A", 0).empty());
    EXPECT_EQ(frame, bounds.bytes());
    EXPECT_EQ(2u, bounds.places());
    bounds.authenticated(idOf(1));
    EXPECT_FALSE(bounds.gaveWay(idOf(1)));
    EXPECT_EQ(0u, bounds.bytes());
    EXPECT_EQ(1u, bounds.places());
    bounds.hold(idOf(1), "A", 100);  // after a new handshake: bytes again, no place
    EXPECT_EQ(100u, bounds.bytes());
    EXPECT_EQ(1u, bounds.places());
    bounds.leave(idOf(1));
    bounds.leave(idOf(2));
    EXPECT_EQ(0u, bounds.bytes());
    EXPECT_EQ(0u, bounds.places());
}

// The places, and the connections of all devices they are among, follow the descriptors
// the process may open, and leave room at any limit from 64 up: the server's own files
// (some 35 at the start: listening sockets, reactors, the log) and a fresh phone's
// connection fit beside all the connections, and half of those are left to connections
// that authenticated.
TEST(UnauthenticatedBoundsTest, PlacesFollowTheDescriptorLimit)
{
    const std::size_t ownFiles = 40;
    const struct { std::size_t descriptors, places, connections; } cases[] = {
        {64, 8, 16}, {256, 32, 64}, {300, 37, 75}, {1024, 128, 256}, {2300, 287, 575}, {4096, 512, 2048},
        {20000, 2500, 17952}, {32768, 4096, 30720}, {1u << 20, 4096, (1u << 20) - 2048},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.descriptors);
        EXPECT_EQ(c.places, Bounds::placesFor(c.descriptors));
        EXPECT_EQ(c.connections, ConnectionFlow::connectionCapFor(c.descriptors));
        EXPECT_LE(2 * c.places, c.connections);
        EXPECT_LE(c.connections + ownFiles + 1, c.descriptors);
    }
    // A limit that could not be read is never no place at all.
    EXPECT_LE(1u, Bounds::placesFor(0));
    EXPECT_LE(2 * Bounds::placesFor(0), ConnectionFlow::connectionCapFor(0));
}

// Every order of up to four steps of four connections of three addresses (enter, hold
// some bytes, hold none, shake hands, authenticate, leave), on small bounds: the bounds
// hold after each step; a connection that gave way holds nothing and is told once; one
// that shook hands gives way for a place only when its address has no connection that
// sent nothing; a newcomer whose address holds no place gets one while another address
// holds two; and once all have left nothing is held.
TEST(UnauthenticatedBoundsTest, EveryOrderOfItsInputsKeepsTheBoundsAndTheRule)
{
    const Bounds::Limits limits{3, 100, 150};
    const std::string addressOf[] = {"A", "A", "B", "C"};
    enum Step { Enter, Hold, Drop, Shake, Authenticate, Leave, kSteps };
    std::vector<int> sequence;
    std::size_t runs = 0;
    std::function<void(int)> walk = [&](int left) {
        if (left == 0) {
            ++runs;
            Bounds bounds(limits);
            std::set<int> known, placed, shook, gone;
            for (int event : sequence) {
                const int c = event / kSteps;
                const Poco::UUID id = idOf(c);
                const std::string& address = addressOf[c];
                std::map<std::string, int> placesBefore;
                for (int p : placed)
                    ++placesBefore[addressOf[p]];
                Bounds::GiveWays given;
                switch (event % kSteps) {
                case Enter:
                    given = bounds.enter(id, address);
                    if (!known.count(c)) {
                        known.insert(c);
                        placed.insert(c);
                        int most = 0;
                        for (const auto& held : placesBefore)
                            most = std::max(most, held.second);
                        if (placesBefore[address] == 0 && most >= 2) {
                            ASSERT_FALSE(bounds.gaveWay(id)) << "a fresh address is refused";
                        }
                    }
                    break;
                case Hold:
                    given = bounds.hold(id, address, 60);
                    known.insert(c);
                    break;
                case Drop: given = bounds.hold(id, address, 0); break;
                case Shake:
                    bounds.shookHands(id);
                    if (known.count(c))
                        shook.insert(c);
                    break;
                case Authenticate:
                case Leave:  // both forget it
                    if (event % kSteps == Leave)
                        bounds.leave(id);
                    else
                        bounds.authenticated(id);
                    known.erase(c);
                    placed.erase(c);
                    shook.erase(c);
                    gone.erase(c);
                    break;
                }
                for (const Bounds::GiveWay& giver : given) {
                    int g = -1;
                    for (int i = 0; i < 4; ++i)
                        if (idOf(i) == giver.id)
                            g = i;
                    ASSERT_GE(g, 0);
                    ASSERT_FALSE(gone.count(g)) << "told twice";
                    ASSERT_TRUE(bounds.gaveWay(giver.id));
                    if (event % kSteps == Enter && placed.count(g) && shook.count(g) && g != c) {
                        for (int p : placed)
                            ASSERT_FALSE(addressOf[p] == addressOf[g] && !shook.count(p))
                                << "one that shook hands went before one that sent nothing";
                    }
                    gone.insert(g);
                    placed.erase(g);
                }
                for (int g : gone)
                    ASSERT_TRUE(bounds.gaveWay(idOf(g)));
                ASSERT_LE(bounds.places(), limits.places);
                ASSERT_EQ(placed.size(), bounds.places());
                ASSERT_LE(bounds.bytes(), limits.bytes);
                for (const char* a : {"A", "B", "C"})
                    ASSERT_LE(bounds.bytes(a), limits.addressBytes);
            }
            for (int c = 0; c < 4; ++c)
                bounds.leave(idOf(c));
            ASSERT_EQ(0u, bounds.places());
            ASSERT_EQ(0u, bounds.bytes());
            return;
        }
        for (int event = 0; event < 4 * kSteps; ++event) {
            sequence.push_back(event);
            walk(left - 1);
            sequence.pop_back();
            if (HasFatalFailure())
                return;
        }
    };
    for (int length = 1; length <= 4; ++length)
        walk(length);
    EXPECT_GT(runs, 300000u);
}
