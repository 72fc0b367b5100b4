#pragma once

#include <string>
#include <vector>

#include <Poco/DigestEngine.h>
#include <Poco/SHA2Engine.h>
#include <Poco/UUID.h>

#include "Fakes/FakeInterface.h"
#include "Model/Framing.h"
#include "Model/PacketCodec.h"

// The client end of one connection of a FakeInterface: encodes and frames its
// requests, hands the bytes to the interface, and deframes and decodes what
// the server sent back, with its own key text for encrypted packets (the
// server answers an encrypted connection with mode 1 under the connection's
// key). One thread at a time.
class ScriptedClient : public CryptoKeySource
{
public:
    // `device`: the peer's address (none: the peer's name).
    ScriptedClient(FakeInterface& iface, const std::string& peerName = "127.0.0.1:50000",
                   const std::string& device = std::string())
        : _iface(iface), _id(iface.connect(peerName, device))
    {
    }

    const Poco::UUID& id() const { return _id; }

    // The key text of both directions: "user:password", or the shared password.
    void setKeyText(const std::string& key) { _key = key; }
    // Encrypted packets name the connection (mode 2), as a user account's must, rather
    // than take the server password's key (mode 1).
    void nameConnection(bool named) { _named = named; }

    // Sends one packet, plain or encrypted under the key text (mode 1, or 2 when the
    // connection is named).
    void send(const Packet& packet, bool encrypted = false) { sendBytes(frameOf(packet, encrypted)); }

    // Hands bytes to the interface as the client's, in one piece (several frames: a
    // pipelining client).
    void sendBytes(const ByteVector& bytes) { _iface.deliver(_id, bytes); }

    // The frame of one packet, as send makes it.
    ByteVector frameOf(const Packet& packet, bool encrypted = false)
    {
        PacketHolder holder;
        holder.packet = packet;
        holder.encrypted = encrypted;
        ByteVector bytes;
        encodePacket(*this, _id, holder, bytes);
        if (encrypted && _named)
        {
            bytes[0] = 2;
            char id[16];
            _id.copyTo(id);
            bytes.insert(bytes.begin() + 1, id, id + 16);
        }
        framePacket(bytes);
        return bytes;
    }

    // Every packet the server has sent on this connection since the last call.
    std::vector<PacketHolder> received()
    {
        const ByteVector bytes = _iface.takeSent(_id);
        _buffer.insert(_buffer.end(), bytes.begin(), bytes.end());
        std::vector<ByteVector> frames;
        deframeBuffer(_buffer, frames);
        std::vector<PacketHolder> packets;
        for (const ByteVector& frame : frames)
        {
            PacketHolder holder;
            Poco::UUID ignored;
            decodePacket(*this, ignored, frame, holder);
            packets.push_back(holder);
        }
        return packets;
    }

    // Sends a request and returns what came back; `replied` tells whether
    // exactly one packet did (an empty holder otherwise).
    PacketHolder request(const Packet& packet, bool* replied = nullptr, bool encrypted = false)
    {
        send(packet, encrypted);
        std::vector<PacketHolder> packets = received();
        if (replied)
            *replied = packets.size() == 1;
        return packets.size() == 1 ? packets.front() : PacketHolder();
    }

    // A valid handshake (Version 10) from `source`, with a client nonce when
    // one is given; keeps the server nonce of the reply.
    PacketHolder handshake(const std::string& source = "phone", const std::string& clientNonce = "client-nonce")
    {
        Packet packet;
        packet.setAction(0).setVersion(10).setSource(source);
        if (!clientNonce.empty())
            packet.setPassword(clientNonce);
        _clientNonce = clientNonce;
        _source = source;
        PacketHolder reply = request(packet);
        _serverNonce = reply.packet.getPassword();
        return reply;
    }

    // The answer the server expects for a secret ("password" or "user:password").
    std::string answerFor(const std::string& secret) const
    {
        Poco::SHA2Engine engine(Poco::SHA2Engine::SHA_256);
        engine.update(_serverNonce + secret + _clientNonce);
        return Poco::DigestEngine::digestToHex(engine.digest());
    }

    // An authentication with all eight capabilities and the answer for `secret`
    // (none when empty), encrypted when asked.
    PacketHolder authenticate(const std::string& secret, bool* replied = nullptr, bool encrypted = false)
    {
        return request(authentication(secret), replied, encrypted);
    }

    // The packet of authenticate.
    Packet authentication(const std::string& secret) const
    {
        Packet packet;
        packet.setAction(1).setSource(_source);
        Capabilities caps;
        caps.setActions(true).setSync(true).setGrid(true).setFast(false).setLoading(true).setClientNonce(true)
            .setEncryption2(true).setBusiness(false);
        packet.setCapabilities(caps);
        if (!secret.empty())
            packet.setPassword(answerFor(secret));
        return packet;
    }

    std::string getCryptoKeyForConnection(const Poco::UUID&) override { return _key; }
    std::string getServerPassword() override { return _key; }

private:
    FakeInterface& _iface;
    const Poco::UUID _id;
    std::string _key;
    std::string _serverNonce;
    std::string _clientNonce;
    std::string _source = "phone";
    bool _named = false;
    ByteVector _buffer;
};
