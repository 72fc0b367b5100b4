// The web manager's system API against the real binary: the status document, the
// in-memory log, and a package uploaded, loaded and its script run through the agent.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sys/time.h>
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>
#include <Poco/DateTime.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/Zip/Compress.h>

#include "Fakes/HttpCall.h"
#include "Phone.h"
#include "ReadmeText.h"
#include "ServerProcess.h"

namespace {

Json::Value parse(const std::string& text)
{
    Json::Value value;
    Json::Reader().parse(text, value);
    return value;
}

std::string package(const std::string& id, const std::string& script)
{
    std::ostringstream out;
    Poco::Zip::Compress compress(out, true);
    const std::pair<std::string, std::string> files[] = {
        {id + "/meta.prop", "meta.id=" + id + "\nmeta.name=" + id + "\nmeta.author=Tests\n"},
        {id + "/remote.lua", script},
    };
    for (const auto& file : files)
    {
        std::istringstream in(file.second);
        compress.addFile(in, Poco::DateTime(), Poco::Path(file.first, Poco::Path::PATH_UNIX));
    }
    compress.close();
    return out.str();
}

HttpReply post(int port, const std::string& target, const std::string& body = std::string(),
               const std::string& type = "application/json")
{
    return httpCall(port, target, {{"Content-Type", type}}, body);
}

TEST(SystemApiEndToEnd, StatusAndLogOfTheRunningServer)
{
    ServerProcess server;
    ASSERT_TRUE(server.startReady()) << server.output() << server.error();
    const int port = server.httpPort();

    const HttpReply status = httpGet(port, "/system/status");
    EXPECT_EQ(200, status.status);
    const Json::Value document = parse(status.body);
    EXPECT_TRUE(document["running"].asBool()) << status.body;
    EXPECT_EQ("linux", document["os"].asString());

    // Level 0 admits no message.
    const Json::Value none = parse(httpGet(port, "/system/log").body);
    EXPECT_EQ(0, none["total"].asInt());
    EXPECT_TRUE(none["data"].isArray());

    const Json::Value two = parse(httpGet(port, "/system/log/2/8").body);
    EXPECT_EQ(2, two["total"].asInt());
    ASSERT_EQ(2u, two["data"].size());

    // Something at error priority, then the filter finds it, newest first.
    post(port, "/system/reload/NoSuchRemote");
    const Json::Value errors = parse(httpGet(port, "/system/log/10/4/COULD%20NOT%20FIND").body);
    ASSERT_GE(errors["total"].asInt(), 1) << errors;
    EXPECT_NE(std::string::npos, errors["data"][0].asString().find("could not find remote: NoSuchRemote"));

    EXPECT_EQ(400, httpGet(port, "/system/log/x").status);
    // No update answer stored: JSON null in the stream form.
    const HttpReply update = httpGet(port, "/system/update");
    EXPECT_EQ(200, update.status);
    EXPECT_EQ("null\n", update.body);

    server.writeLine("exit");
    EXPECT_EQ(0, server.waitForExit());
}

TEST(SystemApiEndToEnd, UploadedRemoteRunsThroughTheAgent)
{
    ServerProcess server;
    server.setConfigOverrides(R"({"loader": {"custom": ")" + server.home() + R"(/custom"}})");
    ASSERT_TRUE(server.startReady()) << server.output() << server.error();
    const int port = server.httpPort();

    const std::string script = "actions.hello = function(who) print('hello from ' .. tostring(who)) end\n";
    const HttpReply uploaded = post(port, "/system/remote/add?file=greeter.zip", package("greeter", script),
                                    "application/zip");
    ASSERT_EQ(200, uploaded.status) << uploaded.body;
    EXPECT_EQ(1, parse(uploaded.body)["loaded"].asInt()) << uploaded.body;
    EXPECT_NE(std::string::npos, httpGet(port, "/system/remotes").body.find("greeter"));

    EXPECT_EQ(200, post(port, "/system/agent/load/greeter").status);
    EXPECT_EQ(200, post(port, "/system/agent/run/greeter/hello/web").status);
    EXPECT_TRUE(waitUntil(
        [&] { return parse(httpGet(port, "/system/log/10/8/hello%20from%20web").body)["total"].asInt() >= 1; }));

    server.writeLine("exit");
    EXPECT_EQ(0, server.waitForExit());
}

TEST(SystemApiEndToEnd, WorkOfAnInstallOrSaveCutShortIsRemovedAtStart)
{
    ServerProcess server;
    const std::string custom = server.home() + "/custom";
    server.setConfigOverrides(R"({"loader": {"custom": ")" + custom + R"("}})");
    // What kills leave behind: a package half unpacked (complete enough to load) and
    // the temporary files of configuration saves, dated back as leftovers are.
    const std::string work = custom + "/.zrserver-package-greeter-Ab12Cd/greeter";
    Poco::File(work).createDirectories();
    std::ofstream(work + "/meta.prop") << "meta.id=greeter\nmeta.name=greeter\n";
    Poco::File(server.configFolder()).createDirectories();
    const std::vector<std::string> leftovers = {server.configFolder() + "/.zrserver.config.Ab12Cd",
                                                server.configFolder() + "/.zrserver.config.saving-Ab12Cd"};
    for (const std::string& leftover : leftovers)
    {
        std::ofstream(leftover) << "{";
        const timeval past[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
        ::utimes(leftover.c_str(), past);
    }
    ASSERT_TRUE(server.startReady()) << server.output() << server.error();

    for (const std::string& leftover : leftovers)
        EXPECT_FALSE(Poco::File(leftover).exists()) << leftover;
    EXPECT_FALSE(Poco::File(custom + "/.zrserver-package-greeter-Ab12Cd").exists());
    EXPECT_EQ(std::string::npos, httpGet(server.httpPort(), "/system/remotes").body.find("greeter"));

    server.writeLine("exit");
    EXPECT_EQ(0, server.waitForExit());
}

} // namespace

// A login without a password would match no one and lock every caller out, the one who
// would undo it included: such a configuration is refused whole.
TEST(SystemApiEndToEnd, TheLoginIsNeverTurnedOnWithoutAPassword)
{
    ServerProcess server;
    ASSERT_TRUE(server.startReady()) << server.output() << server.error();
    const int port = server.httpPort();

    // 1 is read as true, as every boolean setting reads it.
    for (const char* document : {R"({"manager": {"login": true}, "marker": 1})",
                                 R"({"manager": {"login": true, "password": ""}, "marker": 1})",
                                 R"({"manager": {"login": 1}, "marker": 1})"})
    {
        const HttpReply refused = post(port, "/system/config", document);
        EXPECT_EQ(400, refused.status) << document;
        EXPECT_NE(std::string::npos, refused.body.find("manager.password")) << refused.body;
        const HttpReply config = httpGet(port, "/system/config");
        ASSERT_EQ(200, config.status) << document;
        EXPECT_FALSE(parse(config.body)["manager"]["login"].asBool()) << document;
        EXPECT_FALSE(parse(config.body).isMember("marker")) << document;
    }

    // With a password it is applied, and the same caller can turn it off again.
    EXPECT_EQ(200, post(port, "/system/config",
                        R"({"manager": {"login": true, "username": "admin", "password": "s3cret"}})")
                       .status);
    EXPECT_EQ(401, httpGet(port, "/system/status").status);
    const std::map<std::string, std::string> credentials = {{"Authorization", "Basic YWRtaW46czNjcmV0"},
                                                            {"Content-Type", "application/json"}};
    EXPECT_EQ(200, httpCall(port, "/system/config", credentials, R"({"manager": {"login": false}})").status);
    EXPECT_EQ(200, httpGet(port, "/system/status").status);

    server.writeLine("exit");
    EXPECT_EQ(0, server.waitForExit());
}

// The README's commands of the system API, run as printed against the running server.
TEST(SystemApiEndToEnd, TheReadmesCommandsRunAsPrinted)
{
    const std::string readme = readFile(std::string(ZR_SOURCE_DIR) + "/README.md");
    const std::vector<ReadmeBlock> blocks = readmeSectionBlocks(readme, "## The system API");
    ASSERT_EQ(1u, blocks.size()) << readme;
    std::string commands = blocks[0].text();
    ServerProcess server;
    ASSERT_TRUE(server.startReady()) << server.output() << server.error();
    const std::pair<std::string, std::string> replacements[] = {
        {"127.0.0.1:9510", "127.0.0.1:" + std::to_string(server.httpPort())}, {"<remote id>", "NoSuchRemote"}};
    for (const auto& r : replacements)
        for (std::size_t at = commands.find(r.first); at != std::string::npos; at = commands.find(r.first, at))
            commands.replace(at, r.first.size(), r.second);
    const std::string script = server.home() + "/system-api.sh";
    const std::string output = server.home() + "/system-api.out";
    writeFile(script, "set -e\n" + commands);
    const int status = std::system(("bash " + script + " > " + output + " 2>&1").c_str());
    EXPECT_EQ(0, WEXITSTATUS(status)) << commands << readFile(output);
    EXPECT_NE(std::string::npos, readFile(output).find("\"running\" : true")) << readFile(output);
    EXPECT_TRUE(server.waitForLog("could not find remote: NoSuchRemote")) << readFile(server.logFile());
    // Restarted, it serves again.
    EXPECT_TRUE(waitUntil([&] {
        try
        {
            return httpGet(server.httpPort(), "/system/status").body.find("\"running\" : true") != std::string::npos;
        }
        catch (const std::exception&)  // refused while it restarts
        {
            return false;
        }
    }));
    server.writeLine("exit");
    EXPECT_EQ(0, server.waitForExit());
}

// The dump masks every stored password; posted back unchanged it keeps each of them, in
// the list of users too: the file stays as it was, and every user still logs in.
TEST(SystemApiEndToEnd, TheDumpPostedBackKeepsEveryUsersPassword)
{
    ServerProcess server;
    ASSERT_TRUE(server.startReady()) << server.output() << server.error();
    const int port = server.httpPort();
    ASSERT_EQ(200, post(port, "/system/config",
                        R"({"security": {"mode": "users", "users": [{"username": "ann", "password": "pw-ann"},
                                                                    {"username": "bo", "password": "pw-bo"}]}})")
                       .status);
    const std::string file = readFile(server.configFile());
    const HttpReply dump = httpGet(port, "/system/config");
    ASSERT_EQ(200, dump.status);
    EXPECT_EQ(std::string::npos, dump.body.find("pw-"));
    EXPECT_EQ(200, post(port, "/system/config", dump.body).status);
    EXPECT_EQ(file, readFile(server.configFile()));
    // Renamed, an entry's placeholder stands for no stored password: the account would
    // have none. Refused, naming the entry.
    Json::Value renamed = parse(dump.body);
    renamed["security"]["users"][1]["username"] = "bob";
    const HttpReply refused = post(port, "/system/config", Json::FastWriter().write(renamed));
    EXPECT_EQ(400, refused.status);
    EXPECT_NE(std::string::npos, refused.body.find("setting \"security.users[1]\" holds the placeholder of a stored "
                                                   "secret (\"password\"), but no secret is stored for it"))
        << refused.body;
    EXPECT_EQ(file, readFile(server.configFile()));

    // Read from the file again, as the next start would.
    server.writeLine("config load");
    const auto security = [&](const std::string& user, const std::string& password) {
        Phone phone(server.tcpPort());
        phone.handshake();
        phone.send(phone.authentication(phone.answer(user + ":" + password)));
        return static_cast<int>(Phone::decode(phone.receiveFrame()).getSecurity());
    };
    // The authentication reply's security: 1 in, unencrypted; 2 refused.
    EXPECT_TRUE(waitUntil([&] { return security("ann", "pw-ann") == 1; }));
    EXPECT_EQ(1, security("bo", "pw-bo"));
    EXPECT_EQ(2, security("bo", "pw-ann"));
    server.writeLine("exit");
    EXPECT_EQ(0, server.waitForExit());
}

// A value its setting's reader cannot take is refused whole, naming the key and what is
// expected: a login that is the text "true" would fail every request it guards, a
// mistyped security mode would turn security off. A value the reader takes as it is (0
// for a boolean, a section given as a number, a key nothing reads) is applied.
TEST(SystemApiEndToEnd, SettingsItsReaderCannotTakeAreRefusedAndAHandEditStopsTheStart)
{
    {
        ServerProcess server;
        ASSERT_TRUE(server.startReady()) << server.output() << server.error();
        const int port = server.httpPort();
        std::vector<std::pair<std::string, std::string>> cases = {
            {R"({"manager": {"login": "true"}, "marker": 1})", R"("manager.login" must be a boolean, not a string)"},
            {R"({"manager": {"login": "false"}, "marker": 1})", R"("manager.login" must be a boolean, not a string)"},
            {R"({"manager": {"login": []}, "marker": 1})", R"("manager.login" must be a boolean, not an array)"},
            {R"({"manager": {"password": {"a": 1}}, "marker": 1})",
             R"("manager.password" must be a string, not an object)"},
            // The README's own command, with the mode mistyped.
            {R"({"security": {"mode": "anonymus", "password": "pw"}, "marker": 1})",
             R"("security.mode" must be none, anonymous or users, not "anonymus")"},
            // A list as one text would remove every account.
            {R"({"security": {"users": "bob"}, "marker": 1})", R"("security.users" must be a list, not a string)"},
            // Stored as one name, it would never be read: security would stay off.
            {R"({"security.mode": "users"})",
             R"(member "security.mode" at the top level is one name holding a dot, not the setting "security.mode")"},
            {R"({"interfaces": {"tcp.port": 9600}})", R"(member "tcp.port" of "interfaces")"},
            {R"({"security": {"mode": "users", "users": ["x"]}, "marker": 1})",
             R"("security.users[0]" must be an object, not a string)"},
            {R"({"loader": {"paths": [{}]}, "marker": 1})", R"("loader.paths[0]" must be a string, not an object)"},
            {"{\"security\\u0000\": {\"mode\": \"none\"}, \"marker\": 1}",
             R"("security\u0000" must be a name without one, not a name holding a zero byte)"},
            // The README's command with the mode's name misspelt: stored, it would never be read.
            {R"({"security": {"mdoe": "anonymous", "password": "pw"}})",
             R"(setting "security.mdoe" is not a setting of this server (misspelt?): nothing was applied)"},
            {R"({"advanced": {"script-timeout": "soon"}, "marker": 1})",
             R"("advanced.script-timeout" must be a number from 0, not "soon")"},
            {R"({"advanced": {"script-timeout": -5}, "marker": 1})",
             R"("advanced.script-timeout" must be a number from 0, not -5)"},
            {R"({"advanced": {"script-memory": {"MiB": 64}}, "marker": 1})",
             R"("advanced.script-memory" must be a number from 0, not an object)"},
            {R"({"input": {"screen-size": "big"}, "marker": 1})",
             R"("input.screen-size" must be a size written <width>x<height>, not "big")"},
            {R"({"updates": {"host": {"name": "x"}}, "marker": 1})", R"("updates.host" must be a string, not an object)"},
            // Saved, each port would keep its interface down from the next start: the
            // system API's own included.
            {R"({"interfaces": {"http": {"port": 70000}}, "marker": 1})",
             R"("interfaces.http.port" must be a port (a whole number from 1 to 65535), not 70000)"},
            {R"({"interfaces": {"tcp": {"port": 0}}, "marker": 1})", R"("interfaces.tcp.port" must be a port)"},
            {R"({"interfaces": {"udp": {"port": -5}}, "marker": 1})", R"("interfaces.udp.port" must be a port)"},
            {R"({"interfaces": {"ad": {"port": 9600.5}}, "marker": 1})", R"("interfaces.ad.port" must be a port)"},
            {R"({"interfaces": {"http": {"port": true}}, "marker": 1})",
             R"("interfaces.http.port" must be a port (a whole number from 1 to 65535), not a boolean)"},
            // Stored as an object, a list could never be set again: the README's users
            // command with its brackets forgotten would remove every account for good.
            {R"({"security": {"users": {"username": "admin", "password": "pw"}}, "marker": 1})",
             R"("security.users" must be a list, not an object)"},
            {R"({"loader": {"paths": {"a": "/x"}}, "marker": 1})", R"("loader.paths" must be a list, not an object)"},
            {R"({"loader": {"disabled": {"a": "b"}}, "marker": 1})", R"("loader.disabled" must be a list, not an object)"},
            // A section given as another value: merged, it would change nothing.
            {R"({"general": 5, "marker": 1})", R"(setting "general" must be an object, not a number)"},
            {R"({"interfaces": {"tcp": false}, "marker": 1})", R"(setting "interfaces.tcp" must be an object, not a boolean)"},
            // The loader would cut the folder at the zero byte.
            {"{\"loader\": {\"custom\": \"/tmp/a\\u0000b\"}, \"marker\": 1}",
             R"("loader.custom" must be a text without one, not a text holding a zero byte)"},
            {"{\"connect\": {\"mail\": {\"type\": \"basic\", \"list\": [{\"to\\u0000ken\": \"s\"}]}}, \"marker\": 1}",
             R"("connect.mail.list[0].to\u0000ken" must be a name without one)"},
            // Written as U+FFFD both, one account would be lost from memory and the file.
            {R"({"connect": {"\udce9": {"type": "basic"}, "\udcff": {"type": "basic"}, "ok": {}}, "marker": 1})",
             R"(setting "connect.\xED\xB3\xA9" must be a name that differs once written, not a name written alike with "connect.\xED\xB3\xBF")"},
            // Either would shut the HTTP interface from the next start, and with it the
            // system API that could undo it.
            {R"({"manager": {"remote": true}, "interfaces": {"http": {"address": ""}}, "marker": 1})",
             "manager.remote is true: serving the network needs the manager login (manager.login true and a "
             "manager.password); nothing was applied"},
            {R"({"interfaces": {"http": {"address": "0.0.0.0"}}, "marker": 1})",
             "interfaces.http.address is 0.0.0.0, beyond this computer: serving the network needs the manager login"},
            // Bodies that are no JSON object, with the reason as the file's messages give it.
            {R"({"marker": 1,})", "line 1, column 14: Missing '}' or object member name"},
            {R"({"marker": 1} {"marker": 2})", "line 1, column 15: Extra non-whitespace after JSON value."},
            {R"([{"marker": 1}])", "the document is an array: the configuration must be a JSON object"},
            {"null", "the document is null: the configuration must be a JSON object"},
            {"", "line 1, column 1: "},
        };
        // The interface that starts second would stay down: the HTTP one with the system
        // API that could undo it.
        const std::string tcp = std::to_string(server.httpPort()), udp = std::to_string(server.udpPort());
        cases.push_back({R"({"interfaces": {"tcp": {"port": )" + tcp + R"(}}, "marker": 1})",
                         R"(settings "interfaces.tcp.port" and "interfaces.http.port" are both )" + tcp +
                             ": two interfaces cannot listen on one TCP port; nothing was applied"});
        cases.push_back({R"({"interfaces": {"ad": {"port": )" + udp + R"(, "enable": true}}, "marker": 1})",
                         R"(settings "interfaces.udp.port" and "interfaces.ad.port" are both )" + udp});
        const std::string file = readFile(server.configFile());
        for (const auto& c : cases)
        {
            const HttpReply refused = post(port, "/system/config", c.first);
            EXPECT_EQ(400, refused.status) << c.first;
            EXPECT_NE(std::string::npos, refused.body.find(c.second)) << c.first << "\n" << refused.body;
            const HttpReply config = httpGet(port, "/system/config");
            ASSERT_EQ(200, config.status) << c.first;
            EXPECT_EQ(Json::Value(false), parse(config.body)["manager"]["login"]) << c.first;
            EXPECT_EQ(Json::Value("none"), parse(config.body)["security"]["mode"]) << c.first;
            EXPECT_EQ(Json::Value(""), parse(config.body)["security"]["password"]) << c.first;
            EXPECT_FALSE(parse(config.body).isMember("marker")) << c.first;
            EXPECT_EQ(file, readFile(server.configFile())) << c.first;
        }

        EXPECT_TRUE(server.waitForLog("(W) HTTPSystemHandler: configuration not applied: setting \"security.mdoe\""))
            << readFile(server.logFile());

        // An account whose name holds a zero byte would be written cut there.
        const HttpReply account = post(port, "/system/connect/mail", "{\"type\": \"basic\", \"to\\u0000ken\": \"s\"}");
        EXPECT_EQ(400, account.status);
        EXPECT_NE(std::string::npos, account.body.find(R"("connect.mail.to\u0000ken" must be a name without one)"))
            << account.body;
        EXPECT_FALSE(parse(httpGet(port, "/system/config").body)["connect"].isMember("mail"));
        EXPECT_EQ(file, readFile(server.configFile()));

        const std::vector<std::pair<std::string, std::string>> applied = {
            {R"({"manager": {"remote": 0}, "general": {"welcome": 1}})", R"("welcome" : 1)"},
            {R"({"advanced": {"workers": "3"}, "log": {"trace": null}})", R"("workers" : "3")"},
            {R"({"loader": {"disabled": ["my.remote"]}})", R"("my.remote")"},
            {R"({"security": {"mode": "Anonymous"}})", R"("mode" : "Anonymous")"},
            // Each at the edge of what its reader takes.
            {R"({"interfaces": {"udp": {"port": 65535}}})", R"("port" : 65535)"},
            {R"({"loader": {"paths": ["/nowhere"]}})", R"("/nowhere")"},
            {R"({"advanced": {"script-timeout": null}})", R"("script-timeout" : null)"},
            {R"({"interfaces": {"http": {"address": "127.0.0.1"}}})", R"("address" : "127.0.0.1")"},
            // Discovery off: the UDP interface may have its port.
            {R"({"interfaces": {"ad": {"enable": false, "port": )" + udp + "}}}", R"("enable" : false)"},
        };
        for (const auto& c : applied)
        {
            EXPECT_EQ(200, post(port, "/system/config", c.first).status) << c.first;
            EXPECT_NE(std::string::npos, readFile(server.configFile()).find(c.second)) << readFile(server.configFile());
        }
        server.writeLine("exit");
        EXPECT_EQ(0, server.waitForExit());
    }

    // A mode mistyped into the file by hand stops the start, naming the setting, and
    // leaves the file as it was.
    ServerProcess server;
    server.setConfigOverrides(R"({"security": {"mode": "anonymus"}})");
    server.start();
    EXPECT_EQ(78, server.waitForExit());
    const std::string said = server.output() + server.error();
    EXPECT_NE(std::string::npos, said.find(R"(setting "security.mode" is "anonymus": expected none, anonymous or users)"))
        << said;
    EXPECT_NE(std::string::npos, readFile(server.configFile()).find(R"("mode" : "anonymus")"))
        << readFile(server.configFile());
}

// What the system API takes is read as posted: a numeric password is its decimal text and
// opens for phones; a clash stored earlier blocks no other change and is named in the
// answer, as is a change after which every phone is refused.
TEST(SystemApiEndToEnd, APostIsJudgedByWhatItChangesAndItsAnswerSaysWhatStillStandsInTheWay)
{
    ServerProcess server;
    // Discovery on the UDP interface's port, as an earlier version's API took it.
    server.setConfigOverrides(R"({"interfaces": {"ad": {"port": )" + std::to_string(server.udpPort()) + "}}}");
    ASSERT_TRUE(server.startReady()) << server.output() << server.error();
    const int port = server.httpPort();

    const HttpReply anonymous = post(port, "/system/config", R"({"security": {"mode": "anonymous", "password": 1234}})");
    EXPECT_EQ(200, anonymous.status) << anonymous.body;
    EXPECT_NE(std::string::npos, anonymous.body.find(R"(settings "interfaces.udp.port" and "interfaces.ad.port")"))
        << anonymous.body;
    for (const std::pair<const char*, int>& answer : {std::make_pair("1234", 1), std::make_pair("", 2)})
    {
        Phone phone(server.tcpPort());
        phone.handshake();
        phone.send(phone.authentication(phone.answer(answer.first)));
        EXPECT_EQ(answer.second, Phone::decode(phone.receiveFrame()).getSecurity()) << answer.first;
    }

    const HttpReply users = post(port, "/system/config", R"({"security": {"mode": "users"}})");
    EXPECT_EQ(200, users.status);
    EXPECT_NE(std::string::npos, users.body.find("Every phone is refused: security.mode is \"users\"")) << users.body;
    server.writeLine("exit");
    EXPECT_EQ(0, server.waitForExit());
}
