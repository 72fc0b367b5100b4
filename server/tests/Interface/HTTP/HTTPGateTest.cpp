#include "Interface/HTTP/HTTPGate.h"

#include <memory>
#include <vector>

#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>

#include "Fakes/Eventually.h"
#include "HTTPTestSupport.h"

namespace {

// The gate under a real interface, spoken to over real sockets as a slow or hostile
// client would.
class HTTPGateTest : public HTTPFixture
{
protected:
    // Restarts the interface with a short head deadline.
    void restartWithDeadline(std::chrono::milliseconds deadline)
    {
        iface->stop();
        iface->setHeadDeadline(deadline);
        ASSERT_TRUE(iface->start());
        port = iface->boundPort();
    }

    static void send(Poco::Net::StreamSocket& socket, const std::string& text)
    {
        socket.sendBytes(text.data(), static_cast<int>(text.size()));
    }

    // What arrives within `wait` (empty when nothing did); `closed` tells whether the
    // server closed the connection.
    static std::string receive(Poco::Net::StreamSocket& socket, std::chrono::milliseconds wait, bool& closed)
    {
        closed = false;
        socket.setReceiveTimeout(Poco::Timespan(wait.count() * 1000));
        char buffer[4096];
        try
        {
            const int n = socket.receiveBytes(buffer, sizeof(buffer));
            closed = n <= 0;
            return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        }
        catch (const Poco::TimeoutException&)
        {
            return std::string();
        }
        catch (const Poco::Net::NetException&)
        {
            closed = true;  // reset
            return std::string();
        }
    }

    // What arrives until the server closes the connection; false (as `closed`) when it
    // stays open for five seconds.
    static std::string untilClosed(Poco::Net::StreamSocket& socket, bool& closed)
    {
        std::string received;
        closed = eventually([&] {
            bool gone = false;
            received += receive(socket, std::chrono::milliseconds(50), gone);
            return gone;
        });
        return received;
    }

    // One whole reply with a Content-Length, read from a kept-alive connection.
    static std::string receiveReply(Poco::Net::StreamSocket& socket)
    {
        std::string text;
        bool closed = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline)
        {
            const std::size_t end = text.find("\r\n\r\n");
            const std::size_t length = text.find("Content-Length: ");
            if (end != std::string::npos && length != std::string::npos &&
                text.size() >= end + 4 + std::stoul(text.substr(length + 16)))
                return text;
            text += receive(socket, std::chrono::milliseconds(200), closed);
            if (closed)
                break;
        }
        return text;
    }
};

TEST_F(HTTPGateTest, AHeadMustArriveWholeWithinTheDeadlineHoweverItDrips)
{
    restartWithDeadline(std::chrono::milliseconds(600));
    Poco::Net::StreamSocket socket = connectFrom("", port);
    send(socket, "GET /web/ HTTP/1.1\r\n");
    // A header line every 100 ms: every read is quick, the whole head never ends.
    std::string answer;
    bool closed = false;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (answer.empty() && !closed && std::chrono::steady_clock::now() < giveUp)
    {
        try
        {
            send(socket, "X-Drip: 1\r\n");
        }
        catch (const Poco::Exception&)
        {
            // The server closed while this line was on its way.
        }
        answer = receive(socket, std::chrono::milliseconds(100), closed);
    }
    EXPECT_EQ(0u, answer.rfind("HTTP/1.1 408", 0)) << answer;
    if (!closed)
        untilClosed(socket, closed);
    EXPECT_TRUE(closed);
}

TEST_F(HTTPGateTest, AnIdleConnectionEndsSilentlyAndAnOversizedHeadGets431)
{
    restartWithDeadline(std::chrono::milliseconds(300));
    Poco::Net::StreamSocket idle = connectFrom("", port);
    bool closed = false;
    EXPECT_EQ("", untilClosed(idle, closed));
    EXPECT_TRUE(closed);

    Poco::Net::StreamSocket large = connectFrom("", port);
    send(large, "GET /web/ HTTP/1.1\r\nX-Large: " + std::string(HTTPGate::kMaxHeadBytes, 'a'));
    EXPECT_EQ(0u, receive(large, std::chrono::seconds(5), closed).rfind("HTTP/1.1 431", 0));
}

TEST_F(HTTPGateTest, AKeptAliveConnectionCarriesPipelinedRequestsThenItsDeadlineRuns)
{
    TempFolder::write(folder.file("default.html"), "<html>manager</html>");
    restartWithDeadline(std::chrono::milliseconds(800));
    Poco::Net::StreamSocket socket = connectFrom("", port);
    const std::string request = "GET /web/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    send(socket, request);
    const std::string first = receiveReply(socket);
    EXPECT_EQ(0u, first.rfind("HTTP/1.1 200", 0)) << first;
    EXPECT_NE(std::string::npos, first.find("<html>manager</html>"));

    // Two requests in one write: the bytes the first read past its end start the second.
    send(socket, request + request);
    const std::string second = receiveReply(socket);
    EXPECT_EQ(0u, second.rfind("HTTP/1.1 200", 0)) << second;
    const std::string third = second.size() > first.size() ? second.substr(first.size()) : receiveReply(socket);
    EXPECT_EQ(0u, third.rfind("HTTP/1.1 200", 0)) << third;

    // Nothing more: closed without a word once the deadline from the last request ran out.
    bool closed = false;
    EXPECT_EQ("", untilClosed(socket, closed));
    EXPECT_TRUE(closed);
}

TEST_F(HTTPGateTest, OnePeerAddressHoldsAtMostItsShareOfConnections)
{
    std::vector<Poco::Net::StreamSocket> held;
    for (std::size_t i = 0; i < HTTPGate::kMaxPerAddress; ++i)
    {
        held.push_back(connectFrom("127.0.0.2", port));
        send(held.back(), "GET /web/ HTT");
    }
    ASSERT_TRUE(eventually([&] { return iface->readingHeads() == HTTPGate::kMaxPerAddress; }));

    // One more from that address is closed at once; another address is served.
    Poco::Net::StreamSocket refused = connectFrom("127.0.0.2", port);
    bool closed = false;
    EXPECT_EQ("", receive(refused, std::chrono::seconds(5), closed));
    EXPECT_TRUE(closed);
    EXPECT_EQ(200, httpCallFrom("127.0.0.3", port, "/system/status", {}, "", "GET").status);

    // Once one of them ends, the address gets a connection again.
    held.front().close();
    EXPECT_TRUE(eventually([&] {
        try
        {
            return httpCallFrom("127.0.0.2", port, "/system/status", {}, "", "GET", 5).status == 200;
        }
        catch (const Poco::Exception&)
        {
            return false;
        }
    }));
}

// Slow clients from many hosts wait in the gate, not on worker threads: cheap requests
// are served while they hold their connections.
TEST_F(HTTPGateTest, SlowHeadsFromManyHostsHoldNoWorker)
{
    const int hosts = 30;
    const int perHost = 10;
    std::vector<Poco::Net::StreamSocket> slow;
    for (int h = 0; h < hosts; ++h)
        for (int i = 0; i < perHost; ++i)
        {
            slow.push_back(connectFrom("127.0.0." + std::to_string(10 + h), port));
            send(slow.back(), "GET /client/ev");
        }
    ASSERT_TRUE(eventually([&] { return iface->readingHeads() == static_cast<std::size_t>(hosts * perHost); }));
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(200, httpCall(port, "/system/status", {}, "", "GET", 5).status) << i;
    EXPECT_EQ(static_cast<std::size_t>(hosts * perHost), iface->readingHeads());
}

} // namespace
