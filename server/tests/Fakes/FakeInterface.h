#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <Poco/UUID.h>

#include "Interface/Interface.h"
#include "Interface/InterfaceHost.h"
#include "Model/Framing.h"
#include "Model/PacketCodec.h"

// An interface without sockets. It registers clients with its host, runs the
// receive path of a stream transport (deframe, decode, hand to the host, send
// the reply back through its own send) and keeps every frame it sends in a
// per-connection outbox that a ScriptedClient reads. Any thread may use it.
// Like a real transport it encodes before taking its own lock, so it keeps the
// lock order Manager, Connection, Interface.
class FakeInterface : public Interface
{
public:
    // Runs inside send, after the frame was encoded and before it is stored,
    // with the caller's locks held (to block or to look at the host).
    using SendHook = std::function<void(const Poco::UUID&, const PacketHolder&)>;

    explicit FakeInterface(InterfaceHost& host) : Interface(host) {}

    bool start() override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        ++_starts;
        setState(InterfaceState::Started, std::string());
        return true;
    }

    void stop() override
    {
        if (isStarted())
            setState(InterfaceState::Stopped, std::string());
    }

    // Records the close; reports the end to the host unless told to forget.
    void close(const Poco::UUID& id) override
    {
        bool report;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _closed.push_back(id);
            report = _reportClose;
        }
        if (report)
            host().removeConnection(id);
    }

    void send(const Poco::UUID& id, PacketHolder& holder) override
    {
        const ByteVector frame = encodeFrame(id, holder);
        SendHook hook;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            hook = _sendHook;
        }
        if (hook)
            hook(id, holder);
        std::lock_guard<std::mutex> lock(_mutex);
        ByteVector& outbox = _outbox[id];
        outbox.insert(outbox.end(), frame.begin(), frame.end());
    }

    // Registers a new client under `name`, as an accepting transport does, from
    // `device` (none: a device of its own, named as the client).
    Poco::UUID connect(const std::string& name, const std::string& device = std::string())
    {
        return host().addConnection(this, name, device.empty() ? name : device, AuthMode::Required);
    }

    // The bytes a client sent on connection `id`: every complete frame is
    // decoded and handed to the host, and each reply is sent back.
    void deliver(const Poco::UUID& id, const ByteVector& bytes)
    {
        std::vector<ByteVector> frames;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            ByteVector& buffer = _inbox[id];
            buffer.insert(buffer.end(), bytes.begin(), bytes.end());
            deframeBuffer(buffer, frames);
        }
        for (const ByteVector& frame : frames)
        {
            PacketHolder request;
            Poco::UUID ignored;
            decodePacket(host(), ignored, frame, request);
            std::unique_ptr<PacketHolder> reply = host().receiveFromConnection(id, request);
            if (reply)
                send(id, *reply);
        }
    }

    // Takes (and clears) what was sent to connection `id`.
    ByteVector takeSent(const Poco::UUID& id)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        ByteVector bytes;
        bytes.swap(_outbox[id]);
        return bytes;
    }

    // Records that the host had connection `id` read again.
    void resumeReading(const Poco::UUID& id) override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _resumed.push_back(id);
    }

    std::vector<Poco::UUID> resumed() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _resumed;
    }

    std::vector<Poco::UUID> closed() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _closed;
    }

    int starts() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _starts;
    }

    // false: close records the id but never reports the end, as an interface
    // that has already lost the client.
    void setReportClose(bool report)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _reportClose = report;
    }

    void setSendHook(SendHook hook)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _sendHook = std::move(hook);
    }

private:
    mutable std::mutex _mutex;
    // guarded by _mutex
    std::map<Poco::UUID, ByteVector> _inbox;
    std::map<Poco::UUID, ByteVector> _outbox;
    std::vector<Poco::UUID> _closed;
    std::vector<Poco::UUID> _resumed;
    bool _reportClose = true;
    int _starts = 0;
    SendHook _sendHook;
};
