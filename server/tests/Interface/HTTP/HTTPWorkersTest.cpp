#include "Interface/HTTP/HTTPWorkers.h"

#include <csignal>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include "Fakes/CapturingChannel.h"
#include "Fakes/Eventually.h"
#include "HTTPTestSupport.h"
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

} // namespace
