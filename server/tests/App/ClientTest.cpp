#include "App/Client.h"

#include <string>

#include <gtest/gtest.h>
#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include "Fakes/Eventually.h"
#include "Fakes/FreePort.h"

namespace {

// A listener on a free port of 127.0.0.1 that the test accepts from by hand.
class ClientTest : public ::testing::Test
{
protected:
    ClientTest() : listener(Poco::Net::SocketAddress("127.0.0.1", 0)) {}

    Poco::UInt16 port() const { return listener.address().port(); }

    Poco::Net::ServerSocket listener;
};

TEST_F(ClientTest, RefusedConnectionThrowsAndStartsNoThread)
{
    const int closedPort = freeTcpPort();  // nothing listens there
    Client client;
    EXPECT_THROW(client.connect("127.0.0.1", closedPort), Poco::Net::ConnectionRefusedException);
    EXPECT_FALSE(client.isReading());
    client.stop();
}

TEST_F(ClientTest, HoldsTheConnectionUntilStoppedAndSendsNothing)
{
    Client client;
    client.connect("127.0.0.1", port());
    Poco::Net::StreamSocket peer = listener.acceptConnection();
    EXPECT_TRUE(client.isReading());
    EXPECT_FALSE(peer.poll(Poco::Timespan(0, 100000), Poco::Net::Socket::SELECT_READ));  // silent, still open

    client.stop();  // returns although the server sent nothing
    EXPECT_FALSE(client.isReading());
    char byte;
    EXPECT_EQ(0, peer.receiveBytes(&byte, 1));  // the server sees the close
}

TEST_F(ClientTest, EndsItsLoopWhenTheServerCloses)
{
    Client client;
    client.connect("127.0.0.1", port());
    {
        Poco::Net::StreamSocket peer = listener.acceptConnection();
        peer.close();
    }
    EXPECT_TRUE(eventually([&client] { return !client.isReading(); }));
    client.stop();
}

TEST_F(ClientTest, DiscardsDataAndStopsReadingAfter1024BytesWithTheConnectionOpen)
{
    Client client;
    client.connect("127.0.0.1", port());
    Poco::Net::StreamSocket peer = listener.acceptConnection();
    const std::string data(1500, 'z');
    peer.sendBytes(data.data(), static_cast<int>(data.size()));
    EXPECT_TRUE(eventually([&client] { return !client.isReading(); }));
    EXPECT_FALSE(peer.poll(Poco::Timespan(0, 100000), Poco::Net::Socket::SELECT_READ));  // not closed
    client.stop();
}

TEST_F(ClientTest, DestroyingARunningClientStopsItFirst)
{
    Poco::Net::StreamSocket peer;
    {
        Client client;
        client.connect("localhost", port());
        peer = listener.acceptConnection();
    }
    char byte;
    EXPECT_EQ(0, peer.receiveBytes(&byte, 1));
}

}  // namespace
