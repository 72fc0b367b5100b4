#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <Poco/UUID.h>

#include "Interface/FrameAccount.h"
#include "Model/PacketCodec.h"
#include "Model/PacketHolder.h"
#include "Util/RandomUuid.h"

class Interface;
namespace Poco { namespace Net { class IPAddress; } }

// What an unauthenticated connection may do; fixed when the connection is
// created. Every interface registers its clients with Required.
enum class AuthMode : std::int32_t
{
    Required = 0,
};

// The side of the connection manager that network interfaces call. The
// Manager implements it; interfaces never see the Manager itself, which keeps
// the Interface library below the Server library. Every operation may be
// called from any interface thread, but never while the caller holds its own
// interface mutex (the Manager's lock comes first).
class InterfaceHost : public CryptoKeySource
{
public:
    // Registers a new client carried by `carrier` under `id`, coming from `device` (the
    // peer's IP address, or its Bluetooth address): the connections of one device share
    // its bytes of requests waiting and its turn on the event loop. The carrier makes the id
    // (randomUuid: it also names the connection in mode-2 payloads and the web client's
    // header, so it must not be guessable) and records it before it calls this, since
    // a stop for the client may come as soon as the host knows it. Throws
    // Poco::ExistsException when `id` is taken already.
    virtual void registerConnection(Interface* carrier, const Poco::UUID& id, const std::string& name,
                                    const std::string& device, AuthMode mode) = 0;

    // registerConnection under a new random id, which it returns: for a carrier that
    // records nothing of the client before the host knows it.
    Poco::UUID addConnection(Interface* carrier, const std::string& name, const std::string& device, AuthMode mode)
    {
        const Poco::UUID id = randomUuid();
        registerConnection(carrier, id, name, device, mode);
        return id;
    }

    // Reports once that the client of `id` is gone; the end of its remote instances is
    // queued, nothing here waits for a script.
    virtual void removeConnection(const Poco::UUID& id) = 0;

    // Asks the carrying interface to close the client; removes nothing itself.
    virtual void stopConnection(const Poco::UUID& id) = 0;

    // Hands one decoded packet to its connection; returns the reply to send
    // back to the same connection, or null for none.
    virtual std::unique_ptr<PacketHolder> receiveFromConnection(const Poco::UUID& id,
                                                                const PacketHolder& request) = 0;

    // Sends a packet through the interface that carries `id`; unknown ids are dropped.
    virtual void sendFromInterface(const Poco::UUID& id, PacketHolder& holder) = 0;

    virtual bool hasConnection(const Poco::UUID& id) = 0;

    // Whether the connection `id` has authenticated (and not begun a new
    // handshake since); false for unknown ids.
    virtual bool isAuthenticated(const Poco::UUID&) { return false; }

    // Whether the device of connection `id` has its bytes of requests waiting: its
    // carrier then reads no more of it until Interface::resumeReading(id) (carriers that
    // read on a thread of their own wait in waitForRoom instead; a datagram is dropped).
    // False for unknown ids.
    virtual bool isBacklogged(const Poco::UUID&) { return false; }

    // Waits up to `limit` for the device of connection `id` to have room again; true
    // once it has (at once for unknown ids).
    virtual bool waitForRoom(const Poco::UUID&, std::chrono::milliseconds) { return true; }

    // The account that the unfinished frames of connection `id` are charged to, for a
    // carrier that buffers them; asked once, right after registerConnection (which may
    // close another connection that gives way to this one, or this one). Null: none.
    virtual std::shared_ptr<FrameAccount> frameAccount(const Poco::UUID&) { return nullptr; }

    // Whether the interface that carries `id` has it connected from `address`.
    virtual bool isPeerOf(const Poco::UUID&, const Poco::Net::IPAddress&) { return false; }

    // The ports the TCP and UDP interfaces listen on now (0 for one that does not), for
    // discovery to tell phones; false when the host has no such interfaces to ask, and
    // the settings say.
    virtual bool listeningPorts(int& /*tcp*/, int& /*udp*/) { return false; }

    // The public address as last queried; empty while unknown.
    virtual std::string wanAddress() = 0;

    // Queries the LAN and public addresses again.
    virtual void refreshNetwork() = 0;
};
