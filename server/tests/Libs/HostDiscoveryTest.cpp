#include <algorithm>
#include <memory>

#include <gtest/gtest.h>
#include <Poco/Net/ServerSocket.h>

#include "Fakes/ScriptedHttpServer.h"
#include "Libs/HostDiscovery.h"
#include "Libs/LuaTestSupport.h"

namespace {

using Poco::Net::IPAddress;

TEST(HostDiscovery, ChoosesTheFirstPrivateAddressOfARealInterface)
{
    struct Case
    {
        std::vector<InterfaceAddress> list;
        const char* expected;  // null: none
    } cases[] = {
        {{{"lo", IPAddress("127.0.0.1")}, {"eth0", IPAddress("8.8.4.4")}}, nullptr},
        {{{"lo", IPAddress("127.0.0.1")}, {"VMWare Network", IPAddress("192.168.5.1")},
          {"Virtual Ethernet", IPAddress("10.9.9.9")}, {"eth0", IPAddress("10.1.2.3")}, {"eth1", IPAddress("192.168.1.2")}},
         "10.1.2.3"},
        {{{"eth0", IPAddress("172.15.0.1")}, {"eth1", IPAddress("172.31.255.1")}}, "172.31.255.1"},
        {{{"eth0", IPAddress("172.32.0.1")}, {"eth1", IPAddress("fe80::1")}, {"vmware", IPAddress("192.168.0.4")}},
         "192.168.0.4"},
    };
    for (const Case& c : cases) {
        IPAddress chosen;
        const bool found = chooseDiscoveryAddress(c.list, chosen);
        EXPECT_EQ(c.expected != nullptr, found);
        if (found && c.expected)
        {
            EXPECT_EQ(c.expected, chosen.toString());
        }
    }
}

// An interface entry as the network library lists it: one address per item.
struct ListedInterface : Poco::Net::NetworkInterface
{
    ListedInterface(const std::string& name, const char* address, unsigned index)
        : NetworkInterface(name, name, name, IPAddress(address), index)
    {
    }
};

// The loopback, then one interface that lists a loopback address before its private one.
Poco::Net::NetworkInterface::List twoAddressesOnOneInterface()
{
    return {ListedInterface("eth0", "127.0.0.1", 2), ListedInterface("eth0", "10.1.2.3", 2),
            ListedInterface("lo", "127.0.0.2", 1)};
}

TEST(HostDiscovery, ListsEveryAddressOfEveryInterfaceByIndex)
{
    std::string listed;
    for (const InterfaceAddress& entry : interfaceAddresses(twoAddressesOnOneInterface()))
        listed += entry.displayName + "=" + entry.address.toString() + " ";
    EXPECT_EQ("lo=127.0.0.2 eth0=127.0.0.1 eth0=10.1.2.3 ", listed);
}

TEST(HostDiscovery, HostNumbersFillTheMaskedSubnet)
{
    EXPECT_EQ("192.168.1.7", subnetHost(IPAddress("192.168.1.23"), IPAddress("255.255.255.0"), 7).toString());
    EXPECT_EQ("192.168.0.10", subnetHost(IPAddress("192.168.1.23"), IPAddress("255.255.0.0"), 10).toString());
    EXPECT_EQ("10.0.0.255", subnetHost(IPAddress("10.0.0.1"), IPAddress("255.255.255.0"), 255).toString());
}

class DiscoverTest : public ::testing::Test
{
protected:
    ~DiscoverTest() override
    {
        setDiscoveryAddressChooser(AddressChooser());
        setDiscoveryInterfaceSource(InterfaceSource());
    }

    void chooseLoopback()
    {
        setDiscoveryAddressChooser([](IPAddress& chosen) {
            chosen = IPAddress("127.0.0.1");
            return true;
        });
    }

    ScriptState script;
};

TEST_F(DiscoverTest, FindsAnsweringServersAndSkipsNotFoundAndSilentOnes)
{
    chooseLoopback();
    // One port for 127.0.0.2 (200), .3 (401), .4 (404) and .5 (accepts, never answers); .6 refuses.
    std::unique_ptr<ScriptedHttpServer> ok, denied, missing;
    std::unique_ptr<Poco::Net::ServerSocket> silent;
    for (int attempt = 0; attempt < 20 && !silent; ++attempt) {
        try {
            ok.reset(new ScriptedHttpServer(ScriptedHttpServer::replying(200, "ok"), "127.0.0.2", 0));
            const Poco::UInt16 port = ok->port();
            denied.reset(new ScriptedHttpServer(ScriptedHttpServer::replying(401, "no"), "127.0.0.3", port));
            missing.reset(new ScriptedHttpServer(ScriptedHttpServer::replying(404, "gone"), "127.0.0.4", port));
            silent.reset(new Poco::Net::ServerSocket(Poco::Net::SocketAddress("127.0.0.5", port)));
        } catch (const Poco::Exception&) {
            silent.reset();
        }
    }
    ASSERT_TRUE(silent) << "no common free port";
    const std::string port = std::to_string(ok->port());

    ASSERT_EQ("", script.run("found = libs.http.discover({ MIN = 2, max = 6, Port = " + port + ", timeout = 1 })"));
    std::vector<std::string> found = {script.eval("found[1]"), script.eval("found[2]")};
    std::sort(found.begin(), found.end());
    EXPECT_EQ((std::vector<std::string>{"127.0.0.2", "127.0.0.3"}), found);
    EXPECT_EQ("2", script.eval("#found"));
    EXPECT_EQ(1u, missing->count());

    ASSERT_EQ("", script.run("one = libs.http.discover({ min = 3, max = 3, mask = '255.255.255.0', port = " + port + " })"));
    EXPECT_EQ("127.0.0.3", script.eval("one[1] .. (one[2] or '')"));
}

TEST_F(DiscoverTest, BadRangesFailOnlyWhenAnAddressWasChosen)
{
    setDiscoveryAddressChooser([](IPAddress&) { return false; });
    EXPECT_EQ("0", script.eval("#libs.http.discover({ max = 300 })"));

    chooseLoopback();
    EXPECT_NE("", script.run("libs.http.discover({ max = 300 })"));
    EXPECT_NE("", script.run("libs.http.discover({ min = 5, max = 4 })"));
    EXPECT_NE("", script.run("libs.http.discover({ mask = 'not an address' })"));
    EXPECT_NE("", script.run("libs.http.discover()"));
}

TEST_F(DiscoverTest, APrivateAddressAfterALoopbackOneOnTheSameInterfaceIsChosen)
{
    // Chosen, the address makes a bad range fail before any probe starts.
    setDiscoveryInterfaceSource(twoAddressesOnOneInterface);
    EXPECT_EQ("Invalid argument: http.discover: host numbers must lie within 0 to 255, min not above max",
              script.run("libs.http.discover({ max = 300 })"));
    setDiscoveryInterfaceSource([] { return Poco::Net::NetworkInterface::List{ListedInterface("lo", "127.0.0.1", 1)}; });
    EXPECT_EQ("0", script.eval("#libs.http.discover({ max = 300 })"));
}

} // namespace
