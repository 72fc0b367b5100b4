#include "Interface/HTTP/HTTPInterface.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <Poco/Base64Encoder.h>
#include <Poco/Net/NetworkInterface.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include "Fakes/CapturingChannel.h"
#include "Fakes/Eventually.h"
#include "HTTPTestSupport.h"
#include "Interface/HTTP/HTTPReplies.h"
#include "Interface/PeerLog.h"

namespace {

std::string basic(const std::string& user, const std::string& password)
{
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    encoder << user << ":" << password;
    encoder.close();
    return "Basic " + out.str();
}

class HTTPInterfaceTest : public HTTPFixture
{
};

// Which handler a path reaches shows in its answer: the client API answers its own
// paths, the manager's files carry the cache headers, the status page neither.
TEST_F(HTTPInterfaceTest, RoutesByTheDecodedFirstSegmentWithoutRegardToCase)
{
    struct Case
    {
        const char* target;
        int status;
        bool cacheHeaders;  // the manager's files
    };
    const Case cases[] = {
        {"/", 404, false},
        {"/Client/connect", 404, false},  // client API, whose paths are exact
        {"/%63lient/connect", 200, false},
        {"/CLIENT", 404, false},          // client API, whose paths are exact
        {"//client", 404, false},         // one segment "client"
        {"/clients", 404, true},
        {"/systemx", 404, true},
        {"/SYSTEM/status", 200, true},   // the system API
        {"/EXTENSION/other", 404, false},
        {"/web", 302, true},
    };
    for (const Case& c : cases)
    {
        const HttpReply reply = httpGet(port, c.target);
        EXPECT_EQ(c.status, reply.status) << c.target;
        EXPECT_EQ(c.cacheHeaders, reply.has("Cache-Control")) << c.target;
    }
    const HttpReply root = httpGet(port, "/");
    EXPECT_EQ("text/html", root.header("Content-Type"));
    EXPECT_EQ("<h1>Not Found (404)</h1>\n<p>/</p>\n", root.body);
    const HttpReply escaped = httpGet(port, "/web/%3Cb%3E?a=1&b='x'");
    EXPECT_EQ("<h1>Not Found (404)</h1>\n<p>/web/%3Cb%3E?a=1&amp;b=&#39;x&#39;</p>\n", escaped.body);
}

TEST_F(HTTPInterfaceTest, StartsOnceStopsOnceAndRestarts)
{
    EXPECT_TRUE(iface->start());
    EXPECT_EQ(InterfaceState::Started, iface->getState());
    iface->stop();
    EXPECT_EQ(InterfaceState::Stopped, iface->getState());
    EXPECT_THROW(httpGet(port, "/"), Poco::Exception);
    iface->stop();
    ASSERT_TRUE(iface->start());
    EXPECT_EQ(404, httpGet(iface->boundPort(), "/").status);
}

TEST_F(HTTPInterfaceTest, IsDisabledUnlessBothSwitchesAreOn)
{
    iface->stop();
    engine.config().set("manager.enable", false);
    EXPECT_FALSE(iface->start());
    EXPECT_EQ(InterfaceState::Disabled, iface->getState());
    engine.config().set("manager.enable", true);
    engine.config().set("interfaces.http.enable", false);
    EXPECT_FALSE(iface->start());
    EXPECT_EQ(InterfaceState::Disabled, iface->getState());
}

TEST_F(HTTPInterfaceTest, APortInUseGivesUnableToStartAndTheOtherInterfacesGoOn)
{
    iface->stop();
    Poco::Net::ServerSocket taken(Poco::Net::SocketAddress("127.0.0.1", 0));
    engine.config().set("interfaces.http.port", static_cast<int>(taken.address().port()));
    LogCapture log("HTTPInterface");
    EXPECT_FALSE(iface->start());
    EXPECT_EQ(InterfaceState::UnableToStart, iface->getState());
    // The start-up line shows the error text: said as the user reads it.
    EXPECT_EQ("port " + std::to_string(taken.address().port()) + " is in use", iface->getError());
    EXPECT_TRUE(contains(log.channel().texts(Poco::Message::PRIO_ERROR), "exception: " + iface->getError()));

    Json::Value status;
    manager().status(status);
    EXPECT_EQ("UnableToStart", status["interfaces"]["http"]["status"].asString());
    EXPECT_EQ(iface->getError(), status["interfaces"]["http"]["error"].asString());
}

TEST_F(HTTPInterfaceTest, RefusesToServeBeyondLoopbackWithoutAPasswordLogin)
{
    iface->stop();
    engine.config().set("manager.remote", true);  // binds every address
    EXPECT_FALSE(iface->start());
    EXPECT_EQ(InterfaceState::UnableToStart, iface->getState());
    const std::string needsLogin = ": serving the network needs the manager login (manager.login true and a "
                                   "manager.password)";
    EXPECT_EQ("manager.remote is true" + needsLogin, iface->getError());
    // A login without a password would refuse every request: not served, on loopback too.
    engine.config().set("manager.login", true);
    EXPECT_FALSE(iface->start());
    EXPECT_EQ(0u, iface->getError().rfind("manager.login is on, but manager.password is empty or could not be read", 0))
        << iface->getError();
    engine.config().set("interfaces.http.address", "127.0.0.1");
    EXPECT_FALSE(iface->start());
    engine.config().set("manager.login", false);
    engine.config().set("interfaces.http.address", "0.0.0.0");
    EXPECT_FALSE(iface->start());
    EXPECT_EQ("interfaces.http.address is 0.0.0.0, beyond this computer" + needsLogin, iface->getError());

    engine.config().set("interfaces.http.address", "127.0.0.1");  // explicit loopback: fine
    EXPECT_TRUE(iface->start());
}

TEST_F(HTTPInterfaceTest, ManagerLoginChecksBasicCredentialsExactly)
{
    engine.config().set("manager.login", true);
    engine.config().set("manager.username", "admin");
    engine.config().set("manager.password", "s3cret");
    struct Case
    {
        std::string authorization;  // empty: no header
        int status;
    };
    const Case cases[] = {
        {"", 401},
        {basic("admin", "s3cret"), 302},
        {basic("Admin", "s3cret"), 401},
        {basic("admin", "s3cret "), 401},
        {basic("admin", ""), 401},
        {"Bearer abc", 400},
    };
    for (const Case& c : cases)
    {
        std::map<std::string, std::string> headers;
        if (!c.authorization.empty())
            headers["Authorization"] = c.authorization;
        const HttpReply reply = httpGet(port, "/client", headers);
        EXPECT_EQ(c.status, reply.status) << c.authorization;
        if (c.status == 401)
        {
            // A browser shows the body on cancel: it says why.
            EXPECT_EQ("Basic realm=\"manage\"", reply.header("WWW-Authenticate"));
            EXPECT_EQ(0u, reply.header("Content-Type").rfind("text/plain", 0)) << c.authorization;
            EXPECT_EQ(c.authorization.empty() ? "A user name and password are required.\n"
                                              : "Wrong user name or password.\n",
                      reply.body);
        }
    }
    // The manager's files carry their cache headers on the challenge too.
    EXPECT_EQ("no-cache, no-store, must-revalidate", httpGet(port, "/web").header("Cache-Control"));
}

TEST_F(HTTPInterfaceTest, ManagerLoginNeverAcceptsAnEmptyConfiguredPassword)
{
    engine.config().set("manager.login", true);
    engine.config().set("manager.password", "");
    EXPECT_EQ(401, httpGet(port, "/client", {{"Authorization", basic("admin", "")}}).status);
}

// A login setting of another type (a hand edit of the file) never turns every request
// into a 500: a login that is no boolean reads as on, a password that is no text
// matches nothing, and each is one error line naming the key, however many requests.
TEST_F(HTTPInterfaceTest, LoginSettingsOfAnotherTypeFailClosedWithOneErrorLine)
{
    LogCapture log("HTTPInterface");
    const auto errorsAbout = [&log](const std::string& key) {
        const std::vector<std::string> errors = log.channel().texts(Poco::Message::PRIO_ERROR);
        return std::count_if(errors.begin(), errors.end(),
                             [&key](const std::string& text) { return text.find(key) != std::string::npos; });
    };
    engine.config().set("manager.login", "true");
    engine.config().set("manager.password", "s3cret");
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(401, httpGet(port, "/client").status);
        EXPECT_EQ(401, httpGet(port, "/system/status").status);
    }
    EXPECT_EQ(302, httpGet(port, "/client", {{"Authorization", basic("admin", "s3cret")}}).status);
    EXPECT_EQ(1, errorsAbout("\"manager.login\" is a string, not a boolean: read as on"));

    engine.config().set("manager.login", true);
    Json::Value password(Json::objectValue);
    password["a"] = 1;
    engine.config().set("manager.password", password);
    EXPECT_EQ(401, httpGet(port, "/client", {{"Authorization", basic("admin", "")}}).status);
    EXPECT_EQ(401, httpGet(port, "/system/status", {{"Authorization", basic("admin", "")}}).status);
    EXPECT_EQ(1, errorsAbout("\"manager.password\" is an object, not a string: read as empty"));
    EXPECT_EQ(0, errorsAbout("http request failed"));

    // What the configuration reads as a boolean, the login reads so too.
    engine.config().set("manager.password", "s3cret");
    const std::pair<Json::Value, int> logins[] = {{Json::Value(1), 401}, {Json::Value(0), 200}, {Json::Value(), 200}};
    for (const auto& login : logins)
    {
        engine.config().set("manager.login", login.first);
        EXPECT_EQ(login.second, httpGet(port, "/system/status").status) << login.first.toStyledString();
    }
    EXPECT_EQ(1, errorsAbout("\"manager.login\""));
}

// Whatever fails inside a handler, its 500 leaves a line with the error's text.
TEST_F(HTTPInterfaceTest, AFailedRequestIsLoggedWithItsError)
{
    LogCapture log("HTTPInterface");
    engine.config().set("manager.path", Json::Value(Json::arrayValue));
    EXPECT_EQ(500, httpGet(port, "/web/").status);
    const std::vector<std::string> errors = log.channel().texts(Poco::Message::PRIO_ERROR);
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(0u, errors[0].rfind("http request failed: ", 0)) << errors[0];
    EXPECT_GT(errors[0].size(), std::string("http request failed: ").size()) << errors[0];
}

// The lock-out is logged once as it starts, not for each try it refuses.
TEST_F(HTTPInterfaceTest, RepeatedLoginFailuresLockTheAddressOut)
{
    LogCapture capture("HTTPInterface");
    PeerLog::shared().reset();
    engine.config().set("manager.login", true);
    engine.config().set("manager.password", "s3cret");
    for (int i = 0; i < ManagerLogin::kLockoutAfter; ++i)
        EXPECT_EQ(401, httpGet(port, "/client", {{"Authorization", basic("admin", "guess")}}).status);
    const HttpReply locked = httpGet(port, "/client", {{"Authorization", basic("admin", "s3cret")}});
    EXPECT_EQ(429, locked.status);
    EXPECT_TRUE(locked.has("Retry-After"));
    EXPECT_EQ(0u, locked.header("Content-Type").rfind("text/plain", 0));
    EXPECT_EQ("Too many wrong logins from this address: try again in 1 s.\n", locked.body);
    EXPECT_EQ(429, httpGet(port, "/client", {{"Authorization", basic("admin", "guess")}}).status);
    const std::vector<std::string> lines = capture.channel().texts();
    EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                  return line.find("too many failures from 127.0.0.1") != std::string::npos;
              }));
    // The lock-out lasts a second; then the right credentials pass.
    EXPECT_TRUE(eventually([this] {
        return httpGet(port, "/client", {{"Authorization", basic("admin", "s3cret")}}).status == 302;
    }, std::chrono::seconds(3)));
    EXPECT_EQ(401, httpGet(port, "/client", {{"Authorization", basic("admin", "guess")}}).status);
}

// A locked address is told to come back when its wait is over, in whole seconds rounded
// up: 1 s at the lock-out's start, 2 s after the next failure.
TEST_F(HTTPInterfaceTest, TheLockOutsRetryAfterIsItsWait)
{
    engine.config().set("manager.login", true);
    engine.config().set("manager.password", "s3cret");
    const auto attempt = [this](const std::string& password) {
        return httpGet(port, "/client", {{"Authorization", basic("admin", password)}});
    };
    for (int i = 0; i < ManagerLogin::kLockoutAfter; ++i)
        ASSERT_EQ(401, attempt("guess").status);
    HttpReply locked = attempt("s3cret");
    ASSERT_EQ(429, locked.status);
    EXPECT_EQ("1", locked.header("Retry-After"));
    ASSERT_TRUE(eventually([&] { return attempt("guess").status == 401; }, std::chrono::seconds(3)));
    locked = attempt("s3cret");
    ASSERT_EQ(429, locked.status);
    EXPECT_EQ("2", locked.header("Retry-After"));
    EXPECT_EQ("Too many wrong logins from this address: try again in 2 s.\n", locked.body);
}

TEST_F(HTTPInterfaceTest, ALoginBetweenGuessesDoesNotClearTheirCount)
{
    engine.config().set("manager.login", true);
    engine.config().set("manager.password", "s3cret");
    const auto attempt = [this](const std::string& password) {
        return httpGet(port, "/client", {{"Authorization", basic("admin", password)}}).status;
    };
    // The real user logs in between the guesses of another page on the same address.
    for (int i = 0; i < ManagerLogin::kLockoutAfter; ++i)
    {
        EXPECT_EQ(302, attempt("s3cret")) << i;
        EXPECT_EQ(401, attempt("guess")) << i;
    }
    EXPECT_EQ(429, attempt("s3cret"));
    EXPECT_EQ(429, attempt("guess"));
    // After the wait the user gets in; that success leaves the count as it was, so the
    // next guess locks the address again, now for two seconds.
    ASSERT_TRUE(eventually([&] { return attempt("s3cret") == 302; }, std::chrono::seconds(3)));
    EXPECT_EQ(302, attempt("s3cret"));
    EXPECT_EQ(401, attempt("guess"));
    EXPECT_EQ(429, attempt("s3cret"));
    EXPECT_TRUE(eventually([&] { return attempt("s3cret") == 302; }, std::chrono::seconds(4)));
}

// A page elsewhere whose host name was made to point here (Host and Origin its own)
// reaches neither the web-client API nor the extension bridge.
TEST_F(HTTPInterfaceTest, ClientAndExtensionRefuseForeignHostsAndOrigins)
{
    const std::string self = "127.0.0.1:" + std::to_string(port);
    const std::string local = "localhost:" + std::to_string(port);
    const std::string evil = "evil.example:" + std::to_string(port);
    struct Case
    {
        std::map<std::string, std::string> headers;
        int status;  // 200: served
    };
    const Case cases[] = {
        {{}, 200},
        {{{"Origin", "http://" + self}}, 200},
        {{{"Host", local}, {"Origin", "http://" + local}}, 200},
        {{{"Referer", "http://" + self + "/client/"}}, 200},
        {{{"Host", evil}}, 403},
        {{{"Host", evil}, {"Origin", "http://" + evil}}, 403},
        {{{"Origin", "http://evil.example"}}, 403},
        {{{"Referer", "http://evil.example/page"}}, 403},
    };
    for (const Case& c : cases)
    {
        const std::string label = c.headers.empty() ? "no headers" : c.headers.begin()->second;
        const HttpReply connected = httpCall(port, "/client/connect", c.headers);
        EXPECT_EQ(c.status, connected.status) << label;
        EXPECT_EQ(c.status == 200, connected.body.find("\"id\"") != std::string::npos) << label;

        std::map<std::string, std::string> headers = c.headers;
        headers["Extension-ID"] = "ext.one";
        headers["Extension-Tag"] = "tag";
        EXPECT_EQ(c.status, httpCall(port, "/extension/result", headers).status) << label;
    }

    // HTTP/1.0 programs may send no Host; an origin they name must still be this one.
    const auto statusOf = [this](const std::string& head) {
        Poco::Net::StreamSocket raw(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)));
        raw.setReceiveTimeout(Poco::Timespan(10, 0));
        const std::string text = head + "Content-Length: 0\r\n\r\n";
        raw.sendBytes(text.data(), static_cast<int>(text.size()));
        char buffer[64] = {};
        const int n = raw.receiveBytes(buffer, sizeof(buffer) - 1);
        return std::string(buffer, n > 12 ? 12 : 0).substr(9);
    };
    const std::string extension = "POST /extension/result HTTP/1.0\r\nExtension-ID: ext.one\r\nExtension-Tag: t\r\n";
    const std::pair<std::string, const char*> http10[] = {
        {"POST /client/connect HTTP/1.0\r\n", "200"},
        {extension, "200"},
        {"POST /client/connect HTTP/1.0\r\nOrigin: http://" + self + "\r\n", "200"},
        {"POST /client/connect HTTP/1.0\r\nOrigin: http://evil.example\r\n", "403"},
        {extension + "Referer: http://evil.example/page\r\n", "403"},
    };
    for (const auto& c : http10)
        EXPECT_EQ(c.second, statusOf(c.first)) << c.first;
}

// The web client loaded from the LAN address of this machine talks to it by that address.
TEST_F(HTTPInterfaceTest, TheWebClientWorksFromTheLanAddress)
{
    std::string lan;
    for (const Poco::Net::NetworkInterface& nic : Poco::Net::NetworkInterface::list())
        for (const auto& entry : nic.addressList())
        {
            const Poco::Net::IPAddress& address = entry.get<Poco::Net::NetworkInterface::IP_ADDRESS>();
            if (lan.empty() && address.family() == Poco::Net::IPAddress::IPv4 && !address.isLoopback() &&
                !address.isLinkLocal())
                lan = address.toString();
        }
    if (lan.empty())
        GTEST_SKIP() << "no LAN address";
    iface->stop();
    engine.config().set("manager.login", true);
    engine.config().set("manager.password", "s3cret");
    engine.config().set("interfaces.http.address", lan);
    ASSERT_TRUE(iface->start()) << iface->getError();
    const auto call = [&](const std::string& origin) {
        Poco::Net::HTTPClientSession session(lan, static_cast<Poco::UInt16>(iface->boundPort()));
        session.setTimeout(Poco::Timespan(10, 0));
        Poco::Net::HTTPRequest request("POST", "/client/connect", Poco::Net::HTTPMessage::HTTP_1_1);
        request.set("Authorization", basic("admin", "s3cret"));
        request.set("Origin", origin);
        request.setContentLength(0);
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        session.receiveResponse(response).ignore(1 << 20);
        return static_cast<int>(response.getStatus());
    };
    const std::string own = "http://" + lan + ":" + std::to_string(iface->boundPort());
    EXPECT_EQ(200, call(own));
    EXPECT_EQ(403, call("http://evil.example"));
}

TEST(ConstantTimeEquals, ComparesWholeTexts)
{
    EXPECT_TRUE(constantTimeEquals("", ""));
    EXPECT_TRUE(constantTimeEquals("abc", "abc"));
    EXPECT_FALSE(constantTimeEquals("abc", "abd"));
    EXPECT_FALSE(constantTimeEquals("abc", "ab"));
    EXPECT_FALSE(constantTimeEquals(std::string("a\0b", 3), "a"));
}

TEST_F(HTTPInterfaceTest, EveryRequestGetsAnAnswer)
{
    // A connection id that is no UUID, a body over the bound, a target that is no URI.
    EXPECT_EQ(400, httpCall(port, "/client/event", {{"ZR-Connection-ID", "not-a-uuid"}}).status);
    const std::string id = connect();
    // A body over the bound is refused before it is read; a target that is no URI.
    const auto rawAnswer = [this](const std::string& text) {
        Poco::Net::StreamSocket raw(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)));
        raw.setReceiveTimeout(Poco::Timespan(10, 0));
        raw.sendBytes(text.data(), static_cast<int>(text.size()));
        char buffer[256] = {};
        const int n = raw.receiveBytes(buffer, sizeof(buffer) - 1);
        return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    };
    const std::string large = "POST /client/request HTTP/1.1\r\nHost: 127.0.0.1\r\nZR-Connection-ID: " + id +
                              "\r\nContent-Length: " + std::to_string(http_replies::kMaxBodyBytes + 1) + "\r\n\r\n{";
    EXPECT_EQ(0u, rawAnswer(large).rfind("HTTP/1.1 413", 0));
    EXPECT_EQ(0u, rawAnswer("GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n").rfind("HTTP/1.1 400", 0));
}

TEST_F(HTTPInterfaceTest, WaitingPollsLeaveThreadsForOtherRequests)
{
    iface->setWaitTimes(std::chrono::milliseconds(20000), std::chrono::milliseconds(20000));
    const std::string id = connect();
    std::vector<std::thread> polls;
    std::atomic<int> answered{0};
    // From two addresses: one peer address may hold only so many connections.
    for (int i = 0; i < HTTPInterface::kMaxWaiting; ++i)
        polls.emplace_back([&, i] {
            try { httpCallFrom(i % 2 ? "127.0.0.2" : "127.0.0.3", port, "/client/event", {{"ZR-Connection-ID", id}}); }
            catch (const Poco::Exception&) {}
            ++answered;
        });
    // Once every admitted poll waits, one more is answered at once, and so is a request.
    ASSERT_TRUE(eventually([&] { return iface->waitingPolls().load() == HTTPInterface::kMaxWaiting; },
                           std::chrono::seconds(20)));
    EXPECT_EQ("[]\n\n", httpCall(port, "/client/event", {{"ZR-Connection-ID", id}}).body);
    EXPECT_EQ(200, request(id, hello()).status);
    EXPECT_EQ(0, answered.load());

    iface->stop();  // ends the waits at once
    for (std::thread& poll : polls)
        poll.join();
}

TEST_F(HTTPInterfaceTest, StopEndsWaitingPollsAndQueriesAtOnce)
{
    iface->setWaitTimes(std::chrono::milliseconds(30000), std::chrono::milliseconds(30000));
    const std::string id = connect();
    std::thread poll([&] {
        try { httpCall(port, "/client/event", {{"ZR-Connection-ID", id}}); } catch (const Poco::Exception&) {}
    });
    std::thread query([&] {
        try { httpCall(port, "/extension/query", {{"Extension-ID", "x"}}); } catch (const Poco::Exception&) {}
    });
    ASSERT_TRUE(eventually([&] { return iface->waitingQueries().load() == 1; }));
    const auto begun = std::chrono::steady_clock::now();
    iface->stop();
    poll.join();
    query.join();
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
}

} // namespace
