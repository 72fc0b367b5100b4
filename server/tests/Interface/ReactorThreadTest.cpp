#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Observer.h>

#include "Fakes/Eventually.h"
#include "Interface/ReactorThread.h"

namespace {

// Stops the loop from the loop's own thread when its socket turns readable.
struct StopOnReadable
{
    explicit StopOnReadable(ReactorThread& loop) : loop(loop) {}

    void onReadable(Poco::Net::ReadableNotification* notification)
    {
        notification->release();
        loop.stop();
        stoppedOnLoop = loop.isCurrentThread();
    }

    ReactorThread& loop;
    std::atomic<bool> stoppedOnLoop{false};
};

using ReadableObserver = Poco::Observer<StopOnReadable, Poco::Net::ReadableNotification>;

} // namespace

// A loop that a handler stopped has returned, or is about to, before anyone joins it:
// the first join still joins the thread, from whichever thread it comes, and later
// joins find nothing left (a thread ending unjoined keeps its resources, and joining
// one twice is undefined).
TEST(ReactorThread, ALoopStoppedOnItsOwnThreadIsJoinedOnceByLaterJoins)
{
    ReactorThread loop(Poco::Timespan(0, 50000));
    Poco::Net::DatagramSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0), false);
    StopOnReadable handler(loop);
    loop.reactor().addEventHandler(socket, ReadableObserver(handler, &StopOnReadable::onReadable));
    loop.start();

    Poco::Net::DatagramSocket sender(Poco::Net::SocketAddress("127.0.0.1", 0), false);
    sender.sendTo("x", 1, socket.address());
    ASSERT_TRUE(eventually([&] { return handler.stoppedOnLoop.load(); }));

    std::thread other([&] { loop.join(); });
    loop.join();
    other.join();
    loop.join();
    loop.reactor().removeEventHandler(socket, ReadableObserver(handler, &StopOnReadable::onReadable));
}
