#include "Interface/HTTP/HTTPSystemHandler.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "App/Config2.h"
#include "Fakes/CapturingChannel.h"
#include "Interface/HTTP/RequestOrigin.h"
#include "Remotes/Remotes.h"
#include "SystemTestSupport.h"

namespace {

using SystemHandler = SystemFixture;

TEST_F(SystemHandler, StatusIsTheStyledDocumentWithCacheHeadersAndNoCors)
{
    for (const char* target : {"/system/status", "/system/STATUS", "/system/Status/extra/segments"})
    {
        const HttpReply reply = get(target);
        EXPECT_EQ(200, reply.status) << target;
        EXPECT_EQ("text/plain", reply.header("Content-Type"));
        EXPECT_EQ("no-cache, no-store, must-revalidate", reply.header("Cache-Control"));
        EXPECT_EQ("no-cache", reply.header("Pragma"));
        EXPECT_EQ("0", reply.header("Expires"));
        EXPECT_FALSE(reply.has("Access-Control-Allow-Origin"));
        const Json::Value document = parse(reply.body);
        EXPECT_FALSE(document["running"].asBool());
        EXPECT_FALSE(document["version"].asString().empty());
        // The styled writer: members on lines of their own, three spaces in, a final line feed.
        EXPECT_EQ(0u, reply.body.find("{\n   \""));
        EXPECT_EQ('\n', reply.body.back());
    }
    for (const char* target : {"/system", "/system/", "/system/nothing"})
    {
        const HttpReply reply = get(target);
        EXPECT_EQ(404, reply.status) << target;
        EXPECT_EQ("", reply.body);
        EXPECT_FALSE(reply.has("Access-Control-Allow-Origin"));
    }
}

TEST_F(SystemHandler, RefusesRequestsFromOtherOriginsAndHosts)
{
    const std::string self = "127.0.0.1:" + std::to_string(port);
    struct Case
    {
        std::map<std::string, std::string> headers;
        int status;
    };
    const Case cases[] = {
        {{}, 200},
        {{{"Origin", "http://" + self}}, 200},
        {{{"Host", "localhost:" + std::to_string(port)}, {"Origin", "http://localhost:" + std::to_string(port)}}, 200},
        {{{"Referer", "http://" + self + "/web/"}}, 200},
        {{{"Origin", "http://evil.example"}}, 403},
        {{{"Origin", "null"}}, 403},
        {{{"Origin", "http://127.0.0.1:1"}}, 403},
        {{{"Origin", "https://" + self}}, 403},
        {{{"Referer", "http://evil.example/page"}}, 403},
        // DNS rebinding: a hostile name that resolves to this machine.
        {{{"Host", "evil.example:" + std::to_string(port)}}, 403},
        {{{"Host", "0.0.0.0:" + std::to_string(port)}}, 403},
    };
    for (const Case& c : cases)
    {
        const HttpReply status = get("/system/status", c.headers);
        EXPECT_EQ(c.status, status.status) << (c.headers.empty() ? "" : c.headers.begin()->second);
        // A refused state change has no effect.
        std::map<std::string, std::string> headers = c.headers;
        headers["Content-Type"] = "application/json";
        httpCall(port, "/system/config", headers, "{\"manager\": {\"username\": \"changed\"}}");
        EXPECT_EQ(c.status == 200 ? "changed" : "admin", engine.config().Config2::getString("manager.username"));
        engine.config().set("manager.username", "admin");
    }
}

TEST(RequestOrigin, ServerNames)
{
    EXPECT_TRUE(RequestOrigin::isServerName("localhost", "", "127.0.0.1"));
    EXPECT_TRUE(RequestOrigin::isServerName("127.0.0.2", "", "127.0.0.1"));
    EXPECT_TRUE(RequestOrigin::isServerName("::1", "", "127.0.0.1"));
    EXPECT_TRUE(RequestOrigin::isServerName("192.0.2.7", "", "192.0.2.7"));         // the address it came in on
    EXPECT_TRUE(RequestOrigin::isServerName("Manager.Lan", "manager.lan", "192.0.2.7"));  // the configured name
    EXPECT_FALSE(RequestOrigin::isServerName("192.0.2.8", "", "192.0.2.7"));
    EXPECT_FALSE(RequestOrigin::isServerName("0.0.0.0", "0.0.0.0", "127.0.0.1"));
    EXPECT_FALSE(RequestOrigin::isServerName("evil.example", "", "127.0.0.1"));
    std::string host;
    int port = 0;
    EXPECT_TRUE(RequestOrigin::splitAuthority("[::1]:9510", host, port));
    EXPECT_EQ("::1", host);
    EXPECT_EQ(9510, port);
    EXPECT_TRUE(RequestOrigin::splitAuthority("localhost", host, port));
    EXPECT_EQ(80, port);
    EXPECT_FALSE(RequestOrigin::splitAuthority("localhost:x", host, port));
    EXPECT_FALSE(RequestOrigin::splitAuthority(":80", host, port));
}

TEST_F(SystemHandler, StateChangesTakePostOnly)
{
    server->start(0);
    for (const char* target : {"/system/stop", "/system/toggle", "/system/restart", "/system/save/x/remote",
                               "/system/connect/mail?account=%7B%7D", "/system/agent/load/x", "/system/load"})
    {
        const HttpReply reply = get(target);
        EXPECT_EQ(405, reply.status) << target;
        EXPECT_EQ("POST", reply.header("Allow"));
    }
    EXPECT_TRUE(server->isRunning());
    EXPECT_FALSE(engine.config().has("connect.mail"));
    EXPECT_EQ(405, httpCall(port, "/system/status", {}, "", "DELETE").status);
    EXPECT_EQ(200, post("/system/status").status);
}

// A page elsewhere may post a form or plain text without asking first, with or without
// an Origin: no state change goes through unless its content type is JSON.
TEST_F(SystemHandler, StateChangesWithoutABodyNeedTheJsonContentType)
{
    engine.config().set("updates.auto-check", false);
    engine.config().set("updates.pending", true);
    server->start(0);
    const char* const targets[] = {"/system/stop",         "/system/toggle",          "/system/restart",
                                   "/system/reload",       "/system/reload/x",        "/system/detect",
                                   "/system/load",         "/system/update-clear",    "/system/update-force",
                                   "/system/stop-connections", "/system/agent/load/x", "/system/disconnect/mail"};
    const char* const types[] = {"", "text/plain", "application/x-www-form-urlencoded",
                                 "multipart/form-data; boundary=x", "application/jsonp", "text/json"};
    for (const char* target : targets)
        for (const char* type : types)
        {
            std::map<std::string, std::string> headers;
            if (*type)
                headers["Content-Type"] = type;
            const HttpReply reply = httpCall(port, target, headers, "");
            EXPECT_EQ(415, reply.status) << target << " " << type;
            EXPECT_EQ("Content-Type must be application/json", reply.body) << target << " " << type;
        }
    EXPECT_TRUE(server->isRunning());
    EXPECT_TRUE(engine.config().Config2::getBool("updates.pending"));

    EXPECT_EQ(200, post("/system/update-clear", "", "application/json; charset=utf-8").status);
    EXPECT_FALSE(engine.config().Config2::getBool("updates.pending"));
    EXPECT_EQ(200, post("/system/detect", "", "Application/JSON").status);
    // Reading needs no content type; the package upload's body is the archive.
    EXPECT_EQ(200, httpCall(port, "/system/status", {}, "").status);
    EXPECT_NE(415, post("/system/remote/add?file=x.zip", "PK", "application/zip").status);
}

TEST_F(SystemHandler, UpdateAnswersNullWhileNoAnswerIsStored)
{
    engine.config().set("updates.auto-check", false);
    EXPECT_EQ("null\n", get("/system/update").body);
    engine.config().set("updates.response", parse("{\"version\": 7}"));
    EXPECT_EQ("{\n\t\"version\" : 7\n}\n", get("/system/update").body);
    // The answer comes from outside: a malformed sequence is one U+FFFD, the rest kept.
    engine.config().set("updates.response", Json::Value("\xE9t\xE9"));
    EXPECT_EQ("\"\\ufffdt\\ufffd\"\n", get("/system/update").body);
    EXPECT_EQ(200, post("/system/update-clear").status);
    EXPECT_EQ("null\n", get("/system/update").body);
}

TEST_F(SystemHandler, ConfigurationIsReadMaskedAndWrittenOnlyFromJson)
{
    engine.config().set("manager.password", "hunter2");
    engine.config().save();
    ASSERT_EQ(0, ::chmod(configFile().c_str(), 0600));

    const HttpReply dump = get("/system/config");
    EXPECT_EQ(200, dump.status);
    EXPECT_EQ(std::string::npos, dump.body.find("hunter2"));
    const Json::Value document = parse(dump.body);
    EXPECT_EQ(Config2::passwordPlaceholder, document["manager"]["password"].asString());

    // Not JSON by its essence: refused, nothing changes.
    for (const char* type : {"text/plain", "text/plain; charset=application/json", "application/jsonx", ""})
    {
        const HttpReply reply = post("/system/config", "{\"manager\": {\"username\": \"eve\"}}", type);
        EXPECT_EQ(415, reply.status) << type;
        EXPECT_EQ("Content-Type must be application/json", reply.body);
    }
    EXPECT_EQ(400, post("/system/config", "not json").status);
    EXPECT_EQ("admin", engine.config().Config2::getString("manager.username"));

    // The dump posted back with one change: saved, the password kept.
    Json::Value changed = document;
    changed["manager"]["username"] = "operator";
    const HttpReply saved = post("/system/config", styledJson(changed), "Application/JSON; charset=utf-8");
    EXPECT_EQ(200, saved.status);
    EXPECT_EQ("", saved.body);
    EXPECT_EQ("operator", engine.config().Config2::getString("manager.username"));
    EXPECT_EQ("hunter2", engine.config().Config2::getString("manager.password"));
    const std::string file = TempFolder::read(configFile());
    EXPECT_NE(std::string::npos, file.find("operator"));
    EXPECT_EQ(std::string::npos, file.find("hunter2"));
    struct stat info;
    ASSERT_EQ(0, ::stat(configFile().c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777);
}

TEST_F(SystemHandler, AccountsComeFromAPostBodyAndTheirSecretsAreEncryptedAndMasked)
{
    const HttpReply connected = post("/system/connect/mail", "{\"type\": \"basic\", \"token\": \"t0k3n\"}");
    EXPECT_EQ(302, connected.status);
    EXPECT_EQ("/web/#/status/connect", connected.header("Location"));
    EXPECT_EQ("basic", engine.config().Config2::getString("connect.mail.type"));
    EXPECT_EQ("t0k3n", engine.config().Config2::getString("connect.mail.token"));
    EXPECT_EQ(std::string::npos, TempFolder::read(configFile()).find("t0k3n"));
    EXPECT_EQ(std::string::npos, get("/system/config").body.find("t0k3n"));

    // Posted back masked, the secret stays; a body that is no object changes nothing.
    post("/system/connect/mail", "{\"type\": \"oauth\", \"token\": \"" + Config2::passwordPlaceholder + "\"}");
    EXPECT_EQ("oauth", engine.config().Config2::getString("connect.mail.type"));
    EXPECT_EQ("t0k3n", engine.config().Config2::getString("connect.mail.token"));
    EXPECT_EQ(400, post("/system/connect/mail", "not json").status);
    EXPECT_EQ(415, post("/system/connect/mail", "{}", "text/plain").status);
    EXPECT_EQ(400, post("/system/connect", "{}").status);
    EXPECT_EQ("oauth", engine.config().Config2::getString("connect.mail.type"));

    EXPECT_EQ(302, post("/system/disconnect/mail").status);
    EXPECT_FALSE(engine.config().has("connect.mail"));
    EXPECT_EQ(302, post("/system/disconnect/nothing").status);
    EXPECT_EQ(400, post("/system/disconnect").status);
}

TEST_F(SystemHandler, ToggleStopAndRestartRunOnTheServerThreadAfterTheReply)
{
    // Stopped: toggle starts the server before it answers.
    EXPECT_EQ(200, post("/system/toggle").status);
    EXPECT_TRUE(server->isRunning());

    // Running: toggle queues a stop, which also ends this interface after the reply.
    EXPECT_EQ(200, post("/system/toggle").status);
    EXPECT_TRUE(eventually([&] { return !server->isRunning(); }));
    EXPECT_TRUE(eventually([&] { return iface->getState() == InterfaceState::Stopped; }));

    server->start(0);
    port = iface->boundPort();
    EXPECT_EQ(200, post("/system/stop").status);
    EXPECT_TRUE(eventually([&] { return !server->isRunning(); }));

    // A restart empties the registry, loads and starts again.
    server->start(0);
    port = iface->boundPort();
    Poco::SharedPtr<Remote> remote(new Remote);
    remote->id = "stale";
    server->remotes().add(remote);
    EXPECT_EQ(200, post("/system/restart").status);
    EXPECT_TRUE(eventually([&] { return !server->remotes().contains("stale") && server->isRunning(); }));
}

TEST_F(SystemHandler, BadArgumentsGetAnErrorStatusWithTheErrorText)
{
    const HttpReply reply = get("/system/log/x");
    EXPECT_EQ(400, reply.status);
    EXPECT_NE(std::string::npos, reply.body.find("Not a valid integer")) << reply.body;
    EXPECT_EQ(400, get("/system/log/10/y").status);
    // Commands with nothing to say still answer 200 empty.
    for (const char* target : {"/system/stop-connection/1234", "/system/stop-instances", "/system/remote/list"})
    {
        const HttpReply empty = post(target);
        EXPECT_EQ(200, empty.status) << target;
        EXPECT_EQ("", empty.body);
    }
}

TEST_F(SystemHandler, ReloadAndLoadReachTheLoader)
{
    LogCapture loader("Loader");
    EXPECT_EQ(200, post("/system/reload/NoSuchRemote").status);
    EXPECT_TRUE(eventually([&] {
        for (const std::string& text : loader.channel().texts())
            if (text.find("could not find remote: NoSuchRemote") != std::string::npos)
                return true;
        return false;
    }));

    Poco::File(custom() + "/extra").createDirectories();
    TempFolder::write(custom() + "/extra/meta.prop", "meta.id=extra\nmeta.name=Extra\nmeta.author=Tests\n");
    EXPECT_EQ(200, post("/system/load").status);
    EXPECT_TRUE(server->remotes().contains("extra"));
    TempFolder::write(custom() + "/extra/meta.prop", "meta.id=extra\nmeta.name=Renamed\nmeta.author=Tests\n");
    EXPECT_EQ(200, post("/system/reload/EXTRA").status);
    EXPECT_EQ("Renamed", server->remotes().find("extra")->meta.name);
}

} // namespace
