#pragma once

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
};
