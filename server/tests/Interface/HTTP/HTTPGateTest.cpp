#include "Interface/HTTP/HTTPGate.h"

#include <atomic>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>

#include "Fakes/Eventually.h"
#include "HTTPTestSupport.h"
#include "Interface/HTTP/HTTPReplies.h"
#include "Util/FileDescriptor.h"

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

    // The status codes of the replies in `text`, in order.
    static std::vector<int> statuses(const std::string& text)
    {
        std::vector<int> codes;
        for (std::size_t at = text.find("HTTP/1.1 "); at != std::string::npos; at = text.find("HTTP/1.1 ", at + 1))
            codes.push_back(std::atoi(text.c_str() + at + 9));
        return codes;
    }

    // Sends `bytes` on a new connection from `source` and returns what comes back until
    // the server closes it.
    std::string exchange(const std::string& source, const std::string& bytes)
    {
        Poco::Net::StreamSocket socket = connectFrom(source, port);
        send(socket, bytes);
        bool closed = false;
        const std::string answer = untilClosed(socket, closed);
        EXPECT_TRUE(closed);
        return answer;
    }

    // Connections from `source` with a request begun and not ended; waits until the
    // gate reads them all.
    void hold(std::vector<Poco::Net::StreamSocket>& held, const std::string& source, std::size_t count,
              const std::string& begun = "GET /web/ HTT")
    {
        const std::size_t before = iface->readingHeads();
        for (std::size_t i = 0; i < count; ++i)
        {
            held.push_back(connectFrom(source, port));
            send(held.back(), begun);
        }
        ASSERT_TRUE(eventually([&] { return iface->readingHeads() == before + count; }, std::chrono::seconds(20)));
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

// Every framing that two readers could take two ways is refused before any handler runs,
// on a fresh connection each: one reply, nothing smuggled after it.
TEST_F(HTTPGateTest, FramesRequestsStrictly)
{
    const std::string host = "Host: 127.0.0.1\r\n";
    const std::string status = "GET /system/status HTTP/1.1\r\n" + host;
    const std::string post = "POST /system/status HTTP/1.1\r\n" + host;
    // A web client's packet: its handler reads the body whole and answers it.
    const std::string packet = toJson(hello());
    std::ostringstream chunkSize;
    chunkSize << std::hex << packet.size();
    const std::string chunked = chunkSize.str() + "\r\n" + packet + "\r\n0\r\n\r\n";
    const std::string request = "POST /client/request HTTP/1.1\r\n" + host + "ZR-Connection-ID: " + connect() + "\r\n";
    const std::string length = std::to_string(packet.size());
    const std::string smuggled = "GET /system/status HTTP/1.1\r\n" + host + "\r\n";
    struct Case
    {
        const char* name;
        std::string bytes;
        std::vector<int> replies;
    };
    const Case cases[] = {
        {"bare line feeds", "GE\n\n", {400}},
        {"bare line feeds end the lines of a head", "GET /system/status HTTP/1.1\nHost: 127.0.0.1\n\n", {200}},
        {"a NUL in a field name hides no length",
         post + std::string("Content-Length\0: ", 17) + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
         {400}},
        {"two hosts", status + host + "\r\n", {400}},
        {"a later minor version", "GET /system/status HTTP/1.2\r\n" + host + "\r\n", {200}},
        {"a chunk extension without a name", post + "Transfer-Encoding: chunked\r\n\r\n0;\r\n\r\n" + smuggled,
         {400}},
        // What came before it is a whole JSON object: it must not be taken as the body.
        {"a malformed chunk past what the gate holds, read by a worker",
         "POST /system/config HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n" +
             "Transfer-Encoding: chunked\r\n\r\n100001\r\n{" + std::string(0xFFFFF, ' ') + "}\r\nzz\r\n\r\n" +
             smuggled,
         {400}},
        {"two lengths", post + "Content-Length: 1\r\nContent-Length: 0\r\n\r\nx" + smuggled, {400}},
        {"a list of lengths", post + "Content-Length: 1,0\r\n\r\nx" + smuggled, {400}},
        {"one length twice", request + "Content-Length: " + length + ", " + length + "\r\n\r\n" + packet, {200}},
        {"chunks", request + "Transfer-Encoding: chunked\r\n\r\n" + chunked, {200}},
        {"a chunk size that is no number", post + "Transfer-Encoding: chunked\r\n\r\nz\r\n\r\n" + smuggled, {400}},
        {"no CR LF after chunk data", post + "Transfer-Encoding: chunked\r\n\r\n1\r\nab\r\n0\r\n\r\n", {400}},
        {"chunked not last", post + "Transfer-Encoding: chunked, identity\r\n\r\n" + smuggled, {400}},
        {"another coding", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", {501}},
        {"chunks then a length",
         post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + smuggled, {400}},
        {"a length then chunks",
         post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, {400}},
        {"chunks in HTTP/1.0", "POST /system/status HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {400}},
        {"0xFF in the target", "GET /system/st\xff" "atus HTTP/1.1\r\n" + host + "\r\n", {400}},
        {"NUL in a value", status + std::string("X-A: a\0b\r\n\r\n", 12), {400}},
        {"CR in a value", status + "X-A: a\rb\r\n\r\n", {400}},
        {"LF in a value", status + "X-A: a\nb\r\n\r\n", {400}},
        {"a folded value", status + "X-A: a\r\n b\r\n\r\n", {400}},
        {"space before the colon", status + "X-A : a\r\n\r\n", {400}},
        {"another version", "GET /system/status HTTP/2.0\r\n" + host + "\r\n", {505}},
        {"a head over the bound by less than a read",
         status + "X-Large: " + std::string(HTTPGate::kMaxHeadBytes, 'a') + "\r\n\r\n", {431}},
    };
    for (const Case& c : cases)
    {
        const std::string answer = exchange("", c.bytes);
        EXPECT_EQ(c.replies, statuses(answer)) << c.name << "\n" << answer;
    }
}

// A chunked body that a worker reads on and that ends before its last chunk is refused,
// though what came of it is a whole JSON object.
TEST_F(HTTPGateTest, AChunkedBodyCutShortIsNotTakenAsWhole)
{
    Poco::Net::StreamSocket socket = connectFrom("", port);
    send(socket, "POST /system/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                 "Transfer-Encoding: chunked\r\n\r\n100001\r\n{" +
                     std::string(0xFFFFF, ' ') + "}\r\n");
    socket.shutdownSend();
    bool closed = false;
    EXPECT_EQ(std::vector<int>{400}, statuses(untilClosed(socket, closed)));
}

// A refusal before the body is read reaches a client that goes on sending it (as curl
// does with a body of unknown length): the connection lingers, reading what comes, so
// the client's sends succeed and it reads the status instead of a reset.
TEST_F(HTTPGateTest, ARefusalReachesAClientThatKeepsSending)
{
    const std::string config = "POST /system/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    std::string chunked;
    for (int i = 0; i < 96; ++i)  // 6 MiB in 64 KiB chunks, past the 4 MiB a handler reads whole
        chunked += "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
    chunked += "0\r\n\r\n";
    struct Case
    {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"a length past what a handler reads, refused by the worker before a byte of it",
         config + "Content-Length: " + std::to_string(http_replies::kMaxBodyBytes + 1) + "\r\n\r\n" +
             std::string(http_replies::kMaxBodyBytes + 1, ' ')},
        {"chunks past what a handler reads, refused by the worker midway",
         config + "Transfer-Encoding: chunked\r\n\r\n" + chunked},
        {"a length past any body, refused by the gate", config + "Content-Length: 99999999999999999999\r\n\r\n" +
                                                             std::string(2 * HTTPGate::kMaxGateBody, ' ')},
    };
    for (const Case& c : cases)
    {
        Poco::Net::StreamSocket socket = connectFrom("", port);
        std::atomic<bool> sendFailed{false};
        std::thread sender([&] {
            try
            {
                for (std::size_t at = 0; at < c.bytes.size(); at += 0x10000)
                    send(socket, c.bytes.substr(at, 0x10000));
                socket.shutdownSend();
            }
            catch (const Poco::Exception&)
            {
                sendFailed = true;
            }
        });
        sender.join();
        bool closed = false;
        EXPECT_EQ(std::vector<int>{413}, statuses(untilClosed(socket, closed))) << c.name;
        EXPECT_FALSE(sendFailed) << c.name;
        EXPECT_TRUE(closed) << c.name;
    }
}

// Slow bodies wait in the gate as slow heads do: a fresh address is served while 400 of
// them from 8 addresses hold their connections, and a body's deadline runs from its head.
TEST_F(HTTPGateTest, SlowBodiesHoldNoWorker)
{
    raiseDescriptorLimit();
    const std::string head = "POST /system/config HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n{";
    std::vector<Poco::Net::StreamSocket> slow;
    for (int h = 0; h < 8; ++h)
        hold(slow, "127.0.0." + std::to_string(20 + h), 50, head);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(200, httpCallFrom("127.0.0.3", port, "/system/status", {}, "", "GET", 5).status) << i;
    EXPECT_EQ(400u, iface->readingHeads());
    slow.clear();

    restartWithDeadline(std::chrono::milliseconds(500));
    Poco::Net::StreamSocket late = connectFrom("", port);
    send(late, head);
    bool closed = false;
    EXPECT_EQ(std::vector<int>{408}, statuses(untilClosed(late, closed)));
}

// A client that waits for "100 Continue" before its body gets it from the gate, once.
TEST_F(HTTPGateTest, ABodyReadHereIsAskedForOnce)
{
    const std::string packet = toJson(hello());
    Poco::Net::StreamSocket socket = connectFrom("", port);
    send(socket, "POST /client/request HTTP/1.1\r\nHost: 127.0.0.1\r\nZR-Connection-ID: " + connect() +
                     "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(packet.size()) + "\r\n\r\n");
    bool closed = false;
    std::string answer;
    ASSERT_TRUE(eventually([&] {
        answer += receive(socket, std::chrono::milliseconds(50), closed);
        return answer.size() >= 25;
    }));
    EXPECT_EQ("HTTP/1.1 100 Continue\r\n\r\n", answer);
    send(socket, packet);
    EXPECT_EQ(std::vector<int>{200}, statuses(untilClosed(socket, closed)));
}

// Bodies the gate does not read take workers, a few per address: one more from that
// address gets 503, another address is served.
TEST_F(HTTPGateTest, LargeBodiesTakeAFewWorkersPerAddress)
{
    const std::string head = "POST /system/config HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Content-Type: application/json\r\nContent-Length: " +
                             std::to_string(2 * HTTPGate::kMaxGateBody) + "\r\n\r\n";
    std::vector<Poco::Net::StreamSocket> large;
    for (std::size_t i = 0; i < HTTPGate::kMaxLargePerAddress; ++i)
    {
        large.push_back(connectFrom("127.0.0.4", port));
        send(large.back(), head);
    }
    ASSERT_TRUE(eventually([&] { return iface->readingHeads() == 0; }));
    EXPECT_EQ(std::vector<int>{503}, statuses(exchange("127.0.0.4", head)));
    // No body, no worker held for it: the same address is still served.
    EXPECT_EQ(200, httpCallFrom("127.0.0.4", port, "/system/status", {}, "", "GET", 5).status);

    const std::string body(2 * HTTPGate::kMaxGateBody, ' ');
    const HttpReply other = httpCallFrom("127.0.0.5", port, "/system/config", {{"Content-Type", "application/json"}},
                                         body, "POST", 10);
    EXPECT_EQ(400, other.status) << other.body;  // read whole by its worker: no JSON in it
}

// At the cap, an address under its share takes the oldest waiting connection of the
// address holding the most; an address at its share is refused.
TEST_F(HTTPGateTest, AtTheCapAnAddressUnderItsShareIsServed)
{
    iface->setConnectionCap(30);
    restartWithDeadline(std::chrono::seconds(20));
    std::vector<Poco::Net::StreamSocket> most;
    std::vector<Poco::Net::StreamSocket> fewer;
    hold(most, "127.0.0.6", 20);
    hold(fewer, "127.0.0.7", 10);

    // 10 of a share of 15: the oldest of the 20 goes, with an answer to its begun request.
    fewer.push_back(connectFrom("127.0.0.7", port));
    bool closed = false;
    EXPECT_EQ(std::vector<int>{503}, statuses(untilClosed(most.front(), closed)));
    EXPECT_TRUE(closed);
    for (int i = 0; i < 4; ++i)
        fewer.push_back(connectFrom("127.0.0.7", port));
    ASSERT_TRUE(eventually([&] {
        bool gone = false;
        receive(most[4], std::chrono::milliseconds(10), gone);
        return gone;
    }));
    // 15 each now: one more from either is refused.
    Poco::Net::StreamSocket refused = connectFrom("127.0.0.7", port);
    EXPECT_EQ("", untilClosed(refused, closed));
    EXPECT_TRUE(closed);

    // A fresh address is served.
    EXPECT_EQ(200, httpCallFrom("127.0.0.8", port, "/system/status", {}, "", "GET", 5).status);
    EXPECT_TRUE(eventually([&] {
        bool gone = false;
        receive(most[5], std::chrono::milliseconds(10), gone);
        return gone;
    }));
    bool open = false;
    EXPECT_EQ("", receive(most[6], std::chrono::milliseconds(10), open));
    EXPECT_FALSE(open);
}

} // namespace
