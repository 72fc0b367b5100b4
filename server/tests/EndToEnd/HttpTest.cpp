#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <json/json.h>

#include "Fakes/ClientFrames.h"
#include "Fakes/HttpCall.h"
#include "Model/JSONObjectReader.h"
#include "Model/JSONObjectWriter.h"
#include "Model/Records.h"
#include "Phone.h"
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

// With security on, a web client is told why as a phone is: the answer that starts the
// lock-out of its address gets its denial, then its connection is gone; so does the
// answer of the next web client of that address, refused unseen though it is right.
TEST(HttpEndToEnd, AWebClientGetsItsDenialBeforeItsConnectionIsClosed)
{
    ServerProcess server;
    ASSERT_TRUE(server.startReady()) << server.output() << server.error();
    const int port = server.httpPort();
    const std::string password = "correct horse";
    ASSERT_EQ(200, httpCall(port, "/system/config", {{"Content-Type", "application/json"}},
                            "{\"security\": {\"mode\": \"anonymous\", \"password\": \"" + password +
                                "\", \"encryption\": false}}").status);

    // A web client of an address of its own that shook hands: its id and the server's nonce.
    const std::string from = "127.0.6.1";
    const std::string clientNonce = "client-nonce";
    const auto open = [&] {
        const std::string id = parse(httpCallFrom(from, port, "/client/connect").body)["id"].asString();
        Packet hello;
        hello.setAction(0).setVersion(10).setSource("browser").setPassword(clientNonce);
        const Packet handshake =
            fromJson(httpCallFrom(from, port, "/client/request", {{"ZR-Connection-ID", id}}, toJson(hello)).body);
        return std::make_pair(id, handshake.getPassword());
    };
    const auto answer = [&](const std::pair<std::string, std::string>& client, const std::string& secret) {
        Capabilities caps;
        caps.setActions(true).setSync(true).setGrid(true).setFast(false).setLoading(true);
        Packet auth;
        auth.setAction(1).setSource("browser").setCapabilities(caps).setPassword(
            client_frames::sha256Hex(client.second + secret + clientNonce));
        return httpCallFrom(from, port, "/client/request", {{"ZR-Connection-ID", client.first}}, toJson(auth));
    };

    const auto guesser = open();
    for (int i = 1; i <= 5; ++i) {
        const HttpReply reply = answer(guesser, "guess " + std::to_string(i));
        EXPECT_EQ(200, reply.status) << "answer " << i << ": " << reply.body;
        EXPECT_EQ(2, fromJson(reply.body).getSecurity()) << "answer " << i << ": " << reply.body;
    }
    EXPECT_EQ(401, answer(guesser, "guess 6").status) << "closed after the denial that started the lock-out";

    const auto next = open();
    const HttpReply refused = answer(next, password);
    EXPECT_EQ(200, refused.status) << refused.body;
    EXPECT_EQ(2, fromJson(refused.body).getSecurity()) << refused.body;
    EXPECT_EQ(401, answer(next, password).status) << "closed after its denial";
}

} // namespace

namespace {

// A NUL in a field name once read as part of a token: the gate saw no length, served
// the head alone and then the body as a request of its own.
TEST(HttpEndToEnd, AFieldNameWithANulIsRefusedAndNoBodyIsServedAsARequest)
{
    ServerProcess server;
    ASSERT_TRUE(server.startReady()) << server.output() << server.error();
    const std::string smuggled = "GET /system/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string bytes = "POST /system/status HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                              std::string("Content-Length\0: ", 17) + std::to_string(smuggled.size()) +
                              "\r\n\r\n" + smuggled;
    Poco::Net::StreamSocket socket = connectFrom("", server.httpPort());
    socket.sendBytes(bytes.data(), static_cast<int>(bytes.size()));
    socket.setReceiveTimeout(Poco::Timespan(10, 0));
    std::string answer;
    char buffer[4096];
    int n = 0;
    while ((n = socket.receiveBytes(buffer, sizeof(buffer))) > 0)
        answer.append(buffer, static_cast<std::size_t>(n));
    EXPECT_EQ(0u, answer.rfind("HTTP/1.1 400", 0)) << answer;
    EXPECT_EQ(answer.find("HTTP/1.1 "), answer.rfind("HTTP/1.1 ")) << answer;
}

} // namespace

namespace {

// An extension process answers a script's request with a result of unknown length, so
// chunked: one past what the gate holds reaches the script whole; one past the bound of
// a body read whole is refused, and the script hears why instead of waiting on; so too
// for one the gate refuses.
TEST(HttpEndToEnd, AChunkedExtensionResultReachesTheWaitingScriptOrEndsItsWaitWithAnError)
{
    ServerProcess server;
    const std::string root = server.home() + "/fixture";
    writeFile(root + "/ext/meta.prop", "meta.id=ext\nmeta.name=Extension\nmeta.author=Tests\n");
    writeFile(root + "/ext/remote.lua", R"lua(
function actions.ask()
    libs.extension.queue('ext.big', 'size', '', function(data, err)
        libs.log.info('reply ' .. tostring(data and #data) .. ' ' .. tostring(err))
    end)
end
)lua");
    ASSERT_TRUE(server.startReady({"--remotes=" + root})) << server.output() << server.error();
    const int port = server.httpPort();
    Phone phone(server.tcpPort());
    phone.openRemote("ext");

    const auto answer = [&](std::size_t size) {
        phone.send(Phone::action("ext", "ask"));
        const HttpReply query = httpCall(port, "/extension/query", {{"Extension-ID", "ext.big"}});
        EXPECT_EQ(200, query.status);
        return httpCall(port, "/extension/result",
                        {{"Extension-ID", "ext.big"}, {"Extension-Tag", query.header("Extension-Tag")},
                         {"Transfer-Encoding", "chunked"}},
                        std::string(size, 'r'))
            .status;
    };
    EXPECT_EQ(200, answer(3 * 1024 * 1024));
    EXPECT_TRUE(server.waitForLog("reply 3145728 nil")) << readFile(server.logFile());
    EXPECT_EQ(413, answer(5 * 1024 * 1024));
    EXPECT_TRUE(server.waitForLog("reply nil extension result refused: ")) << readFile(server.logFile());

    // A malformed chunk is refused at the gate, before any handler: the script hears
    // that too, with the status.
    phone.send(Phone::action("ext", "ask"));
    const HttpReply query = httpCall(port, "/extension/query", {{"Extension-ID", "ext.big"}});
    ASSERT_EQ(200, query.status);
    const std::string refused = "POST /extension/result HTTP/1.1\r\nHost: 127.0.0.1\r\nExtension-ID: ext.big\r\n"
                                "Extension-Tag: " +
                                query.header("Extension-Tag") + "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n";
    Poco::Net::StreamSocket socket = connectFrom("", port);
    socket.sendBytes(refused.data(), static_cast<int>(refused.size()));
    EXPECT_TRUE(server.waitForLog("reply nil extension result refused: 400 Bad Request"))
        << readFile(server.logFile());

    server.writeLine("exit");
    EXPECT_EQ(0, server.waitForExit());
}

} // namespace
