#pragma once

#include <cstddef>

#include "Model/Records.h"

// A packet on its way between an interface, the Manager, a Connection and the payload
// codec. Outgoing, encrypted asks the codec to encrypt under the connection's key;
// incoming, the codec sets it when the payload arrived encrypted.
struct PacketHolder
{
    Packet packet;
    bool encrypted = false;
    // Incoming: a member read as a number (a Version, say) came as a text.
    bool numberWasText = false;
    // Incoming: the bytes of the frame (its 4-byte length included) or the body it came
    // in, set by the codec (decodePacket) or the carrier; what decides whether its
    // requests are large.
    std::size_t frameBytes = 0;
};
