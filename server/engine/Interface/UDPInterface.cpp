#include "Interface/UDPInterface.h"

#include <vector>

#include <Poco/Logger.h>

#include "Interface/InterfaceHost.h"
#include "Interface/PeerLog.h"
#include "Model/Framing.h"
#include "Model/PacketCodec.h"

UDPInterface::UDPInterface(InterfaceHost& host)
    : DatagramInterface(host, "udp", Setting::UdpEnable, Setting::UdpPort, "UDPInterface", kMaxDatagram, false)
{
}

UDPInterface::~UDPInterface()
{
    stop();
}

void UDPInterface::handleDatagram(const char* data, std::size_t length, const Poco::Net::SocketAddress& sender)
{
    try {
        processData(data, length, sender);
    } catch (std::exception& e) {
        dropped("udp read exception: " + std::string(e.what()), sender);
    }
}

void UDPInterface::processData(const char* data, std::size_t length, const Poco::Net::SocketAddress& sender)
{
    if (length == 0) {
        dropped("udp invalid data length", sender);
        return;
    }
    ByteVector buffer(data, data + length);
    std::vector<ByteVector> frames;
    if (deframeBuffer(buffer, frames) != DeframeStatus::Intact || !buffer.empty()) {
        // Frames never span datagrams: a length that runs past the end (or is
        // out of range) makes the whole datagram suspect.
        dropped("udp corrupt frame", sender);
        return;
    }
    for (const ByteVector& payload : frames) {
        try {
            handlePayload(payload, sender);
        } catch (Poco::Exception& e) {
            dropped("udp read exception: " + e.displayText(), sender);
        }
    }
}

void UDPInterface::handlePayload(const ByteVector& payload, const Poco::Net::SocketAddress& sender)
{
    PacketHolder holder;
    Poco::UUID id;
    decodePacket(host(), id, payload, holder);
    if (holder.packet.hasSession() && !id.tryParse(holder.packet.getSession())) {
        dropped("udp invalid session id", sender);
        return;
    }
    if (id.isNull()) {
        dropped("udp corrupt packet", sender);
        return;
    }
    // Connection ids travel in clear over UDP: only the connection's own peer
    // may speak for it.
    if (!host().isPeerOf(id, sender.host())) {
        dropped("udp packet from a host that is not the connection's peer", sender);
        return;
    }
    // A datagram cannot be held back as a stream is: while its device has its bytes of
    // requests waiting (charged with what its streams send), it is dropped rather than
    // queued without end.
    if (host().isBacklogged(id)) {
        droppedForFullQueue(sender);
        return;
    }
    std::unique_ptr<PacketHolder> reply = host().receiveFromConnection(id, holder);
    if (reply)
        host().sendFromInterface(id, *reply);
}

void UDPInterface::droppedForFullQueue(const Poco::Net::SocketAddress& sender)
{
    ++_droppedTotal;
    ++_droppedFull;
    // A flood of datagrams must not flood the log as well.
    PeerLog::shared().write(logger(), Poco::Message::PRIO_WARNING,
                            "udp datagram dropped: the queue of its device is full (from " + sender.toString() + ")");
}

void UDPInterface::dropped(const std::string& reason, const Poco::Net::SocketAddress& sender)
{
    ++_droppedTotal;
    PeerLog::shared().write(logger(), Poco::Message::PRIO_ERROR, reason + " (from " + sender.toString() + ")");
}
