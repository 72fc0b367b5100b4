#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>
#include <Poco/UUID.h>

#include "Fakes/ClientFrames.h"
#include "Model/Records.h"
#include "Util/ByteVector.h"

// The phone side of the client protocol over TCP, played by end-to-end tests against
// the real server over loopback. Used by one test thread.
class Phone
{
public:
    explicit Phone(int port) : _socket(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)))
    {
        _socket.setReceiveTimeout(Poco::Timespan(10, 0));
    }

    // A phone of another device: its connection comes from the loopback address `from`
    // (127.0.0.2, ...), which the server tells from 127.0.0.1 as it would two phones.
    Phone(int port, const std::string& from)
    {
        _socket.impl()->bind(Poco::Net::SocketAddress(from, 0), false);
        _socket.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)));
        _socket.setReceiveTimeout(Poco::Timespan(10, 0));
    }

    // The same, giving up the connect after `connectLimit` (a server that accepts nobody
    // leaves a connect waiting for minutes once its backlog is full).
    Phone(int port, const std::string& from, const Poco::Timespan& connectLimit)
    {
        _socket.impl()->bind(Poco::Net::SocketAddress(from, 0), false);
        _socket.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)), connectLimit);
        _socket.setReceiveTimeout(Poco::Timespan(10, 0));
    }

    // mode 0 plain, 1 under `key` as the server password, 2 under `key` as
    // this connection's key with the connection id after the mode byte.
    void send(const Packet& packet, int mode = 0, const std::string& key = std::string())
    {
        ByteVector frame = client_frames::frameOf(packet, mode == 0 ? std::string() : key);
        if (mode == 2) {
            char raw[16];
            _session.copyTo(raw);
            frame[4] = 2;
            frame.insert(frame.begin() + 5, raw, raw + 16);
            client_frames::setFrameLength(frame, static_cast<uint32_t>(frame.size() - 4));
        }
        _socket.sendBytes(frame.data(), static_cast<int>(frame.size()));
    }

    // Sends `frame` as it is, whole: the write waits while the server holds the
    // connection; false when the server closed it on the way.
    bool sendWhole(const ByteVector& frame)
    {
        try {
            _socket.sendBytes(frame.data(), static_cast<int>(frame.size()));
            return true;
        } catch (Poco::Exception&) {
            return false;
        }
    }

    // The next frame as it came, length prefix included.
    ByteVector receiveFrame()
    {
        ByteVector frame;
        for (;;) {
            if (client_frames::takeFrame(_buffer, frame))
                return frame;
            char data[4096];
            const int n = _socket.receiveBytes(data, sizeof(data));
            if (n <= 0)
                throw Poco::IOException("closed by the server");
            _buffer.insert(_buffer.end(), data, data + n);
        }
    }

    // Reads what the server has sent so far, without waiting, and forgets its whole
    // frames; the start of a frame not all here yet stays, so that the next receiveFrame
    // begins at a frame's length, not in the middle of one.
    void skipReceived()
    {
        char data[65536];
        while (_socket.available() > 0) {
            const int n = _socket.receiveBytes(data, sizeof(data));
            if (n <= 0)
                break;
            _buffer.insert(_buffer.end(), data, data + n);
        }
        ByteVector frame;
        while (client_frames::takeFrame(_buffer, frame)) {
        }
    }

    static Packet decode(const ByteVector& frame, const std::string& key = std::string())
    {
        return client_frames::decodeFrame(frame, key);
    }

    // Handshake with a client nonce; returns the reply frame and keeps the
    // server nonce and the session.
    ByteVector handshake()
    {
        Packet hello;
        hello.setAction(0).setVersion(10).setSource("phone").setPassword(_clientNonce);
        send(hello);
        const ByteVector frame = receiveFrame();
        const Packet reply = decode(frame);
        _serverNonce = reply.getPassword();
        _session.parse(reply.getSession());
        return frame;
    }

    Packet authentication(const std::string& answer) const
    {
        Capabilities caps;
        caps.setActions(true).setSync(true).setGrid(true).setFast(false).setLoading(true);
        Packet auth;
        auth.setAction(1).setSource("phone").setCapabilities(caps);
        if (!answer.empty())
            auth.setPassword(answer);
        return auth;
    }

    // Handshake, authentication without a password and a load of `remoteId`, each
    // answer read: the phone's instance of the remote is then made.
    void openRemote(const std::string& remoteId)
    {
        handshake();
        send(authentication(""));
        receiveFrame();
        send(Packet().setAction(3).setID(remoteId).setSource("phone"));
        receiveFrame();
    }

    // An action request for `remoteId`, with `values` as its extras.
    static Packet action(const std::string& remoteId, const std::string& name,
                         const std::vector<std::string>& values = {})
    {
        Action action;
        action.setName(name);
        if (!values.empty()) {
            std::vector<Extra> extras;
            for (const std::string& value : values) extras.push_back(Extra().setValue(value));
            action.setExtras(Extras().setValues(extras));
        }
        return Packet().setAction(7).setID(remoteId).setSource("phone").setRun(action);
    }

    std::string answer(const std::string& secret) const { return client_frames::sha256Hex(_serverNonce + secret + _clientNonce); }

    const std::string& serverNonce() const { return _serverNonce; }
    const Poco::UUID& session() const { return _session; }
    Poco::Net::StreamSocket& socket() { return _socket; }

private:
    Poco::Net::StreamSocket _socket;
    ByteVector _buffer;
    std::string _clientNonce = "client-nonce-1";
    std::string _serverNonce;
    Poco::UUID _session;
};
