#include <algorithm>
#include <ctime>
#include <map>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <Poco/Base64Decoder.h>
#include <Poco/Base64Encoder.h>
#include <Poco/HMACEngine.h>
#include <Poco/SHA1Engine.h>
#include <Poco/StringTokenizer.h>
#include <Poco/URI.h>

#include "App/Engine.h"
#include "Fakes/CapturingChannel.h"
#include "Fakes/ScriptedHttpServer.h"
#include "Fakes/TestCertificates.h"
#include "Libs/ConnectAccount.h"
#include "Libs/HttpSession.h"
#include "Libs/HttpTestSupport.h"

namespace {

using Seen = ScriptedHttpServer::Seen;
using Response = Poco::Net::HTTPServerResponse;

Json::Value parse(const std::string& text)
{
    Json::Value value;
    std::istringstream in(text);
    in >> value;
    return value;
}

std::string base64(const std::string& bytes)
{
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    encoder << bytes;
    encoder.close();
    return out.str();
}

std::string unbase64(const std::string& text)
{
    std::istringstream in(text);
    Poco::Base64Decoder decoder(in);
    return std::string(std::istreambuf_iterator<char>(decoder), {});
}

// Percent-encoding of RFC 3986 as OAuth 1.0 signs with it.
std::string oauthEncode(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
        else out += std::string("%") + hex[c >> 4] + hex[c & 15];
    }
    return out;
}

// The parameters of an "OAuth k="v", ..." header, decoded.
std::map<std::string, std::string> oauthFields(const std::string& header)
{
    std::map<std::string, std::string> fields;
    Poco::StringTokenizer parts(header.substr(6), ",", Poco::StringTokenizer::TOK_TRIM);
    for (const std::string& part : parts) {
        const std::size_t equals = part.find('=');
        std::string value = part.substr(equals + 2, part.size() - equals - 3);
        std::string decoded;
        Poco::URI::decode(value, decoded);
        fields[part.substr(0, equals)] = decoded;
    }
    return fields;
}

class ConnectAccountTest : public ::testing::Test
{
protected:
    ConnectAccountTest()
        : api([](const Seen& seen, Response& response) {
              const std::string body = seen.headers.get("Authorization", "none");
              response.sendBuffer(body.data(), body.size());
          }),
          service([this](const Seen&, Response& response) {
              std::lock_guard<std::mutex> lock(mutex);
              response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(serviceStatus));
              response.sendBuffer(serviceBody.data(), serviceBody.size());
          }),
          loop(script)
    {
        engine.config().setPassphrase("test passphrase");
        engine.config().setPath(Poco::Path(folder.file("config.json")));
        engine.config().set(EngineConfig2::entry(Setting::AccountService).key, "http://127.0.0.1:" + std::to_string(service.port()));
    }

    void setAccount(const std::string& service, const std::string& json)
    {
        Json::Value connect = engine.config().Config2::get("connect");
        connect[service] = parse(json);
        engine.config().set("connect", connect);
    }

    void serviceReplies(int status, const std::string& body)
    {
        std::lock_guard<std::mutex> lock(mutex);
        serviceStatus = status;
        serviceBody = body;
    }

    // What the api server saw as Authorization for a request signed by `account`.
    std::string signedWith(const std::string& account, const std::string& target = "/")
    {
        return script.eval("libs.http.request({ url = '" + api.url(target) + "', connect = '" + account + "' }).content");
    }

    static std::string now(int offset = 0) { return std::to_string(static_cast<long long>(std::time(nullptr)) + offset); }

    Engine engine;
    TempFolder folder;
    ScriptedHttpServer api;
    std::mutex mutex;
    int serviceStatus = 200;       // guarded by mutex
    std::string serviceBody = "";  // guarded by mutex
    ScriptedHttpServer service;
    ScriptState script;
    LoopScript loop;
};

TEST_F(ConnectAccountTest, BasicAndOAuth2CredentialsSignTheRequest)
{
    setAccount("site", R"({"type":"basic","username":"ann","password":"p:w"})");
    EXPECT_EQ("Basic " + base64("ann:p:w"), signedWith("site"));

    setAccount("cloud", R"({"type":"OAuth2","access_token":"at1","token_type":"Bearer","created":)" + now() +
                            R"(,"expires_in":3600})");
    EXPECT_EQ("Bearer at1", signedWith("cloud"));
    EXPECT_EQ(0u, service.count());

    setAccount("plain", R"({"type":"other"})");
    EXPECT_EQ("none", signedWith("plain"));

    const std::size_t before = api.count();
    EXPECT_EQ("Exception: Missing credentials for nope", script.run("libs.http.request({ url = '" + api.url("/") +
                                                                     "', connect = 'nope' })"));
    EXPECT_EQ(before, api.count());
}

TEST_F(ConnectAccountTest, OAuth1SignatureCoversMethodAddressAndQuery)
{
    setAccount("tw", R"({"type":"oauth1","consumer_key":"ck","consumer_secret":"c&s","token":"tk","token_secret":"ts"})");
    const std::string header = signedWith("tw", "/path?b=x+y&a=1");
    ASSERT_EQ(0u, header.rfind("OAuth ", 0)) << header;
    std::map<std::string, std::string> fields = oauthFields(header);
    EXPECT_EQ("ck", fields["oauth_consumer_key"]);
    EXPECT_EQ("tk", fields["oauth_token"]);
    EXPECT_EQ("HMAC-SHA1", fields["oauth_signature_method"]);
    const std::string signature = fields["oauth_signature"];
    fields.erase("oauth_signature");
    fields.erase("realm");

    // The signed parameters: the query's (a plus read as a space) and the oauth ones, sorted.
    std::map<std::string, std::string> parameters(fields);
    parameters["a"] = "1";
    parameters["b"] = "x y";
    std::string joined;
    for (const auto& entry : parameters)
        joined += (joined.empty() ? "" : "&") + oauthEncode(entry.first) + "=" + oauthEncode(entry.second);
    const std::string base = "GET&" + oauthEncode(api.url("/path")) + "&" + oauthEncode(joined);
    Poco::HMACEngine<Poco::SHA1Engine> hmac(oauthEncode("c&s") + "&" + oauthEncode("ts"));
    hmac.update(base);
    const Poco::DigestEngine::Digest& digest = hmac.digest();
    EXPECT_EQ(std::string(digest.begin(), digest.end()), unbase64(signature)) << base;
}

TEST_F(ConnectAccountTest, ExpiredTokenIsRefreshedAndStoredProtected)
{
    setAccount("my svc", R"({"type":"oauth2","access_token":"old","token_type":"Bearer","refresh_token":"r+1&x",
                             "created":0,"expires_in":10})");
    serviceReplies(200, R"({"type":"oauth2","access_token":"fresh-token","token_type":"Bearer",
                            "refresh_token":"next-refresh","created":)" + now() + R"(,"expires_in":3600})");
    EXPECT_EQ("Bearer fresh-token", signedWith("my svc"));
    ASSERT_EQ(1u, service.count());
    EXPECT_EQ("/connect/my%20svc/refresh?code=r%2B1%26x", service.seen()[0].uri);

    const std::string file = TempFolder::read(folder.file("config.json"));
    EXPECT_EQ(std::string::npos, file.find("fresh-token"));
    EXPECT_EQ(std::string::npos, file.find("next-refresh"));
    engine.config().set("connect", Json::Value(Json::objectValue));
    engine.config().load();
    EXPECT_EQ("next-refresh", engine.config().Config2::get("connect")["my svc"]["refresh_token"].asString());

    // Valid now: no second refresh.
    EXPECT_EQ("Bearer fresh-token", signedWith("my svc"));
    EXPECT_EQ(1u, service.count());
}

TEST_F(ConnectAccountTest, RefusedOrTokenlessRefreshKeepsTheOldAccount)
{
    const std::string account = R"({"type":"oauth2","access_token":"old","token_type":"Bearer","refresh_token":"r"})";
    setAccount("svc", account);
    LogCapture log("Lib");
    serviceReplies(401, "denied");
    EXPECT_EQ("Bearer old", signedWith("svc"));
    const std::vector<std::string> lines = log.channel().texts();
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "Could not refresh oauth2 token: denied"));

    // A name the configuration file cannot hold would be written cut at its zero byte.
    for (const char* reply : {"{}", "not json", R"({"access_token":""})", R"({"access_token":"new","token\u0000x":"s"})"}) {
        serviceReplies(200, reply);
        EXPECT_EQ("Bearer old", signedWith("svc")) << reply;
        EXPECT_EQ("r", engine.config().Config2::get("connect")["svc"]["refresh_token"].asString()) << reply;
    }
    EXPECT_FALSE(Poco::File(folder.file("config.json")).exists());

    // A zero byte in a text that is no secret is written, and the next start reads it.
    serviceReplies(200, R"({"access_token":"new","token_type":"Bearer","refresh_token":"r2","scope":"a\u0000b"})");
    EXPECT_EQ("Bearer new", signedWith("svc"));
    engine.config().set("connect", Json::Value(Json::objectValue));
    ASSERT_NO_THROW(engine.config().load()) << TempFolder::read(folder.file("config.json"));
    EXPECT_EQ(std::string("a\0b", 3), engine.config().Config2::get("connect")["svc"]["scope"].asString());
}

TEST_F(ConnectAccountTest, AccountServiceMustUseHttpsBeyondLoopback)
{
    setAccount("svc", R"({"type":"oauth2","access_token":"old","refresh_token":"r"})");
    engine.config().set(EngineConfig2::entry(Setting::AccountService).key, "http://accounts.example.com");
    const std::string error = script.run("libs.http.request({ url = '" + api.url("/") + "', connect = 'svc' })");
    EXPECT_NE(std::string::npos, error.find("https")) << error;
    engine.config().set(EngineConfig2::entry(Setting::AccountService).key, "https://accounts.example.com/");
    EXPECT_EQ("https://accounts.example.com", accountServiceAddress());
}

TEST_F(ConnectAccountTest, MalformedAccountReachesTheCallbackWithItsText)
{
    setAccount("bad", R"({"type":"basic","username":["not","text"]})");
    ASSERT_EQ("", loop.run("libs.http.request({ url = '" + api.url("/") + "', connect = 'bad' }, "
                           "function(e, r) failed = e or 'no error' end)"));
    const std::string error = loop.await("failed ~= nil", "failed");
    EXPECT_NE("", error);
    EXPECT_NE("no error", error);
    EXPECT_EQ(0u, api.count());
}

TEST_F(ConnectAccountTest, SignedRequestNeverFollowsADowngradeOrAnotherHost)
{
    TestCertificates certificates;
    engine.config().set(EngineConfig2::entry(Setting::HttpCaFile).key, certificates.caFile());
    ScriptedHttpServer secure(
        [&](const Seen&, Response& response) {
            response.set("Location", api.url("/"));
            response.setStatus(Poco::Net::HTTPResponse::HTTP_FOUND);
            response.send();
        },
        "127.0.0.1", 0, certificates.serverContext("local"));
    setAccount("site", R"({"type":"basic","username":"ann","password":"pw"})");
    const std::string error = script.run("libs.http.request({ url = '" + secure.url("/down", "https") +
                                         "', connect = 'site' })");
    EXPECT_NE(std::string::npos, error.find("Refused redirect")) << error;
    EXPECT_EQ(0u, api.count());

    ScriptedHttpServer hop([&](const Seen&, Response& response) {
        response.set("Location", api.url("/"));
        response.setStatus(Poco::Net::HTTPResponse::HTTP_FOUND);
        response.send();
    });
    EXPECT_EQ("none", script.eval("libs.http.request({ url = '" + hop.url("/") + "', connect = 'site' }).content"));
    EXPECT_EQ("Basic " + base64("ann:pw"), hop.seen().at(0).headers.get("Authorization"));
}

} // namespace
