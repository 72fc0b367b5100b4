#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "App/Engine.h"
#include "Fakes/ScriptedHttpServer.h"
#include "Fakes/TestCertificates.h"
#include "Libs/HttpSession.h"
#include "Libs/HttpTestSupport.h"
#include "Libs/LibHttp.h"

namespace {

using Seen = ScriptedHttpServer::Seen;
using Response = Poco::Net::HTTPServerResponse;

void answer(Response& response, int status, const std::string& body)
{
    response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
    response.sendBuffer(body.data(), body.size());
}

void redirect(Response& response, int status, const std::string& location)
{
    if (!location.empty()) response.set("Location", location);
    answer(response, status, "moved");
}

// Paths: /missing 404, /echo "<method> <body>", /42, /true, /moved (302 to /echo),
// /relative (302 to a relative place), /nowhere (302 without Location), /loop.
class HttpModuleTest : public ::testing::Test
{
protected:
    HttpModuleTest()
        : server([this](const Seen& seen, Response& response) { handle(seen, response); }), loop(script)
    {
    }

    void handle(const Seen& seen, Response& response)
    {
        const std::string& uri = seen.uri;
        if (uri == "/missing") answer(response, 404, "gone");
        else if (uri.rfind("/echo", 0) == 0) answer(response, 200, seen.method + " " + seen.body);
        else if (uri == "/42") answer(response, 200, "42");
        else if (uri == "/true") answer(response, 200, "TRUE");
        else if (uri == "/moved") redirect(response, 302, server.url("/echo"));
        else if (uri == "/relative") redirect(response, 302, "/echo");
        else if (uri == "/nowhere") redirect(response, 302, "");
        else if (uri == "/loop") redirect(response, 301, server.url("/loop"));
        else answer(response, 200, "root");
    }

    std::string url(const std::string& target) { return "\"" + server.url(target) + "\""; }

    ScriptedHttpServer server;
    ScriptState script;
    LoopScript loop;
};

TEST_F(HttpModuleTest, SynchronousGetAndPostReturnEveryBodyAsText)
{
    EXPECT_EQ("gone", script.eval("libs.http.get(" + url("/missing") + ")"));
    EXPECT_EQ("true", script.eval("libs.http.post(" + url("/echo") + ", 'a\\0b') == 'POST a\\0b'"));
    EXPECT_EQ("string", script.eval("type(libs.http.get(" + url("/42") + "))"));
    EXPECT_EQ("POST 42", script.eval("libs.http.post(" + url("/echo") + ", 42)"));

    const std::vector<Seen> seen = server.seen();
    ASSERT_EQ(4u, seen.size());
    EXPECT_EQ("Zelvo Server", seen[0].headers.get("User-Agent"));
    EXPECT_EQ("Keep-Alive", seen[0].headers.get("Connection"));
    EXPECT_EQ("Keep-Alive", seen[1].headers.get("Connection"));
    EXPECT_EQ("0", seen[0].headers.get("Content-Length"));
    EXPECT_EQ("3", seen[1].headers.get("Content-Length"));

    EXPECT_EQ("caught (...)", script.run("libs.http.get({})"));
    EXPECT_EQ("Exception: Unknown scheme for HTTP: ftp", script.run("libs.http.get(\"ftp://127.0.0.1/\")"));
}

TEST_F(HttpModuleTest, CallbacksGetNumbersAndBooleansOfTheBody)
{
    ASSERT_EQ("", loop.run("results = {}\n"
                           "libs.http.get(" + url("/42") + ", function(e, b) results.n = {e, b} end)\n"
                           "libs.http.get(" + url("/true") + ", function(e, b) results.t = {e, b} end)\n"
                           "libs.http.post(" + url("/echo") + ", 'x', function(e, b) results.p = {e, b} end)\n"
                           "libs.http.get('http://127.0.0.1:1/', function(e, b) results.f = {e, b} end)"));
    EXPECT_EQ("42", loop.await("results.n ~= nil and results.p ~= nil and results.t ~= nil and results.f ~= nil",
                               "results.n[2] + 0"));
    EXPECT_EQ("number", loop.eval("type(results.n[2])"));
    EXPECT_EQ("true", loop.eval("results.t[2] == true and results.n[1] == nil"));
    EXPECT_EQ("POST x", loop.eval("results.p[2]"));
    EXPECT_EQ("true", loop.eval("type(results.f[1]) == 'string' and results.f[2] == nil"));
    EXPECT_NE("", loop.eval("results.f[1]"));
}

TEST_F(HttpModuleTest, RequestBuildsFromOptionsAndReportsTheResponse)
{
    ASSERT_EQ("", script.run("r = libs.http.request({ url = " + url("/echo?q=1") +
                             ", METHOD = 'post', content = 'abc', mime = 'text/x', headers = { ['X-Test'] = 7 } })"));
    EXPECT_EQ("200 POST abc 8", script.eval("r.status .. ' ' .. r.content .. ' ' .. r.length"));
    EXPECT_EQ("/echo?q=1 127.0.0.1", script.eval("r.path .. ' ' .. r.host"));
    Seen sent = server.seen().back();
    EXPECT_EQ("/echo?q=1", sent.uri);
    EXPECT_EQ("3", sent.headers.get("Content-Length"));
    EXPECT_EQ("text/x", sent.headers.get("Content-Type"));
    EXPECT_EQ("7", sent.headers.get("X-Test"));
    EXPECT_EQ("Keep-Alive", sent.headers.get("Connection"));

    ASSERT_EQ("", script.run("libs.http.request({ url = " + url("/echo") + ", headers = { connection = 'close' } })"));
    EXPECT_EQ("close", server.seen().back().headers.get("Connection"));

    ASSERT_EQ("", script.run("r = libs.http.request({ scheme = 'http', host = '127.0.0.1', port = " +
                             std::to_string(server.port()) + " })"));
    EXPECT_EQ(std::to_string(server.port()), script.eval("r.port"));
    EXPECT_EQ(" get 200 root", script.eval("r.path .. ' ' .. r.method .. ' ' .. r.status .. ' ' .. r.content"));
    EXPECT_FALSE(server.seen().back().headers.has("Content-Length"));
    EXPECT_EQ("/", server.seen().back().uri);

    ASSERT_EQ("", script.run("r = libs.http.request({ url = " + url("/missing") + " })"));
    EXPECT_EQ("404 gone", script.eval("r.status .. ' ' .. r.content"));

    EXPECT_EQ("Exception: Unknown scheme for HTTP: ", script.run("libs.http.request({ host = 'h', path = '/p' })"));
    EXPECT_NE("", script.run("libs.http.request('not a table')"));
}

TEST_F(HttpModuleTest, AsynchronousRequestPassesTheTableOrTheErrorAlone)
{
    ASSERT_EQ("", loop.run("libs.http.request({ url = " + url("/missing") + " }, function(e, r) ok = {e, r} end)\n"
                           "libs.http.request({ url = 'http://127.0.0.1:1/' }, function(...) bad = {n = select('#', ...), ...} end)"));
    EXPECT_EQ("404 gone", loop.await("ok ~= nil and bad ~= nil", "ok[2].status .. ' ' .. ok[2].content"));
    EXPECT_EQ("true", loop.eval("ok[1] == nil and bad.n == 1 and type(bad[1]) == 'string'"));
}

TEST_F(HttpModuleTest, RedirectsAreFollowedWithMethodAndBodyAndBounded)
{
    EXPECT_EQ("POST data", script.eval("libs.http.post(" + url("/moved") + ", 'data')"));
    EXPECT_EQ("Exception: Unknown scheme for HTTP: ", script.run("libs.http.get(" + url("/relative") + ")"));
    EXPECT_EQ("302", script.eval("libs.http.request({ url = " + url("/nowhere") + " }).status"));

    const std::size_t before = server.count();
    const std::string loopError = script.run("libs.http.get(" + url("/loop") + ")");
    EXPECT_NE(std::string::npos, loopError.find("Too many redirects")) << loopError;
    EXPECT_EQ(before + 1 + kMaxHttpRedirects, server.count());
}

TEST_F(HttpModuleTest, RedirectToAnotherOriginDropsCredentials)
{
    ScriptedHttpServer other(ScriptedHttpServer::replying(200, "other"));
    ScriptedHttpServer first([&](const Seen&, Response& response) { redirect(response, 307, other.url("/landing")); });
    ASSERT_EQ("", script.run("r = libs.http.request({ url = '" + first.url("/away") +
                             "', headers = { Authorization = 'Bearer secret', Cookie = 'c=1', ['X-Keep'] = 'k' } })"));
    EXPECT_EQ("other", script.eval("r.content"));
    const Seen landed = other.seen().at(0);
    EXPECT_FALSE(landed.headers.has("Authorization"));
    EXPECT_FALSE(landed.headers.has("Cookie"));
    EXPECT_EQ("k", landed.headers.get("X-Keep"));
    EXPECT_EQ("127.0.0.1:" + std::to_string(other.port()), landed.headers.get("Host"));
    EXPECT_EQ("Bearer secret", first.seen().at(0).headers.get("Authorization"));

    // Within one origin the credentials stay.
    ASSERT_EQ("", script.run("r = libs.http.request({ url = " + url("/moved") +
                             ", headers = { Authorization = 'Bearer secret' } })"));
    EXPECT_EQ("Bearer secret", server.seen().back().headers.get("Authorization"));
}

TEST_F(HttpModuleTest, SeventeenthConcurrentRequestFailsAtOnce)
{
    std::mutex mutex;
    std::condition_variable released;
    bool open = false;
    ScriptedHttpServer slow([&](const Seen&, Response& response) {
        std::unique_lock<std::mutex> lock(mutex);
        released.wait(lock, [&] { return open; });
        answer(response, 200, "late");
    });
    ASSERT_EQ("", loop.run("done = 0\nfor i = 1, 16 do libs.http.get('" + slow.url("/") +
                           "', function(e, b) if b == 'late' then done = done + 1 end end) end"));
    ASSERT_TRUE(eventually([&] { return slow.count() == 16; }, std::chrono::seconds(10)));
    EXPECT_EQ("No thread available", loop.run("libs.http.get('" + slow.url("/") + "', function() extra = true end)"));
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
    }
    released.notify_all();
    EXPECT_EQ("16", loop.await("done == 16", "done"));
    EXPECT_EQ("nil", loop.eval("extra"));
}

// Closing the state cancels a request in flight: its socket is shut down, so the
// close need not wait for the slow host, and its callback never fires.
TEST(LibHttpLifetime, ClosingTheStateCancelsARequestInFlightAndDropsItsCallback)
{
    struct Sink : CallbackSink
    {
        ~Sink() override { revokeCallbacks(); }
        std::atomic<int> fired{0};
        void fireCallback(Poco::SharedPtr<Callback>, Poco::SharedPtr<CallbackArgs>) override { ++fired; }
        void cancelCallback(Poco::SharedPtr<Callback>) override { ++fired; }
    } sink;
    std::mutex mutex;
    std::condition_variable released;
    bool open = false;
    ScriptedHttpServer slow([&](const Seen&, Response& response) {
        std::unique_lock<std::mutex> lock(mutex);
        released.wait(lock, [&] { return open; });
        answer(response, 200, "late");
    });
    // A join time far beyond the wait below: only the cancel lets the close return.
    auto http = std::make_unique<LibHttp>(nullptr, Poco::Timespan(600, 0));
    http->getAsync(new Callback(&sink, Poco::UUID()), slow.url("/"));
    ASSERT_TRUE(eventually([&] { return slow.count() == 1; }));
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        http.reset();
        closed = true;
    });
    const bool closedInTime = eventually([&] { return closed.load(); }, std::chrono::seconds(30));
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
    }
    released.notify_all();
    closer.join();
    EXPECT_TRUE(closedInTime);
    // The close waited for the task's end: nothing can fire any more.
    EXPECT_EQ(0, sink.fired);
}

class HttpsTest : public ::testing::Test
{
protected:
    Engine engine;
    TestCertificates certificates;
    ScriptState script;
};

TEST_F(HttpsTest, ServerCertificateIsVerifiedAgainstTrustedAuthoritiesAndHost)
{
    ScriptedHttpServer local(ScriptedHttpServer::replying(200, "secure"), "127.0.0.1", 0,
                             certificates.serverContext("local"));
    ScriptedHttpServer other(ScriptedHttpServer::replying(200, "wrong host"), "127.0.0.1", 0,
                             certificates.serverContext("other"));

    // Not trusted yet: the test authority is unknown.
    EXPECT_NE("", script.run("libs.http.get('" + local.url("/", "https") + "')"));

    engine.config().set(EngineConfig2::entry(Setting::HttpCaFile).key, certificates.caFile());
    EXPECT_EQ("secure", script.eval("libs.http.get('" + local.url("/", "https") + "')"));
    const std::string refused = script.run("libs.http.get('" + other.url("/", "https") + "')");
    EXPECT_NE(std::string::npos, refused.find("certificate")) << refused;
}

TEST(HttpText, ConversionsFollowTheirTables)
{
    ScriptState script;
    struct Case
    {
        const char* call;
        const char* expected;
    } cases[] = {
        {"encode(\"<a href='x'>\")", "&lt;a href=&apos;x&apos;&gt;"},
        {"encode('&')", "&amp;"},
        {"encode('\"\\195\\169')", "&quot;\xC3\xA9"},
        {"decode('&lt;b&gt;')", "<b>"},
        {"decode('&#65;&#x42;&#X43;&amp;')", "ABC&"},
        {"decode('&#1,000;')", "\xCF\xA8"},
        {"decode('&#x20AC;')", "\xE2\x82\xAC"},
        {"decode('&AMP;')", ""},
        {"decode('a & b; c')", "a  c"},
        {"decode('a &b')", "a "},
        {"decode('x&#0;y')", "x"},
        {"decode('&#x110000;z')", "z"},
        {"decode('tail&')", "tail"},
        {"urlencode('a b&c/d?e=f#g\\195')", "a%20b&c/d?e=f#g%C3"},
        {"urlencode('%<>{}|\\\\^`!*()$,[]~-_.')", "%25%3C%3E%7B%7D%7C%5C%5E%60%21%2A%28%29%24%2C%5B%5D~-_."},
        {"urlcomponentencode('a b&c/d?e=f#g:h+i;j@k\\195')", "a%20b%26c%2Fd%3Fe%3Df%23g%3Ah+i;j@k%C3"},
        {"urldecode('%41+b?c+d%2b')", "A+b?c d+"},
        {"urldecode(12)", "12"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, script.eval(std::string("libs.http.") + c.call)) << c.call;

    for (const char* malformed : {"%4", "%", "%zz", "a%4g"}) {
        const std::string error = script.run(std::string("libs.http.urldecode('") + malformed + "')");
        EXPECT_NE(std::string::npos, error.find("URI encoding")) << malformed << ": " << error;
    }
    EXPECT_EQ("caught (...)", script.run("libs.http.encode({})"));
}

} // namespace
