// What the user wrote stays in the file until the user changes it, a start never runs
// weaker than the file asks, and discovery tells phones where the server listens.
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>
#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>

#include "Fakes/FakeUpdateService.h"
#include "Fakes/HttpCall.h"
#include "Phone.h"
#include "ServerProcess.h"
#include "StoredSecret.h"

namespace {

const char* const kPassphrase = "c0ffee42-keep-test-passphrase";
const std::map<std::string, std::string> kJson = {{"Content-Type", "application/json"}};

Json::Value parsed(const std::string& text)
{
    Json::Value value;
    Json::Reader().parse(text, value);
    return value;
}

// The member at the dotted path of a document, null when absent (names never hold a dot here).
Json::Value memberAt(const Json::Value& document, const std::string& path)
{
    const Json::Value* node = &document;
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type dot = path.find('.', start);
        const std::string name = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!node->isObject() || !node->isMember(name))
            return Json::Value();
        node = &(*node)[name];
        if (dot == std::string::npos)
            return *node;
        start = dot + 1;
    }
}

// Writes the configuration file and the key beside it as a user would leave them: the
// test's ports, Bluetooth off, `extra` merged over them (member by member).
std::string writeUserFile(ServerProcess& server, const Json::Value& extra)
{
    Json::Value config;
    config["interfaces"]["tcp"]["port"] = server.tcpPort();
    config["interfaces"]["udp"]["port"] = server.udpPort();
    config["interfaces"]["http"]["port"] = server.httpPort();
    config["interfaces"]["http"]["address"] = "127.0.0.1";
    config["interfaces"]["ad"]["port"] = server.discoveryPort();
    config["interfaces"]["bt"]["enable"] = false;
    config["updates"]["auto-check"] = false;
    std::function<void(Json::Value&, const Json::Value&)> merge = [&merge](Json::Value& into, const Json::Value& from) {
        for (const std::string& name : from.getMemberNames()) {
            if (into[name].isObject() && from[name].isObject())
                merge(into[name], from[name]);
            else
                into[name] = from[name];
        }
    };
    merge(config, extra);
    const std::string text = Json::StyledWriter().write(config);
    writeFile(server.configFolder() + "/zrserver.key", std::string(kPassphrase) + "\n");
    writeFile(server.configFile(), text);
    server.disableTestConfig();
    return text;
}

// A phone that gives no password: the security code of the answer to its authentication
// (0 or 1: admitted; 2: refused).
int phoneWithoutPassword(int port)
{
    Phone phone(port);
    phone.handshake();
    phone.send(phone.authentication(""));
    return Phone::decode(phone.receiveFrame()).getSecurity();
}

bool listens(int port)
{
    try {
        Poco::Net::StreamSocket socket;
        socket.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)), Poco::Timespan(2, 0));
        return true;
    } catch (const Poco::Exception&) {
        return false;
    }
}

// Runs a console command and waits until the console has run it (the next command's answer).
void runConsole(ServerProcess& server, const std::string& line)
{
    const std::size_t seen = server.output().size();
    server.writeLine(line);
    server.writeLine("config");
    waitUntil([&] { return server.output().find("save\tload\tdump", seen) != std::string::npos; });
}

} // namespace

// Forms a start takes leniently, each left as the user wrote it by every writer: the start
// with its update check due, an unrelated change through the system API, "config save".
TEST(ConfigKeep, EveryWriterKeepsWhatTheStartLeftOutOrCouldNotRead)
{
    const std::string alice = storedSecret(kPassphrase, "alice-secret");
    const std::string carol = storedSecret(kPassphrase, "carol-secret");
    struct Row
    {
        std::string settings;  // merged over the test's own
        const char* path;      // the member that must stay as written
    };
    const Row rows[] = {
        {R"({"security": {"mode": "users", "users": {"username": "alice", "password": ")" + alice + R"("}}})",
         "security.users"},
        {R"({"security": {"mode": "users", "users": ["bob", {"username": "carol", "password": ")" + carol + R"("}]}})",
         "security.users"},
        {R"({"security": {"mode": "anonymous", "password": "typed in clear"}})", "security.password"},
        {R"({"security": {"mode": "anonymous", "password": 1234}})", "security.password"},
        {R"({"security": {"mode": "anonymous", "password": true}})", "security.password"},
        {R"({"security": {"users": "alice"}})", "security.users"},
        {R"({"manager": {"password": "typed in clear"}})", "manager.password"},
        {R"({"loader": {"disabled": {"my.remote": true}}})", "loader.disabled"},
        {R"({"advanced": {"script-timeout": "soon"}})", "advanced.script-timeout"},
        {R"({"general": 5})", "general"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.settings);
        FakeUpdateService service;
        service.reply(200, R"({"Available": false})");
        ServerProcess server;
        Json::Value extra = parsed(row.settings);
        extra["updates"]["auto-check"] = true;
        extra["updates"]["host"] = service.host();
        const std::string text = writeUserFile(server, extra);
        const Json::Value written = memberAt(parsed(text), row.path);
        ASSERT_FALSE(written.isNull());

        server.start();
        ASSERT_TRUE(server.waitForOutput(ServerProcess::kReadyLine)) << server.output() << server.error();
        EXPECT_EQ(1u, service.uris().size());
        EXPECT_EQ(written, memberAt(parsed(readFile(server.configFile())), row.path))
            << "after the start's update check:\n" << readFile(server.configFile());

        writeFile(server.configFile(), text);
        EXPECT_EQ(200, httpCall(server.httpPort(), "/system/config", kJson, R"({"log": {"trace": true}})").status);
        const Json::Value posted = parsed(readFile(server.configFile()));
        EXPECT_EQ(written, memberAt(posted, row.path)) << "after a post:\n" << readFile(server.configFile());
        EXPECT_TRUE(memberAt(posted, "log.trace").asBool());

        writeFile(server.configFile(), text);
        runConsole(server, "config save");
        EXPECT_EQ(written, memberAt(parsed(readFile(server.configFile())), row.path))
            << "after config save:\n" << readFile(server.configFile());
        server.writeLine("exit");
        EXPECT_EQ(0, server.waitForExit());
    }
}

// A start whose update check is not due has nothing new to keep: the file stays as it is.
TEST(ConfigKeep, AStartWithoutACheckDueLeavesTheFileAsItIs)
{
    ServerProcess server;
    Json::Value extra;
    extra["updates"]["auto-check"] = true;
    extra["updates"]["host"] = "127.0.0.1:1";
    extra["updates"]["last-check"] = Json::Int64(32503680000000000LL);  // the year 3000
    const std::string text = writeUserFile(server, extra);
    server.start();
    ASSERT_TRUE(server.waitForOutput(ServerProcess::kReadyLine)) << server.output() << server.error();
    EXPECT_EQ(text, readFile(server.configFile()));
    server.writeLine("exit");
    EXPECT_EQ(0, server.waitForExit());
}

// Every setting that closes something, written in a form the start cannot read as
// written: the start ends with 78 naming it, or runs at least as closed as the file asks.
TEST(ConfigKeep, AClosingSettingInAnUnreadableFormNeverOpensTheServer)
{
    const std::string password = storedSecret(kPassphrase, "server-secret");
    const std::string secured = R"("mode": "anonymous", "password": ")" + password + R"(")";
    struct Row
    {
        std::string settings;
        const char* refused;   // named by the start that ends with 78, or empty
        bool tcpOff;           // the TCP interface must not listen
    };
    const Row rows[] = {
        // One name holding a dot.
        {R"({"security.mode": "anonymous", "security": {"password": ")" + password + R"("}})", "security.mode", false},
        {R"({"security": {"security.mode": "anonymous", "password": ")" + password + R"("}})", "security.mode", false},
        {R"({"security.mode": "anonymous", "security.password": ")" + password + R"("})", "security.mode", false},
        {R"({"security": {)" + secured + R"(}, "security.encryption": true})", "security.encryption", false},
        {R"({"manager.login": true})", "manager.login", false},
        {R"({"interfaces": {"tcp.enable": false}})", "interfaces.tcp.enable", false},
        // Text, number and object where a switch or a mode is read.
        {R"({"interfaces": {"tcp": {"enable": "false"}}})", "", true},
        {R"({"interfaces": {"tcp": {"enable": "no"}}})", "", true},
        {R"({"interfaces": {"tcp": {"enable": {"on": false}}}})", "", true},
        {R"({"interfaces": {"tcp": {"enable": [false]}}})", "", true},
        {R"({"interfaces": "none"})", "interfaces", false},
        {R"({"security": {)" + secured + R"(, "encryption": "true"}})", "", false},
        {R"({"security": {)" + secured + R"(, "encryption": "yes"}})", "security.encryption", false},
        {R"({"security": {"mode": 1, "password": ")" + password + R"("}})", "security.mode", false},
        {R"({"security": {"mode": {"name": "anonymous"}, "password": ")" + password + R"("}})", "security.mode", false},
        {R"({"security": {"mode": "anonymous", "password": 1234}})", "", false},
        {R"({"security": {"mode": "anonymous", "password": {"text": "x"}}})", "security.password", false},
        {R"({"security": "anonymous"})", "security", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.settings);
        ServerProcess server;
        writeUserFile(server, parsed(row.settings));
        server.start();
        if (*row.refused) {
            EXPECT_EQ(78, server.waitForExit()) << server.output() << server.error();
            EXPECT_NE(std::string::npos, server.error().find("\"" + std::string(row.refused) + "\"")) << server.error();
            continue;
        }
        ASSERT_TRUE(server.waitForOutput(ServerProcess::kReadyLine)) << server.output() << server.error();
        if (row.tcpOff)
            EXPECT_FALSE(listens(server.tcpPort())) << server.output();
        else
            EXPECT_EQ(2, phoneWithoutPassword(server.tcpPort())) << server.output();
        server.writeLine("exit");
        EXPECT_EQ(0, server.waitForExit());
    }
}

// The texts "true" and "false" are read as the boolean they spell, with a warning; the
// system API keeps refusing them.
TEST(ConfigKeep, TrueAndFalseAsTextAreReadAsTheBooleanTheySpell)
{
    ServerProcess server;
    writeUserFile(server, parsed(R"({"interfaces": {"tcp": {"enable": "false"}, "udp": {"enable": "true"}}})"));
    server.start();
    ASSERT_TRUE(server.waitForOutput(ServerProcess::kReadyLine)) << server.output() << server.error();
    EXPECT_FALSE(listens(server.tcpPort()));
    const std::vector<std::string> lines = server.outputLines();
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "udp interface started")) << server.output();
    EXPECT_NE(std::string::npos, server.output().find("setting \"interfaces.tcp.enable\" is a string, not a boolean: "
                                                      "it is read as false"))
        << server.output();
    const HttpReply refused =
        httpCall(server.httpPort(), "/system/config", kJson, R"({"interfaces": {"udp": {"enable": "false"}}})");
    EXPECT_EQ(400, refused.status);
    EXPECT_NE(std::string::npos, refused.body.find("\"interfaces.udp.enable\" must be a boolean")) << refused.body;
    server.writeLine("exit");
    EXPECT_EQ(0, server.waitForExit());
}

// A port posted through the system API applies at the next start, and the answer says so;
// discovery goes on telling phones the ports the interfaces listen on.
TEST(ConfigKeep, DiscoveryTellsTheListeningPortsAfterAPostedPortChange)
{
    ServerProcess server;
    ASSERT_TRUE(server.startReady()) << server.output() << server.error();
    const int tcp = freeTcpPort();
    const int udp = freeUdpPort();
    const HttpReply answer = httpCall(server.httpPort(), "/system/config", kJson,
                                      R"({"interfaces": {"tcp": {"port": )" + std::to_string(tcp) + R"(}, "udp": {"port": )"
                                          + std::to_string(udp) + "}}}");
    EXPECT_EQ(200, answer.status);
    EXPECT_NE(std::string::npos, answer.body.find("setting \"interfaces.tcp.port\" is now " + std::to_string(tcp)
                                                  + ": it applies at the next start"))
        << answer.body;

    Poco::Net::DatagramSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    socket.setReceiveTimeout(Poco::Timespan(10, 0));
    const char request[] = "\x36\x4e\x20\x54\x7c\x2d\x41\x72\x2d\x41\x36\x4e\x20\x54\x7c\x2d\x41\x72\x2d\x41"
                           "\x36\x4e\x20\x54\x7c\x2d\x41\x72\x2d\x41";
    socket.sendTo(request, 30, Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(server.discoveryPort())));
    char reply[2048];
    Poco::Net::SocketAddress from;
    const int n = socket.receiveFrom(reply, sizeof(reply), from);
    ASSERT_GT(n, 30);
    // After the marker: host name, TCP port, one security byte, MAC address, UDP port, ...
    std::vector<std::string> fields;
    int at = 30;
    const auto text = [&] {
        std::string field;
        while (at < n && reply[at] != '\0')
            field += reply[at++];
        ++at;
        return field;
    };
    text();
    const std::string tcpAdvertised = text();
    ++at;
    text();
    const std::string udpAdvertised = text();
    EXPECT_EQ(std::to_string(server.tcpPort()), tcpAdvertised);
    EXPECT_EQ(std::to_string(server.udpPort()), udpAdvertised);
    EXPECT_TRUE(listens(server.tcpPort()));
    server.writeLine("exit");
    EXPECT_EQ(0, server.waitForExit());
}

// A password posted as a number is its decimal text only when it is a whole number
// within 64 bits; any other number is refused naming the setting, and nothing changes.
TEST(ConfigKeep, APasswordPostedAsANumberOtherThanAWholeOneIsRefused)
{
    ServerProcess server;
    ASSERT_TRUE(server.startReady()) << server.output() << server.error();
    for (const char* number : {"0.1", "1e3", "99999999999999999999"}) {
        for (const std::string& document :
             {R"({"security": {"password": )" + std::string(number) + "}}",
              R"({"security": {"users": [{"username": "a", "password": )" + std::string(number) + "}]}}"}) {
            const HttpReply reply = httpCall(server.httpPort(), "/system/config", kJson, document);
            EXPECT_EQ(400, reply.status) << document << " " << reply.body;
            EXPECT_NE(std::string::npos, reply.body.find("password\" must be")) << document << " " << reply.body;
        }
    }
    EXPECT_EQ(200, httpCall(server.httpPort(), "/system/config", kJson,
                            R"({"security": {"mode": "anonymous", "password": 18446744073709551615}})").status);
    Phone phone(server.tcpPort());
    phone.handshake();
    phone.send(phone.authentication(phone.answer("18446744073709551615")));
    EXPECT_EQ(1, Phone::decode(phone.receiveFrame()).getSecurity());
    server.writeLine("exit");
    EXPECT_EQ(0, server.waitForExit());
}
