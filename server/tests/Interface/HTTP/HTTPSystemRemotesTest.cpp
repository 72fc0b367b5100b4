#include "Interface/HTTP/HTTPSystemHandler.h"

#include <algorithm>

#include <gtest/gtest.h>
#include <Poco/File.h>

#include "Fakes/RecordingAgentClient.h"
#include "Packaging/ZipFixture.h"
#include "Remotes/Remotes.h"
#include "Remotes/Scanner.h"
#include "SystemTestSupport.h"
#include "Util/AtomicFile.h"

namespace {

class SystemRemotes : public SystemFixture
{
protected:
    HttpReply upload(const std::string& zip, const std::string& name = "media.zip")
    {
        return httpCall(port, "/system/remote/add?file=" + name, {{"Content-Type", "application/zip"}}, zip);
    }

    // Installs the package "media" (remote id "media") and returns its folder.
    std::string installMedia()
    {
        const HttpReply reply = upload(remotePackage("media", "media", "actions.go = function() end\n"));
        EXPECT_EQ(200, reply.status) << reply.body;
        return custom() + "/media/media";
    }

    bool remoteListed(const std::string& id)
    {
        const Json::Value list = parse(get("/system/remotes").body);
        for (const Json::Value& remote : list)
            if (remote["id"].asString() == id)
                return true;
        return false;
    }

    static std::vector<std::string> entries(const std::string& folder)
    {
        std::vector<std::string> names;
        if (Poco::File(folder).exists())
            Poco::File(folder).list(names);
        return names;
    }
};

TEST_F(SystemRemotes, UploadedPackageIsUnpackedLoadedListedAndWatched)
{
    const HttpReply first = upload(remotePackage("media", "media", "actions.go = function() end\n"));
    EXPECT_EQ(200, first.status) << first.body;
    EXPECT_EQ("application/json", first.header("Content-Type"));
    const Json::Value result = parse(first.body);
    EXPECT_EQ("success", result["status"].asString());
    EXPECT_EQ(1, result["loaded"].asInt());
    EXPECT_EQ("Successfully loaded 1 remotes", result["msg"].asString());
    EXPECT_EQ(custom() + "/media", result["path"].asString());
    // Members in key order, as the styled writer puts them.
    EXPECT_LT(first.body.find("\"loaded\""), first.body.find("\"msg\""));
    EXPECT_LT(first.body.find("\"path\""), first.body.find("\"status\""));

    EXPECT_TRUE(Poco::File(custom() + "/media/media/remote.lua").exists());
    EXPECT_TRUE(server->remotes().contains("media"));
    EXPECT_TRUE(remoteListed("media"));
    const std::vector<std::string> watched = server->scanner().getPaths();
    EXPECT_NE(watched.end(), std::find_if(watched.begin(), watched.end(), [&](const std::string& path) {
                  return path.find(custom() + "/media/media") == 0;
              }));

    const Json::Value second = parse(upload(remotePackage("media", "media", "actions.go = function() end\n")).body);
    EXPECT_EQ("success", second["status"].asString());
    EXPECT_EQ(0, second["loaded"].asInt());
    EXPECT_EQ("Successfully loaded 0 remotes", second["msg"].asString());
}

TEST_F(SystemRemotes, RefusedPackagesAnswerAnErrorAndUnpackNothing)
{
    const HttpReply noMeta = upload(makeZip({{"media/remote.lua", "x = 1"}}));
    EXPECT_EQ(400, noMeta.status);
    EXPECT_EQ("error", parse(noMeta.body)["status"].asString());
    EXPECT_EQ("Failed, no remotes loaded", parse(noMeta.body)["msg"].asString());

    // A body the archive reader refuses has no "status"; an empty body holds no remotes.
    const HttpReply garbage = upload("this is not a zip archive");
    EXPECT_EQ(400, garbage.status);
    EXPECT_EQ(0u, parse(garbage.body)["msg"].asString().find("Failed to process zip file: ")) << garbage.body;
    EXPECT_FALSE(parse(garbage.body).isMember("status")) << garbage.body;
    const HttpReply empty = upload("");
    EXPECT_EQ("Failed, no remotes loaded", parse(empty.body)["msg"].asString()) << empty.body;
    EXPECT_EQ("error", parse(empty.body)["status"].asString());

    // A ZIP64 end record claiming 2^62 bytes is refused before the library reads it.
    const std::string plain = rawZip({{"media/meta.prop", "meta.id=media\n"}});
    const HttpReply zip64 = upload(rawZip({{"media/meta.prop", "meta.id=media\n"}},
                                          zip64EndRecords(1ull << 62, plain.size() - 22)));
    EXPECT_EQ(400, zip64.status);
    EXPECT_NE(std::string::npos, parse(zip64.body)["msg"].asString().find("ZIP64")) << zip64.body;
    EXPECT_FALSE(parse(zip64.body).isMember("status")) << zip64.body;

    const std::string escaping =
        patchZip(makeZip({{"media/meta.prop", "meta.id=media\n"}, {"XX/x.lua", "evil"}}), "XX/x.lua", "../x.lua");
    const HttpReply unsafe = upload(escaping);
    EXPECT_EQ(400, unsafe.status);
    EXPECT_NE(std::string::npos, parse(unsafe.body)["msg"].asString().find("unsafe entry name: ../x.lua"));

    for (const char* name : {"..", ".", "", ".zip", "a%20b.zip", "x%5C.."})
    {
        const HttpReply refused = upload(remotePackage("m", "m", ""), name);
        EXPECT_EQ(400, refused.status) << name;
        EXPECT_EQ(0u, parse(refused.body)["msg"].asString().find("Invalid package name: ")) << refused.body;
    }
    EXPECT_EQ(400, httpCall(port, "/system/remote/ADD", {}, remotePackage("m", "m", "")).status);

    // Over the bound by its declared length: refused before a byte of it is read.
    {
        Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port));
        session.setTimeout(Poco::Timespan(10, 0));
        Poco::Net::HTTPRequest request("POST", "/system/remote/add?file=big.zip", Poco::Net::HTTPMessage::HTTP_1_1);
        request.setContentLength64(65ll * 1024 * 1024);
        session.sendRequest(request) << "PK";
        Poco::Net::HTTPResponse response;
        session.receiveResponse(response);
        EXPECT_EQ(413, response.getStatus());
    }

    EXPECT_TRUE(entries(custom()).empty());
    EXPECT_FALSE(Poco::File(folder.file("x.lua")).exists());
    EXPECT_EQ(0u, server->remotes().count());
}

// A package of unknown length comes chunked (as curl -T - sends it): one past what the
// gate holds is read on by a worker, into the same spool and under the same bound.
TEST_F(SystemRemotes, AChunkedUploadIsReadWholePastTheGatesBound)
{
    std::string blob(3 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < blob.size(); ++i)
        blob[i] = static_cast<char>((i * 2654435761u) >> 13);
    const std::string zip = makeZip({{"big/meta.prop", "meta.id=big\nmeta.name=big\n"},
                                     {"big/remote.lua", "actions.go = function() end\n"},
                                     {"big/blob.bin", blob}},
                                    true, true);
    const HttpReply reply = httpCall(port, "/system/remote/add?file=big.zip",
                                     {{"Content-Type", "application/zip"}, {"Transfer-Encoding", "chunked"}}, zip);
    EXPECT_EQ(200, reply.status) << reply.body;
    EXPECT_EQ(blob.size(), Poco::File(custom() + "/big/big/blob.bin").getSize());
    EXPECT_TRUE(server->remotes().contains("big"));
}

TEST_F(SystemRemotes, SettingsEditAndSaveRoundTrip)
{
    const std::string dir = installMedia();
    const std::string settings = R"([{"key": "volume", "value": 10}, {"key": "mode", "value": "fast"}])";
    EXPECT_EQ(200, post("/system/remote-settings/MEDIA", settings).status);
    ConstRemotePtr remote = server->remotes().find("media");
    EXPECT_EQ("10", remote->settings.getString("volume", ""));
    EXPECT_EQ("fast", remote->settings.getString("mode", ""));
    const std::string settingsFile = remote->meta.settings;
    EXPECT_NE(std::string::npos, TempFolder::read(settingsFile).find("volume"));
    EXPECT_NE(std::string::npos, get("/system/remotes").body.find("fast"));

    // Bad documents change nothing; an unknown remote is an error.
    EXPECT_EQ(400, post("/system/remote-settings/media", "not json").status);
    EXPECT_EQ(400, post("/system/remote-settings/media", R"([{"key": "volume", "value": 11}, 5])").status);
    EXPECT_EQ("10", server->remotes().find("media")->settings.getString("volume", ""));
    EXPECT_EQ(404, post("/system/remote-settings/nobody", "[]").status);

    // edit answers the file's bytes; save writes only a body that was read.
    const HttpReply script = get("/system/edit/media/remote");
    EXPECT_EQ(200, script.status);
    EXPECT_EQ("actions.go = function() end\n", script.body);
    EXPECT_EQ("", get("/system/edit/media/icon").body);
    EXPECT_EQ("", get("/system/edit/NoSuchRemote/meta").body);

    EXPECT_EQ(415, post("/system/save/media/remote", "wiped", "text/plain").status);
    EXPECT_EQ("actions.go = function() end\n", TempFolder::read(dir + "/remote.lua"));
    EXPECT_EQ(200, post("/system/save/media/remote", "actions.go = function() print('new') end\n").status);
    EXPECT_EQ("actions.go = function() print('new') end\n", get("/system/edit/media/remote").body);
    EXPECT_EQ(404, post("/system/save/nobody/remote", "x").status);
    EXPECT_EQ(404, post("/system/save/media/icon", "x").status);
    EXPECT_EQ(400, post("/system/save/media", "x").status);

    // A save cut short between writing and renaming leaves the old file whole.
    setAtomicFileBeforeRename([](const std::string&) { throw Poco::IOException("injected"); });
    const int failed = post("/system/save/media/remote", "half").status;
    setAtomicFileBeforeRename(nullptr);
    EXPECT_NE(200, failed);
    EXPECT_EQ("actions.go = function() print('new') end\n", TempFolder::read(dir + "/remote.lua"));

    // Saving the settings file leaves the settings in memory as they were.
    EXPECT_EQ(200, post("/system/save/media/properties", "volume: 3\n").status);
    EXPECT_EQ("volume: 3\n", TempFolder::read(settingsFile));
    EXPECT_EQ("10", server->remotes().find("media")->settings.getString("volume", ""));
}

TEST_F(SystemRemotes, AgentRequestsGoToTheRouterWithOneConnectionIdPerProcess)
{
    RecordingAgentClient client;
    server->setClientOverride(&client);
    server->start(0);
    port = iface->boundPort();
    EXPECT_EQ(200, post("/system/agent/load/media").status);
    EXPECT_EQ(200, post("/system/agent/load/media").status);
    EXPECT_EQ(200, post("/system/agent/run/media").status);  // no action: nothing
    EXPECT_EQ(200, post("/system/agent/run/media/volume_up/3/fast").status);
    EXPECT_EQ(200, post("/system/agent/other/media").status);

    std::vector<RecordingAgentClient::Call> calls;
    EXPECT_TRUE(eventually([&] {
        calls.clear();
        for (const auto& call : client.calls())
            if (call.operation == "load" || call.operation == "action")
                calls.push_back(call);
        return calls.size() >= 3;
    }));
    server->stop();
    server->setClientOverride(nullptr);
    ASSERT_EQ(3u, calls.size());
    for (const auto& call : calls)
    {
        EXPECT_EQ(HTTPSystemHandler::agentConnectionId(), call.request.connectionId);
        EXPECT_EQ("media", call.request.remoteId);
        EXPECT_EQ("", call.request.userName);
    }
    EXPECT_FALSE(HTTPSystemHandler::agentConnectionId().isNull());
    EXPECT_EQ("action", calls[2].operation);
    EXPECT_EQ("media", calls[2].action.getTarget());
    EXPECT_EQ("volume_up", calls[2].action.getName());
    const std::vector<Extra>& values = calls[2].action.getExtras().getValues();
    ASSERT_EQ(2u, values.size());
    EXPECT_EQ("3", values[0].getValue());
    EXPECT_EQ("fast", values[1].getValue());
    EXPECT_FALSE(values[0].hasKey());
}

} // namespace
