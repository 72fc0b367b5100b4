#include "Interface/HTTP/HTTPExtensionHandler.h"

#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <Poco/Delegate.h>

#include "Fakes/Eventually.h"
#include "HTTPTestSupport.h"
#include "Interface/HTTP/HTTPReplies.h"

namespace {

// Records every result the hub fires, as the script side would.
class ResultSink
{
public:
    explicit ResultSink(ExtensionHub& hub) : _hub(hub) { _hub.extensionCallback += Poco::delegate(this, &ResultSink::on); }
    ~ResultSink() { _hub.extensionCallback -= Poco::delegate(this, &ResultSink::on); }

    std::vector<ExtensionCallbackArgs> results()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _results;
    }

private:
    void on(const void*, ExtensionCallbackArgs& args)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _results.push_back(args);
    }

    ExtensionHub& _hub;
    std::mutex _mutex;
    std::vector<ExtensionCallbackArgs> _results;
};

class HTTPExtensionHandlerTest : public HTTPFixture
{
protected:
    ExtensionHub& hub() { return server->extensionHub(); }

    HttpReply query(const std::string& path = "/extension/query", const std::string& id = "ext.one")
    {
        return httpCall(port, path, {{"Extension-ID", id}});
    }
};

TEST_F(HTTPExtensionHandlerTest, AQueuedRequestReachesAPollAndItsResultTheSubscriber)
{
    ResultSink sink(hub());
    const std::string tag = ExtensionHub::makeTag();
    hub().queueRequest({"ext.one", "open", "payload \x01 bytes", tag});

    const HttpReply reply = query("/EXTENSION/Query/more");
    EXPECT_EQ(200, reply.status);
    EXPECT_EQ("ext.one", reply.header("Extension-ID"));
    EXPECT_EQ("open", reply.header("Extension-Name"));
    EXPECT_EQ(tag, reply.header("Extension-Tag"));
    EXPECT_EQ("text/plain", reply.header("Content-Type"));
    EXPECT_EQ("payload \x01 bytes", reply.body);

    // Only the id that was handed the tag may answer it, and only once.
    const auto post = [this](const std::string& id, const std::string& t, const std::string& data) {
        return httpCall(port, "/extension/result", {{"Extension-ID", id}, {"Extension-Tag", t}}, data).status;
    };
    EXPECT_EQ(200, post("ext.other", tag, "forged"));
    EXPECT_EQ(200, post("ext.one", ExtensionHub::makeTag(), "unknown tag"));
    EXPECT_EQ(200, post("ext.one", tag, "the result"));
    EXPECT_EQ(200, post("ext.one", tag, "again"));
    ASSERT_EQ(1u, sink.results().size());
    EXPECT_EQ(tag, sink.results()[0].tag);
    EXPECT_EQ("the result", sink.results()[0].data);
}

TEST_F(HTTPExtensionHandlerTest, EmptyDataAndMissingHeaders)
{
    hub().queueRequest({"ext.one", "ping", "", ""});
    const HttpReply reply = query();
    EXPECT_EQ(200, reply.status);
    EXPECT_EQ("0", reply.header("Content-Length"));
    EXPECT_EQ("", reply.body);

    EXPECT_EQ(400, httpCall(port, "/extension/query").status);
    EXPECT_EQ(400, httpCall(port, "/extension/result", {{"Extension-ID", "ext.one"}}).status);
    for (const char* path : {"/extension", "/extension/other"})
    {
        const HttpReply other = query(path);
        EXPECT_EQ(404, other.status) << path;
        EXPECT_EQ("", other.body) << path;
    }
}

// A result of unknown length comes chunked: past what the gate holds a worker reads it
// on; past the bound of a body read whole it is refused, and the waiting side hears so.
TEST_F(HTTPExtensionHandlerTest, AChunkedResultReachesItsWaiterWholeOrAsRefused)
{
    ResultSink sink(hub());
    struct Case
    {
        std::size_t size;
        std::map<std::string, std::string> framing;
        int status;
    };
    const Case cases[] = {
        {3 * 1024 * 1024, {{"Transfer-Encoding", "chunked"}}, 200},
        {http_replies::kMaxBodyBytes + 1, {{"Transfer-Encoding", "chunked"}}, 413},
        {http_replies::kMaxBodyBytes + 1, {}, 413},
    };
    for (const Case& c : cases)
    {
        const std::string tag = ExtensionHub::makeTag();
        hub().queueRequest({"ext.one", "open", "", tag});
        ASSERT_EQ(200, query().status);
        std::string data(c.size, 'r');
        data.back() = 'z';
        std::map<std::string, std::string> headers = c.framing;
        headers["Extension-ID"] = "ext.one";
        headers["Extension-Tag"] = tag;
        EXPECT_EQ(c.status, httpCall(port, "/extension/result", headers, data).status) << c.size;
        const std::vector<ExtensionCallbackArgs> results = sink.results();
        ASSERT_FALSE(results.empty());
        EXPECT_EQ(tag, results.back().tag);
        if (c.status == 200)
        {
            EXPECT_EQ(data.size(), results.back().data.size());
            EXPECT_TRUE(data == results.back().data);
            EXPECT_EQ("", results.back().error);
        }
        else
        {
            EXPECT_EQ("", results.back().data);
            EXPECT_EQ(0u, results.back().error.find("extension result refused: ")) << results.back().error;
        }
    }
    EXPECT_EQ(3u, sink.results().size());
}

// A result that the gate refuses before any handler runs (its body malformed, past
// every bound or too slow) ends its waiter's wait all the same, with the status; a tag
// the hub did not hand out, refused alike, ends nothing.
TEST_F(HTTPExtensionHandlerTest, AResultTheGateRefusesEndsItsWaitWithTheStatus)
{
    iface->stop();
    iface->setBodyPace(BodyPace(std::chrono::milliseconds(300), 200));
    ASSERT_TRUE(iface->start());
    port = iface->boundPort();
    ResultSink sink(hub());
    // The status line the gate answers `request` with.
    const auto refusal = [this](const std::string& request) {
        Poco::Net::StreamSocket socket = connectFrom("", port);
        socket.sendBytes(request.data(), static_cast<int>(request.size()));
        socket.setReceiveTimeout(Poco::Timespan(20, 0));
        std::string answer;
        char buffer[256];
        int n = 0;
        while (answer.find("\r\n") == std::string::npos &&
               (n = socket.receiveBytes(buffer, sizeof(buffer))) > 0)
            answer.append(buffer, static_cast<std::size_t>(n));
        return answer.substr(0, answer.find("\r\n"));
    };
    struct Case
    {
        const char* framing;
        const char* body;
        const char* status;
    };
    const Case cases[] = {
        {"Content-Length: 100", "r", "408 Request Time-out"},
        {"Transfer-Encoding: chunked", "zz\r\n", "400 Bad Request"},
        {"Transfer-Encoding: chunked", "5\r\nrr", "408 Request Time-out"},
        {"Transfer-Encoding: chunked", "10000000000000\r\n", "413 Request Entity Too Large"},
    };
    std::size_t heard = 0;
    for (const Case& c : cases)
    {
        const std::string tag = ExtensionHub::makeTag();
        hub().queueRequest({"ext.one", "open", "", tag});
        ASSERT_EQ(200, query().status);
        for (const std::string& posted : {ExtensionHub::makeTag(), tag})
        {
            const std::string request = "POST /Extension/result HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                        "Extension-ID: ext.one\r\nExtension-Tag: " +
                                        posted + "\r\n" + c.framing + "\r\n\r\n" + c.body;
            EXPECT_EQ(std::string("HTTP/1.1 ") + c.status, refusal(request)) << c.framing << " " << c.body;
        }
        ASSERT_TRUE(eventually([&] { return sink.results().size() > heard; })) << c.framing << " " << c.body;
        const ExtensionCallbackArgs result = sink.results().back();
        EXPECT_EQ(tag, result.tag);
        EXPECT_EQ("", result.data);
        EXPECT_EQ(std::string("extension result refused: ") + c.status, result.error);
        ++heard;
    }
    // The forged tags went first and were heard by no one.
    EXPECT_EQ(heard, sink.results().size());
}

TEST_F(HTTPExtensionHandlerTest, AQueryTimesOutWith408AndTheLoginDoesNotApply)
{
    engine.config().set("manager.login", true);
    engine.config().set("manager.password", "s3cret");
    iface->setWaitTimes(std::chrono::milliseconds(100), std::chrono::milliseconds(300));
    const HttpReply reply = query();
    EXPECT_EQ(408, reply.status);
    EXPECT_EQ("", reply.body);

    hub().disable();
    EXPECT_EQ(408, query().status);
}

TEST_F(HTTPExtensionHandlerTest, TwoWaitingPollsTakeOneRequestEach)
{
    iface->setWaitTimes(std::chrono::milliseconds(100), std::chrono::milliseconds(10000));
    HttpReply first;
    HttpReply second;
    std::thread a([&] { first = query(); });
    ASSERT_TRUE(eventually([&] { return iface->waitingQueries().load() == 1; }));
    std::thread b([&] { second = query(); });
    ASSERT_TRUE(eventually([&] { return iface->waitingQueries().load() == 2; }));
    hub().queueRequest({"ext.one", "first", "1", ""});
    hub().queueRequest({"ext.one", "second", "2", ""});
    a.join();
    b.join();
    EXPECT_EQ(200, first.status);
    EXPECT_EQ(200, second.status);
    // Each waiting poll receives one of the requests.
    EXPECT_EQ((std::set<std::string>{"1", "2"}), (std::set<std::string>{first.body, second.body}));
}

TEST_F(HTTPExtensionHandlerTest, QueriesOfOneIdGetRequestsInTheOrderTheyWaited)
{
    iface->setWaitTimes(std::chrono::milliseconds(100), std::chrono::milliseconds(20000));
    using std::chrono::milliseconds;
    const auto holdUntil = [this](std::chrono::steady_clock::time_point until, int waiting) {
        // Nothing ends meanwhile: every query keeps waiting.
        EXPECT_FALSE(eventually([&] { return iface->waitingQueries().load() != waiting; },
                                std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now())));
    };
    HttpReply earlier;
    HttpReply later;
    std::thread a([&] { earlier = query(); });
    ASSERT_TRUE(eventually([&] { return iface->waitingQueries().load() == 1; }));
    const auto begun = std::chrono::steady_clock::now();
    holdUntil(begun + milliseconds(500), 1);
    std::thread b([&] { later = query(); });
    ASSERT_TRUE(eventually([&] { return iface->waitingQueries().load() == 2; }));
    // Past a second of waiting for the earlier query only: one that went back to the
    // end of the line every second would now stand behind the later one.
    holdUntil(begun + milliseconds(1200), 2);
    hub().queueRequest({"ext.one", "first", "1", ""});
    a.join();
    hub().queueRequest({"ext.one", "second", "2", ""});
    b.join();
    EXPECT_EQ("1", earlier.body);
    EXPECT_EQ("2", later.body);
}

} // namespace
