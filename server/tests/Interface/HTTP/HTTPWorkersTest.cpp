#include "Interface/HTTP/HTTPWorkers.h"

#include <csignal>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include "Fakes/CapturingChannel.h"
#include "Fakes/Eventually.h"
#include "HTTPTestSupport.h"
#include "Interface/HTTP/HTTPExtensionHandler.h"
#include "Util/Graveyard.h"

namespace {

// Requests held in their handlers until the test lets them go: what a handler busy
// with something other than its socket (a reload, a package's load) looks like.
struct Hold
{
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;      // guarded by mutex
    std::atomic<int> inside{0};
    std::atomic<int> done{0};

    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        opened.notify_all();
    }
};

class HeldHandler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit HeldHandler(std::shared_ptr<Hold> hold) : _hold(std::move(hold)) {}

    void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override
    {
        ++_hold->inside;
        {
            std::unique_lock<std::mutex> lock(_hold->mutex);
            _hold->opened.wait_for(lock, std::chrono::seconds(30), [this] { return _hold->open; });
        }
        ++_hold->done;
        response.setContentLength(2);
        response.send() << "ok";
    }

private:
    std::shared_ptr<Hold> _hold;
};

// Every handler holds a share of the hold: it stays valid for a worker the test
// outlives.
class HeldFactory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    explicit HeldFactory(std::shared_ptr<Hold> hold) : _hold(std::move(hold)) {}

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        return new HeldHandler(_hold);
    }

private:
    std::shared_ptr<Hold> _hold;
};

// Threads of this process, as the kernel counts them.
int processThreads()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    return -1;
}

class HTTPWorkersTest : public HTTPFixture
{
protected:
    void SetUp() override
    {
        // As in the server: a write to a socket the stop shut down fails, never kills.
        std::signal(SIGPIPE, SIG_IGN);
        iface->setHandlerFactory(new HeldFactory(hold));
        HTTPFixture::SetUp();
    }

    void restart()
    {
        iface->stop();
        ASSERT_TRUE(iface->start());
        port = iface->boundPort();
    }

    std::shared_ptr<Hold> hold = std::make_shared<Hold>();
};

TEST_F(HTTPWorkersTest, AStopGivesUpOnAHandlerPastItsLimitsAndFreesNothingUnderIt)
{
    iface->setStopLimits(std::chrono::milliseconds(100), std::chrono::milliseconds(100));
    Poco::Net::StreamSocket client = connectFrom("", port);
    const std::string request = "GET /anything HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    client.sendBytes(request.data(), static_cast<int>(request.size()));
    ASSERT_TRUE(eventually([&] { return hold->inside == 1; }));

    const std::size_t abandoned = Graveyard::abandoned();
    {
        LogCapture log("HTTPInterface");
        iface->stop();
        EXPECT_EQ(0, hold->done.load());  // still inside: given up on, not waited for
        EXPECT_EQ(abandoned + 1, Graveyard::abandoned());
        EXPECT_EQ(1u, log.channel().texts(Poco::Message::PRIO_ERROR).size());
    }
    // The client's connection was shut down under the request.
    char byte = 0;
    client.setReceiveTimeout(Poco::Timespan(5, 0));
    EXPECT_EQ(0, client.receiveBytes(&byte, 1));

    // A new start serves while the late worker still runs.
    ASSERT_TRUE(iface->start());
    port = iface->boundPort();
    std::thread second([&] { EXPECT_EQ(200, httpCall(port, "/other", {}, "", "GET", 10).status); });
    ASSERT_TRUE(eventually([&] { return hold->inside == 2; }));

    // The late handler comes back, answers into the shut socket and its worker ends on
    // what it kept (under ASan: no use after free).
    hold->release();
    second.join();
    EXPECT_TRUE(eventually([&] { return Graveyard::abandoned() == abandoned; }));
    EXPECT_EQ(2, hold->done.load());
}

TEST_F(HTTPWorkersTest, WorkersBeyondTheBaseEndAfterTheirIdleTime)
{
    iface->setWorkerIdleTime(std::chrono::milliseconds(200));
    restart();
    ASSERT_EQ(static_cast<std::size_t>(HTTPInterface::kMinThreads), iface->workerThreads());
    const int before = processThreads();

    // A burst of requests held at once takes a worker each.
    const int burst = 24;
    std::vector<std::thread> clients;
    for (int i = 0; i < burst; ++i)
        clients.emplace_back([this] { httpCall(port, "/held", {}, "", "GET", 30); });
    ASSERT_TRUE(eventually([&] { return hold->inside == burst; }, std::chrono::seconds(20)));
    // A spare may start while the others are still on their way to wait for work.
    EXPECT_LE(static_cast<std::size_t>(burst), iface->workerThreads());
    hold->release();
    for (std::thread& client : clients)
        client.join();
    EXPECT_EQ(burst, hold->done.load());

    // Idle, they end, threads and all, down to the base.
    EXPECT_TRUE(eventually([&] { return iface->workerThreads() == HTTPInterface::kMinThreads; }));
    EXPECT_TRUE(eventually([&] { return processThreads() <= before; })) << processThreads() << " > " << before;
    // The base stays, and serves.
    EXPECT_EQ(200, httpCall(port, "/again", {}, "", "GET", 10).status);
    EXPECT_EQ(static_cast<std::size_t>(HTTPInterface::kMinThreads), iface->workerThreads());
}

// Workers of their own on a loopback port, with no room in their queue: every request
// whose head comes whole is refused with 503 at the gate.
class NoRoomTest : public ::testing::Test
{
protected:
    NoRoomTest()
        : listening(Poco::Net::SocketAddress("127.0.0.1", 0)),
          workers(listening, new HeldFactory(hold), new Poco::Net::HTTPServerParams,
                  HTTPWorkers::Limits{1, 1, 0, std::chrono::milliseconds(1000)})
    {
        workers.setRefusalHandler([this](const std::string& head, int status) {
            std::lock_guard<std::mutex> lock(mutex);
            refusals.emplace_back(head, status);
        });
        workers.start(std::chrono::milliseconds(10000));
    }

    std::vector<std::pair<std::string, int>> heard()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return refusals;
    }

    std::shared_ptr<Hold> hold = std::make_shared<Hold>();
    Poco::Net::ServerSocket listening;
    HTTPWorkers workers;
    std::mutex mutex;
    std::vector<std::pair<std::string, int>> refusals;  // guarded by mutex
};

// The head is heard in the form the gate handed over, whole and without the body,
// however the body was to be read (here, by a worker, through the relay).
TEST_F(NoRoomTest, ARefusedRequestIsHeardWithItsHead)
{
    const std::string head = "POST /extension/result HTTP/1.1\r\nHost: 127.0.0.1\r\nExtension-ID: ext.one\r\n"
                             "Extension-Tag: the-tag\r\n";
    const std::string requests[] = {
        head + "Content-Length: 4\r\n\r\nbody",
        head + "Content-Length: 2000000\r\n\r\nbody",
        head + "Transfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n",
        head + "Transfer-Encoding: chunked\r\n\r\n200000\r\nbody",
    };
    std::size_t count = 0;
    for (const std::string& request : requests)
    {
        Poco::Net::StreamSocket client = connectFrom("", listening.address().port());
        client.sendBytes(request.data(), static_cast<int>(request.size()));
        client.setReceiveTimeout(Poco::Timespan(10, 0));
        char status[12] = {};
        EXPECT_EQ(12, client.receiveBytes(status, sizeof(status)));
        EXPECT_EQ("HTTP/1.1 503", std::string(status, sizeof(status))) << request;
        ASSERT_TRUE(eventually([&] { return heard().size() > count; })) << request;
        const auto refusal = heard().back();
        EXPECT_EQ(503, refusal.second);
        EXPECT_EQ(refusal.first.size() - 4, refusal.first.find("\r\n\r\n")) << refusal.first;
        EXPECT_EQ(std::string::npos, refusal.first.find("body")) << refusal.first;
        ExtensionRequest posted;
        ASSERT_TRUE(HTTPExtensionHandler::resultOf(refusal.first, posted)) << refusal.first;
        EXPECT_EQ("ext.one", posted.id);
        EXPECT_EQ("the-tag", posted.tag);
        ++count;
    }
    EXPECT_EQ(0, hold->inside.load());
}

// Deferred work runs on a worker, outlives a task that throws, and what was queued
// when the stop began still runs before the workers end.
TEST_F(NoRoomTest, DeferredTasksRunOnAWorkerUpToTheStop)
{
    std::atomic<int> ran{0};
    ASSERT_TRUE(workers.defer([] { throw Poco::IllegalStateException("a task's fault"); }));
    ASSERT_TRUE(workers.defer([&ran] { ++ran; }));
    EXPECT_TRUE(eventually([&] { return ran == 1; }));

    ASSERT_TRUE(workers.defer([&ran] { ++ran; }));
    EXPECT_TRUE(workers.stop(std::chrono::milliseconds(5000), std::chrono::milliseconds(5000)));
    EXPECT_EQ(2, ran.load());
    EXPECT_FALSE(workers.defer([&ran] { ++ran; }));
}

} // namespace
