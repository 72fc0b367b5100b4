#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>
#include <Poco/Crypto/Cipher.h>
#include <Poco/Crypto/CipherFactory.h>
#include <Poco/Crypto/CipherKey.h>
#include <Poco/File.h>
#include <Poco/Environment.h>
#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/UUID.h>

#include "Fakes/ClientFrames.h"
#include "Model/Framing.h"
#include "Model/PacketCodec.h"
#include "Phone.h"
#include "ReadmeText.h"
#include "ServerProcess.h"
#include "StoredSecret.h"

// A phone, a LAN neighbour and the public-address service, played by the test
// against the real server over loopback.
namespace {

const char* const kMac = "00-1a-2b-3c-4d-5e";
const char* const kWan = "203.0.113.7";
const char kRequest[] = "\x36\x4e\x20\x54\x7c\x2d\x41\x72\x2d\x41"
                        "\x36\x4e\x20\x54\x7c\x2d\x41\x72\x2d\x41"
                        "\x36\x4e\x20\x54\x7c\x2d\x41\x72\x2d\x41";
const char kReplyMarker[] = "\x29\x2d\x62\x40\x20\x68\x29\x14\x29\x69"
                            "\x29\x2d\x62\x40\x20\x68\x29\x14\x29\x69"
                            "\x29\x2d\x62\x40\x20\x68\x29\x14\x29\x69";
// The state hash of an empty catalogue: 17 * 23 + the empty remote list's hash, 17.
const int32_t kEmptyStateHash = 408;

const char* const kPassphrase = "5b0c2f5e-test-passphrase";

using client_frames::frameOf;
using client_frames::sha256Hex;

std::string encryptedPassword(const std::string& text)
{
    return storedSecret(kPassphrase, text);
}

Packet stamped(Packet packet)
{
    packet.setSource(Poco::Environment::nodeName()).setDestination("phone");
    return packet;
}

Packet syncHashRequest(const std::string& tag = std::string())
{
    Packet packet;
    packet.setAction(10).setSource("phone");
    if (!tag.empty())
        packet.setID(tag);
    return packet;
}

Packet syncHashReply()
{
    Packet packet;
    packet.setAction(10).setHash(kEmptyStateHash).setResponse(10);
    return stamped(packet);
}

Packet handshakeReply(const Phone& phone, char security)
{
    Capabilities caps;
    caps.setActions(true).setSync(true).setGrid(true).setFast(false).setLoading(true);
    caps.setClientNonce(true).setEncryption2(true).setBusiness(false);
    Packet packet;
    packet.setAction(0).setSecurity(security).setPassword(phone.serverNonce()).setVersion(1);
    packet.setSession(phone.session().toString()).setCapabilities(caps).setResponse(0).setPlatform("linux");
    return stamped(packet);
}

Packet authenticationReply(char security)
{
    Packet packet;
    packet.setAction(1).setSecurity(security).setResponse(1);
    return stamped(packet);
}

// The public-address service: every request gets kWan.
class WanService
{
public:
    WanService()
        : _server(new Factory, Poco::Net::ServerSocket(Poco::Net::SocketAddress("127.0.0.1", 0)),
                  new Poco::Net::HTTPServerParams)
    {
        _server.start();
    }
    ~WanService() { _server.stopAll(true); }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(_server.port()); }

private:
    class Answer : public Poco::Net::HTTPRequestHandler
    {
    public:
        void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override
        {
            response.setContentLength(static_cast<std::streamsize>(std::string(kWan).size()));
            response.send() << kWan;
        }
    };

    // Owned by the HTTP server.
    class Factory : public Poco::Net::HTTPRequestHandlerFactory
    {
    public:
        Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
        {
            return new Answer;
        }
    };

    Poco::Net::HTTPServer _server;
};

class NetworkTest : public ::testing::Test
{
protected:
    // Passwords are stored encrypted under the passphrase kept beside the
    // configuration file; the test writes both.
    void startServer(const std::string& extraJson = "{}", const std::string& serverPassword = "",
                     const std::string& userPassword = "")
    {
        Json::Value config;
        Json::Reader().parse(extraJson, config);
        Poco::File(_server.configFolder()).createDirectories();
        std::ofstream(_server.configFolder() + "/zrserver.key") << kPassphrase << "\n";
        if (!serverPassword.empty())
            config["security"]["password"] = encryptedPassword(serverPassword);
        if (!userPassword.empty())
            config["security"]["users"][0]["password"] = encryptedPassword(userPassword);
        config["interfaces"]["ad"]["mac"] = kMac;
        config["advanced"]["wan-service"] = _wan.url();
        config["interfaces"]["http"]["enable"] = false;
        _server.setConfigOverrides(Json::FastWriter().write(config));
        ASSERT_TRUE(_server.startReady()) << _server.output() << _server.error();
    }

    void TearDown() override
    {
        if (_server.running()) {
            _server.writeLine("exit");
            EXPECT_EQ(0, _server.waitForExit());
        }
    }

    ByteVector discover(Poco::Net::DatagramSocket& socket, const char* data, std::size_t size)
    {
        socket.sendTo(data, static_cast<int>(size),
                      Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(_server.discoveryPort())));
        ByteVector reply(2048);
        Poco::Net::SocketAddress from;
        const int n = socket.receiveFrom(reply.data(), static_cast<int>(reply.size()), from);
        reply.resize(static_cast<std::size_t>(n > 0 ? n : 0));
        return reply;
    }

    ByteVector expectedDiscoveryReply(int tcpPort, char securityOn, char users) const
    {
        std::string out(kReplyMarker, 30);
        out += Poco::Environment::nodeName() + '\0' + std::to_string(tcpPort) + '\0' + securityOn + kMac + '\0'
               + std::to_string(_server.udpPort()) + '\0' + users + kWan + '\0';
        return ByteVector(out.begin(), out.end());
    }

    // Sends the console's status command and parses the document it prints.
    Json::Value status()
    {
        const std::size_t from = _server.output().size();
        _server.writeLine("status");
        Json::Value root;
        waitUntil([&] {
            const std::string text = _server.output().substr(from);
            const std::size_t start = text.find('{');
            return start != std::string::npos && Json::Reader().parse(text.substr(start), root) && root.isObject();
        });
        return root;
    }

    WanService _wan;
    ServerProcess _server;
};

TEST_F(NetworkTest, PhoneWithoutSecurityHandshakesAuthenticatesAndSyncsOverTcp)
{
    startServer();
    Phone phone(_server.tcpPort());
    const ByteVector hello = phone.handshake();
    EXPECT_EQ(hello, frameOf(handshakeReply(phone, 1)));

    // Before authentication a sync request gets no reply; the handshake after it does.
    phone.send(syncHashRequest());
    phone.send(phone.authentication(""));
    EXPECT_EQ(phone.receiveFrame(), frameOf(authenticationReply(1)));
    phone.send(syncHashRequest());
    EXPECT_EQ(phone.receiveFrame(), frameOf(syncHashReply()));
}

TEST_F(NetworkTest, PhoneWithTheServerPasswordGetsEncryptedReplies)
{
    startServer(R"({"security": {"mode": "anonymous", "encryption": true}})", "pw");
    Phone phone(_server.tcpPort());
    const ByteVector hello = phone.handshake();
    EXPECT_EQ(hello, frameOf(handshakeReply(phone, 3)));

    phone.send(phone.authentication("wrong"));
    EXPECT_EQ(phone.receiveFrame(), frameOf(authenticationReply(2)));
    phone.send(phone.authentication(phone.answer("pw")));
    EXPECT_EQ(phone.receiveFrame(), frameOf(authenticationReply(0), "pw"));
    phone.send(syncHashRequest(), 1, "pw");
    EXPECT_EQ(phone.receiveFrame(), frameOf(syncHashReply(), "pw"));
}

TEST_F(NetworkTest, UserAccountAuthenticatesAndSpeaksUnderItsOwnKey)
{
    startServer(R"({"security": {"mode": "users", "encryption": true, "users": [{"username": "ann"}]}})", "",
                "pw2");
    Phone phone(_server.tcpPort());
    const ByteVector hello = phone.handshake();
    EXPECT_EQ(hello, frameOf(handshakeReply(phone, 4)));
    phone.send(phone.authentication(phone.answer("ann:pw2")));
    EXPECT_EQ(phone.receiveFrame(), frameOf(authenticationReply(0), "ann:pw2"));
    phone.send(syncHashRequest(), 2, "ann:pw2");
    EXPECT_EQ(phone.receiveFrame(), frameOf(syncHashReply(), "ann:pw2"));
}

TEST_F(NetworkTest, UdpPacketOfATcpConnectionIsAnsweredOverTcpAndOnlyFromItsPeer)
{
    startServer();
    Phone phone(_server.tcpPort());
    phone.handshake();
    phone.send(phone.authentication(""));
    phone.receiveFrame();

    auto datagram = [&](const std::string& tag, const std::string& from) {
        Packet request = syncHashRequest(tag);
        request.setSession(phone.session().toString());
        const ByteVector frame = frameOf(request);
        Poco::Net::DatagramSocket socket(Poco::Net::SocketAddress(from, 0));
        socket.sendTo(frame.data(), static_cast<int>(frame.size()),
                      Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(_server.udpPort())));
    };
    datagram("stranger", "127.0.0.2");
    datagram("", "127.0.0.1");
    EXPECT_EQ(phone.receiveFrame(), frameOf(syncHashReply()));

    // A bad datagram costs only itself.
    Poco::Net::DatagramSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    socket.sendTo("", 0, Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(_server.udpPort())));
    socket.sendTo("\xFF\xFF\xFF\xFF", 4, Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(_server.udpPort())));
    datagram("", "127.0.0.1");
    EXPECT_EQ(phone.receiveFrame(), frameOf(syncHashReply()));
}

TEST_F(NetworkTest, DiscoveryRepliesByteForByteAndFollowsTheConfiguration)
{
    startServer(R"({"security": {"mode": "users"}})");
    ASSERT_TRUE(waitUntil([&] { return status()["network"]["wan"]["address"].asString() == kWan; }));
    Poco::Net::DatagramSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    socket.setReceiveTimeout(Poco::Timespan(10, 0));
    EXPECT_EQ(discover(socket, kRequest, 30), expectedDiscoveryReply(_server.tcpPort(), 1, 1));

    // An empty datagram is ignored, and a port changed in the file applies at the next
    // start: until then the reply tells the port the TCP interface listens on.
    socket.sendTo("", 0, Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(_server.discoveryPort())));
    Json::Value config;
    ASSERT_TRUE(Json::Reader().parse(readFile(_server.configFile()), config));
    config["interfaces"]["tcp"]["port"] = 1234;
    std::ofstream(_server.configFile()) << Json::StyledWriter().write(config);
    _server.writeLine("config load");
    ASSERT_TRUE(status()["interfaces"].isObject());  // the console has read the file
    EXPECT_EQ(discover(socket, kRequest, 30), expectedDiscoveryReply(_server.tcpPort(), 1, 1));
}

TEST_F(NetworkTest, PortInUseLeavesTheOtherInterfacesRunningAndShowsInTheStatus)
{
    // A port the test holds itself, so no other process can be the one that holds it.
    Poco::Net::ServerSocket taken;
    taken.bind(Poco::Net::SocketAddress("0.0.0.0", 0), false, false);
    taken.listen();
    const int port = taken.address().port();
    startServer(R"({"interfaces": {"tcp": {"port": )" + std::to_string(port) + "}}}");

    const std::vector<std::string> lines = _server.outputLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "tcp interface could not start: port " + std::to_string(port) + " is in use"),
              lines.end())
        << _server.output();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "udp interface started"), lines.end()) << _server.output();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "discovery interface started"), lines.end()) << _server.output();
    // With TCP down, the status shows the TCP interface.
    const Json::Value root = status();
    EXPECT_EQ(root["interfaces"]["wifi"]["status"].asString(), "UnableToStart") << root.toStyledString();
    EXPECT_NE(root["interfaces"]["wifi"]["error"].asString().find("in use"), std::string::npos)
        << root.toStyledString();
    EXPECT_EQ(root["interfaces"]["ad"]["status"].asString(), "Started");
    EXPECT_EQ(root["interfaces"]["ad"]["error"].asString(), "");

    Poco::Net::DatagramSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    socket.setReceiveTimeout(Poco::Timespan(10, 0));
    // Nothing listens on TCP: no port is told (0).
    EXPECT_EQ(discover(socket, kRequest, 30).size(), expectedDiscoveryReply(0, 0, 0).size());
}

// With TCP running, the status shows the UDP interface's state under "wifi".
TEST_F(NetworkTest, UdpPortInUseShowsInTheStatusWhileTcpServes)
{
    // A port the test holds itself, so no other process can be the one that holds it.
    Poco::Net::DatagramSocket taken;
    taken.bind(Poco::Net::SocketAddress("0.0.0.0", 0), false, false);
    const int port = taken.address().port();
    startServer(R"({"interfaces": {"udp": {"port": )" + std::to_string(port) + "}}}");

    const std::vector<std::string> lines = _server.outputLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "tcp interface started"), lines.end()) << _server.output();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "udp interface could not start: port " + std::to_string(port) + " is in use"),
              lines.end())
        << _server.output();
    // With TCP started, the status shows the UDP interface.
    const Json::Value root = status();
    EXPECT_EQ(root["interfaces"]["wifi"]["status"].asString(), "UnableToStart") << root.toStyledString();
    EXPECT_NE(root["interfaces"]["wifi"]["error"].asString().find("in use"), std::string::npos)
        << root.toStyledString();
    Phone phone(_server.tcpPort());
    const ByteVector hello = phone.handshake();
    EXPECT_EQ(hello, frameOf(handshakeReply(phone, 1)));
}

// The README's wire-protocol examples as printed: its handshake frame, the answer its
// bash line computes and its sync hash frame log in and are answered as it says.
TEST_F(NetworkTest, TheReadmesWireProtocolExamplesLogInAndAreAnswered)
{
    const std::vector<ReadmeBlock> blocks =
        readmeSectionBlocks(readFile(std::string(ZR_SOURCE_DIR) + "/README.md"), "## Wire protocol (for client authors)");
    std::vector<ByteVector> frames;  // the blocks of hexadecimal bytes, in order
    std::string answerLine;
    const auto hexLine = [](const std::string& line) {
        return line.find_first_not_of(' ') != std::string::npos
            && line.find_first_not_of(" 0123456789abcdef") == std::string::npos;
    };
    for (const ReadmeBlock& block : blocks)
    {
        if (block.text().find("sha256sum") != std::string::npos)
            answerLine = block.text();
        if (block.lines.empty()
            || !std::all_of(block.lines.begin(), block.lines.end(),
                            hexLine))
            continue;
        ByteVector frame;
        std::istringstream bytes(block.text());
        std::string byte;
        while (bytes >> byte)
            frame.push_back(static_cast<char>(std::stoi(byte, nullptr, 16)));
        frames.push_back(frame);
    }
    ASSERT_EQ(2u, frames.size()) << "a handshake frame and a sync hash frame";
    ASSERT_FALSE(answerLine.empty());

    startServer(R"({"security": {"mode": "anonymous"}})", "secret-1");
    Phone phone(_server.tcpPort());
    phone.socket().sendBytes(frames[0].data(), static_cast<int>(frames[0].size()));
    const Packet hello = Phone::decode(phone.receiveFrame());
    EXPECT_EQ(0, hello.getAction());
    EXPECT_EQ(0, hello.getResponse());
    EXPECT_EQ(1, hello.getVersion());
    EXPECT_EQ(3, hello.getSecurity());
    EXPECT_EQ("linux", hello.getPlatform());
    EXPECT_EQ("phone", hello.getDestination());
    EXPECT_EQ(36u, hello.getPassword().size());
    Poco::UUID session;
    EXPECT_TRUE(session.tryParse(hello.getSession())) << hello.getSession();

    const std::string script = _server.home() + "/answer.sh";
    writeFile(script, answerLine);
    const std::string command =
        "SERVER_NONCE='" + hello.getPassword() + "' PASSWORD='secret-1' CLIENT_NONCE='n1' bash '" + script + "'";
    std::string answer;
    if (FILE* out = ::popen(command.c_str(), "r"))
    {
        char line[128] = {};
        if (std::fgets(line, sizeof(line), out))
            answer = line;
        ::pclose(out);
    }
    answer.erase(answer.find_last_not_of("\n") + 1);
    ASSERT_EQ(64u, answer.size()) << answer;
    phone.send(phone.authentication(answer));
    EXPECT_EQ(1, Phone::decode(phone.receiveFrame()).getSecurity());

    phone.socket().sendBytes(frames[1].data(), static_cast<int>(frames[1].size()));
    const Packet hash = Phone::decode(phone.receiveFrame());
    EXPECT_EQ(10, hash.getAction());
    EXPECT_EQ(10, hash.getResponse());
    EXPECT_EQ(kEmptyStateHash, hash.getHash());
}

TEST_F(NetworkTest, RunningInterfacesShowStartedWithoutError)
{
    startServer();
    const Json::Value root = status();
    EXPECT_EQ(root["interfaces"]["wifi"]["status"].asString(), "Started") << root.toStyledString();
    EXPECT_EQ(root["interfaces"]["wifi"]["error"].asString(), "");
    EXPECT_EQ(root["interfaces"]["ad"]["status"].asString(), "Started");
}

// The system's Bluetooth library is loaded for real; this machine has no SDP server.
TEST_F(NetworkTest, BluetoothShowsInTheStartUpLinesAndTheStatus)
{
    if (Poco::File("/run/sdp").exists() || Poco::File("/var/run/sdp").exists())
        GTEST_SKIP() << "an SDP server runs here";
    startServer(R"({"interfaces": {"bt": {"enable": true}}})");
    const Json::Value root = status();
    const std::vector<std::string> lines = _server.outputLines();
    if (root["interfaces"]["bt"]["status"].asString() == "NotAvailable") {
        EXPECT_NE(std::find(lines.begin(), lines.end(), "bluetooth interface is not available"), lines.end());
        GTEST_SKIP() << "libbluetooth.so.3 is not installed";
    }
    EXPECT_EQ(root["interfaces"]["bt"]["status"].asString(), "UnableToStart") << root.toStyledString();
    EXPECT_EQ(root["interfaces"]["bt"]["error"].asString(), "Could not connect to SDP");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "bluetooth interface could not start: Could not connect to SDP"),
              lines.end())
        << _server.output();
    EXPECT_TRUE(_server.waitForLog("BluetoothInterface: bluetooth: could not connect to sdp"));
}

} // namespace
