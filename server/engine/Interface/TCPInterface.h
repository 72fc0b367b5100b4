#pragma once

#include "Interface/TCPInterfaceBase.h"

namespace Poco { class Logger; }

// The TCP listener of the client protocol: an accepted socket becomes a new
// connection of the host, every decoded packet goes to that connection and its
// reply back to the same client, and a client that goes away is removed.
// Threads as TCPInterfaceBase; the hooks run on the reactor thread.
class TCPInterface : public TCPInterfaceBase
{
public:
    explicit TCPInterface(InterfaceHost& host);
    // Stops while the hooks are still this class's, so that the host hears of
    // every client that goes.
    ~TCPInterface() override;

    // Reads interfaces.tcp.enable and interfaces.tcp.port anew: Disabled when
    // switched off, else listens (true at once when already started).
    bool start() override;

protected:
    void clientAccepted(Poco::Net::StreamSocket& socket, const Poco::UUID& id) override;
    void clientStopped(const Poco::UUID& id) override;
    void packetReceived(const Poco::UUID& id, PacketHolder& holder) override;
    // Frames above the unauthenticated limit once the connection has authenticated.
    bool admitsLargeFrames(const Poco::UUID& id) override;
    // The host's count of the connection's requests in progress.
    bool isBacklogged(const Poco::UUID& id) override;
    // The host's account of the connection's unfinished frames.
    std::shared_ptr<FrameAccount> frameAccountFor(const Poco::UUID& id) override;

private:
    Poco::Logger& _logger;
};
