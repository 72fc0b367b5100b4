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
    ScriptedClient(FakeInterface& iface, const std::string& peerName = "127.0.0.1:50000")
        : _iface(iface), _id(iface.connect(peerName))
    {
    }

    const Poco::UUID& id() const { return _id; }

    // The key text of both directions: "user:password", or the shared password.
    void setKeyText(const std::string& key) { _key = key; }

    // Sends one packet, plain or encrypted under the key text (mode 1).
    void send(const Packet& packet, bool encrypted = false)
    {
        PacketHolder holder;
        holder.packet = packet;
        holder.encrypted = encrypted;
        ByteVector bytes;
        encodePacket(*this, _id, holder, bytes);
        framePacket(bytes);
        _iface.deliver(_id, bytes);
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
    // (none when empty).
    PacketHolder authenticate(const std::string& secret, bool* replied = nullptr)
    {
        Packet packet;
        packet.setAction(1).setSource(_source);
        Capabilities caps;
        caps.setActions(true).setSync(true).setGrid(true).setFast(false).setLoading(true).setClientNonce(true)
            .setEncryption2(true).setBusiness(false);
        packet.setCapabilities(caps);
        if (!secret.empty())
            packet.setPassword(answerFor(secret));
        return request(packet, replied);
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
    ByteVector _buffer;
};
