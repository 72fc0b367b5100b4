#pragma once

#include <array>
#include <cstddef>
#include <string>

#include <Poco/UUID.h>

#include "Model/PacketHolder.h"
#include "Util/ByteVector.h"

// Where the payload codec gets its key texts. The connection Manager implements it.
// Either operation may throw (a lock time-out); the exception leaves the codec.
class CryptoKeySource
{
public:
    virtual ~CryptoKeySource() = default;

    // The key text of a connection (the password, or user name, ":" and password);
    // empty for an unknown connection.
    virtual std::string getCryptoKeyForConnection(const Poco::UUID& connectionId) = 0;
    // The configured server password, security.password (empty when absent).
    virtual std::string getServerPassword() = 0;
};

// The initialisation vector of every encrypted payload, in both directions. A constant of
// the wire protocol: clients must use the same bytes.
inline constexpr std::array<unsigned char, 16> kPacketIV = {
    0xBE, 0x5C, 0xBE, 0xF7, 0x19, 0xB7, 0x55, 0x24,
    0xBB, 0x54, 0xF8, 0x39, 0xCB, 0x54, 0x32, 0x5B};

// Appends the payload of one packet to out: mode byte 0 and the packet as a root object
// of the binary object format, or, when holder.encrypted, mode byte 1 and that object
// encrypted (AES-256-CBC, PKCS#7 padding, key = SHA-256 of the connection's key text,
// IV = kPacketIV). The connection id only selects the key text; it is never written.
// Thread-safe; the key lookup may throw, and then nothing is appended.
void encodePacket(CryptoKeySource& keys, const Poco::UUID& connectionId,
                  const PacketHolder& holder, ByteVector& out);

// Decodes the payload of one frame into holder, which the caller has just made (empty
// packet, encrypted false): the packet is read into it in place. Mode 0 is plain; mode 1 is encrypted under the server
// password; any other mode is followed by a 16-byte connection id, stored into
// connectionId, whose key text decrypts the rest. holder.encrypted is set for every mode
// but 0, holder.frameBytes to the frame's size (the payload and its 4-byte length). A payload too short for its connection id, or whose decryption fails, leaves
// holder.packet as it was. A malformed object gives the members read before the fault.
// Thread-safe; only the key lookup may throw.
void decodePacket(CryptoKeySource& keys, Poco::UUID& connectionId, const char* data,
                  std::size_t size, PacketHolder& holder);
void decodePacket(CryptoKeySource& keys, Poco::UUID& connectionId, const ByteVector& payload,
                  PacketHolder& holder);
