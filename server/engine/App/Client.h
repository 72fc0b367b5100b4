#pragma once

#include <string>

#include <Poco/Net/StreamSocket.h>
#include <Poco/Runnable.h>
#include <Poco/Thread.h>
#include <Poco/Types.h>

// A load-test client: one plain TCP connection, held open and read (and discarded)
// on a thread of its own until stopped. It speaks no protocol. Used once: made,
// connected, stopped, destroyed; connect and stop are called on the owner's thread.
class Client : public Poco::Runnable
{
public:
    Client();
    // Stops a client whose thread still runs.
    ~Client() override;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Resolves and connects (blocking), then starts the read thread. Throws the
    // library's exception, with no thread started, when either fails.
    void connect(const std::string& host, Poco::UInt16 port);
    // Shuts the connection down, joins the read thread and closes the socket.
    void stop();
    // The read loop; the body of the client's thread.
    void run() override;
    // True while the read loop runs.
    bool isReading() const { return _thread.isRunning(); }

private:
    Poco::Net::StreamSocket _socket;
    Poco::Thread _thread;
    bool _started = false;  // owner's thread only
};
