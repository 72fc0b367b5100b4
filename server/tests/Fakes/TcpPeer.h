#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include "Fakes/Eventually.h"
#include "Fakes/FreePort.h"

// The far end of a test connection: a listener on 127.0.0.1 port 0 that accepts on
// demand. Used on the test's thread only.
class TcpPeer
{
public:
    TcpPeer() : _listener(Poco::Net::SocketAddress("127.0.0.1", 0)) {}
    // A receive buffer of about `receiveBytes` for the connections it accepts (set before
    // any arrives), so that a writer to it blocks after a little.
    explicit TcpPeer(int receiveBytes) : TcpPeer() { _listener.setReceiveBufferSize(receiveBytes); }

    int port() const { return _listener.address().port(); }

    // Waits (up to 5 s) for the next connection and keeps it as the current one.
    bool accept()
    {
        if (!_listener.poll(Poco::Timespan(5, 0), Poco::Net::Socket::SELECT_READ)) return false;
        _client = _listener.acceptConnection();
        return true;
    }

    void send(const std::string& bytes) { _client.sendBytes(bytes.data(), static_cast<int>(bytes.size())); }

    // Reads until `count` bytes came or the stream ended (5 s at most).
    std::string receive(std::size_t count)
    {
        std::string bytes;
        char buffer[4096];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (bytes.size() < count && std::chrono::steady_clock::now() < deadline) {
            if (!_client.poll(Poco::Timespan(0, 100000), Poco::Net::Socket::SELECT_READ)) continue;
            const int n = _client.receiveBytes(buffer, sizeof buffer);
            if (n <= 0) break;
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        return bytes;
    }

    // Whether the other side ended the stream (within 5 s).
    bool sawEnd()
    {
        return eventually([&] {
            if (!_client.poll(Poco::Timespan(0, 0), Poco::Net::Socket::SELECT_READ)) return false;
            char byte;
            try {
                return _client.receiveBytes(&byte, 1) <= 0;
            } catch (const Poco::Exception&) {
                return true;
            }
        });
    }

    void close() { _client.close(); }

private:
    Poco::Net::ServerSocket _listener;
    Poco::Net::StreamSocket _client;
};

// A listener that never answers: its accept queue is filled and never served, so the
// system drops further connection requests and a connect waits until given up.
class SilentHost
{
public:
    SilentHost() : _listener(Poco::Net::SocketAddress("127.0.0.1", 0), 0)
    {
        for (int i = 0; i < 4; ++i) {
            auto socket = std::make_unique<Poco::Net::StreamSocket>();
            try {
                socket->connect(Poco::Net::SocketAddress("127.0.0.1", port()), Poco::Timespan(0, 200000));
            } catch (const Poco::Exception&) {
                break;  // the queue is full: this one was dropped already
            }
            _fillers.push_back(std::move(socket));
        }
    }

    int port() const { return _listener.address().port(); }

private:
    Poco::Net::ServerSocket _listener;
    std::vector<std::unique_ptr<Poco::Net::StreamSocket>> _fillers;
};
