#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>

#include "Fakes/HttpCall.h"
#include "Model/JSONObjectReader.h"
#include "Model/JSONObjectWriter.h"
#include "Model/Records.h"
#include "ServerProcess.h"

// A browser driving the real server through the web-client API on its HTTP port.
namespace {

// The state hash of an empty catalogue: 17 * 23 + the empty remote list's hash, 17.
const int32_t kEmptyStateHash = 408;

std::string toJson(const Packet& packet)
{
    JSONObjectWriter writer;
    Packet::writeRoot(packet, writer);
    return writer.toString();
}

Packet fromJson(const std::string& text)
{
    std::istringstream in(text);
    JSONObjectReader reader(in);
    return Packet::readRoot(reader);
}

Json::Value parse(const std::string& text)
{
    Json::Value value;
    Json::Reader().parse(text, value);
    return value;
}

TEST(HttpEndToEnd, WebClientHandshakesAuthenticatesAndSyncs)
{
    ServerProcess server;
    ASSERT_TRUE(server.startReady()) << server.output() << server.error();
    EXPECT_NE(std::string::npos, server.output().find("http interface started"));
    const int port = server.httpPort();

    const std::string id = parse(httpCall(port, "/client/connect").body)["id"].asString();
    ASSERT_EQ(36u, id.size());
    const auto send = [&](const Packet& packet) {
        return httpCall(port, "/client/request", {{"ZR-Connection-ID", id}}, toJson(packet));
    };

    Packet hello;
    hello.setAction(0).setVersion(10).setSource("browser").setPassword("client-nonce");
    const Packet handshake = fromJson(send(hello).body);
    EXPECT_EQ(0, handshake.getAction());
    EXPECT_EQ(id, handshake.getSession());

    Capabilities caps;
    caps.setActions(true).setSync(true).setLoading(true);
    Packet auth;
    auth.setAction(1).setSource("browser").setCapabilities(caps);
    const Packet authenticated = fromJson(send(auth).body);
    EXPECT_EQ(1, authenticated.getAction());
    EXPECT_EQ(1, authenticated.getResponse());

    Packet sync;
    sync.setAction(10).setSource("browser");
    const Packet hash = fromJson(send(sync).body);
    EXPECT_EQ(10, hash.getResponse());
    EXPECT_EQ(kEmptyStateHash, hash.getHash());

    // The console stops and starts the interface; the status document shows it.
    server.writeLine("http stop");
    EXPECT_TRUE(waitUntil([&] {
        try { httpGet(port, "/"); } catch (const Poco::Exception&) { return true; }
        return false;
    }));
    server.writeLine("http start");
    EXPECT_TRUE(waitUntil([&] {
        try { return httpGet(port, "/").status == 404; } catch (const Poco::Exception&) { return false; }
    }));
    const std::size_t from = server.output().size();
    server.writeLine("status");
    Json::Value status;
    EXPECT_TRUE(waitUntil([&] {
        const std::string text = server.output().substr(from);
        const std::size_t start = text.find('{');
        return start != std::string::npos && Json::Reader().parse(text.substr(start), status) && status.isObject();
    }));
    EXPECT_EQ("Started", status["interfaces"]["http"]["status"].asString());

    server.writeLine("exit");
    EXPECT_EQ(0, server.waitForExit());
}

} // namespace
