#include "Server/Server.h"

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "App/Engine.h"

namespace {

TEST(ServerStatus, FormatsTheTimeSinceStartAsDaysAndClock)
{
    const struct
    {
        Poco::Timespan elapsed;
        const char* text;
    } cases[] = {
        {Poco::Timespan(0, 0, 0, 0, 0), "0d 00:00:00"},
        {Poco::Timespan(0, 0, 0, 59, 999999), "0d 00:00:59"},
        {Poco::Timespan(0, 26, 0, 5, 0), "1d 02:00:05"},
        {Poco::Timespan(0, 23, 59, 59, 0), "0d 23:59:59"},
        {Poco::Timespan(123, 4, 5, 6, 0), "123d 04:05:06"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, Server::formatElapsed(c.elapsed));
}

class ServerStatusTest : public ::testing::Test
{
protected:
    ServerStatusTest()
    {
        for (const char* key : {"interfaces.tcp.enable", "interfaces.udp.enable", "interfaces.http.enable",
                                "interfaces.bt.enable", "interfaces.ad.enable"})
            engine.config().set(key, false);
        EnginePaths paths;
        paths.app = Poco::Path("/opt/zr/zrserver");
        engine.setPaths(paths);
        server = std::make_unique<Server>(engine);
    }
    ~ServerStatusTest() override { server->stop(); }

    Engine engine;
    std::unique_ptr<Server> server;
};

TEST_F(ServerStatusTest, DocumentOfARunningServerHasEveryMemberInWrittenOrder)
{
    server->start(0);
    Json::Value root;
    server->status(root);

    const std::vector<std::string> expected = {
        "addresses", "command", "connections", "firewall", "input", "instances", "interfaces", "machine", "network",
        "os", "os-name", "platform", "product", "running", "started", "version", "version-code"};
    EXPECT_EQ(expected, root.getMemberNames());

    EXPECT_EQ("3.14.0.2574", root["version"].asString());
    EXPECT_EQ(53, root["version-code"].asInt());
    EXPECT_TRUE(root["version-code"].isInt());
    EXPECT_EQ("linux-x64", root["product"].asString());
    EXPECT_EQ("linux", root["os"].asString());
    EXPECT_EQ("/opt/zr/zrserver", root["command"].asString());
    EXPECT_TRUE(root["running"].asBool());
    EXPECT_TRUE(std::regex_match(root["started"].asString(), std::regex("0d 00:00:0[0-9]")))
        << root["started"].asString();
    EXPECT_EQ(0u, root["platform"].asString().find("Linux "));
    EXPECT_FALSE(root["machine"].asString().empty());
    EXPECT_TRUE(root["input"]["available"].isBool());
    EXPECT_TRUE(root["input"]["mode"].isString());
    EXPECT_TRUE(root["instances"].isArray());
    EXPECT_TRUE(root["connections"].isArray());
    ASSERT_TRUE(root["addresses"].isArray());
    for (const auto& entry : root["addresses"]) {
        EXPECT_EQ((std::vector<std::string>{"name", "network", "physical"}), entry.getMemberNames());
        EXPECT_FALSE(entry["name"].asString().empty());
        EXPECT_FALSE(entry["network"].asString().empty());
        EXPECT_TRUE(std::regex_match(entry["physical"].asString(), std::regex("(([0-9a-f]{2}:)*[0-9a-f]{2})?")))
            << entry["physical"].asString();
    }

    // The written form keeps three spaces of indentation and the members in name order.
    const std::string text = Json::StyledWriter().write(root);
    EXPECT_EQ(0u, text.find("{\n   \"addresses\" : ["));
    EXPECT_LT(text.find("\"version\" :"), text.find("\"version-code\" :"));
}

TEST_F(ServerStatusTest, StoppedServerIsReportedAsStopped)
{
    for (int round = 0; round < 2; ++round) {
        Json::Value root;
        ASSERT_NO_THROW(server->status(root));
        EXPECT_FALSE(root["running"].asBool());
        EXPECT_FALSE(root["input"]["available"].asBool());
        EXPECT_EQ("None (server stopped)", root["input"]["mode"].asString());
        EXPECT_TRUE(root["addresses"].isArray());
        server->start(0);
        server->stop();
    }
}

}  // namespace
