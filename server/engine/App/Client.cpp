#include "App/Client.h"

#include <Poco/Exception.h>
#include <Poco/FIFOBuffer.h>
#include <Poco/Net/SocketAddress.h>

#include "Util/FileDescriptor.h"

Client::Client() = default;

Client::~Client()
{
    try {
        stop();
    } catch (...) {
    }
}

void Client::connect(const std::string& host, Poco::UInt16 port)
{
    Poco::Net::SocketAddress address(host, port);
    _socket.connect(address);
    setCloseOnExec(_socket.impl()->sockfd());
    _thread.start(*this);
    _started = true;
}

void Client::stop()
{
    if (_started) {
        // A connection the server already closed or reset is no error here.
        try {
            _socket.shutdown();
        } catch (const Poco::Exception&) {
        }
        _thread.join();
        _started = false;
    }
    _socket.close();
}

void Client::run()
{
    Poco::FIFOBuffer buffer(1024, false);
    try {
        // Once the buffer is full a receive asks for 0 bytes and yields 0, ending the
        // loop; the connection stays open until stop.
        while (_socket.receiveBytes(buffer) > 0) {
        }
    } catch (const Poco::Exception&) {
    }
}
