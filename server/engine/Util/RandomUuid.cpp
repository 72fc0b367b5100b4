#include "Util/RandomUuid.h"

#include <Poco/Exception.h>
#include <Poco/RandomStream.h>

Poco::UUID randomUuid()
{
    char bytes[16];
    Poco::RandomInputStream random;
    random.read(bytes, sizeof(bytes));
    if (random.gcount() != static_cast<std::streamsize>(sizeof(bytes)))
        throw Poco::IOException("random source gave too few bytes");
    // Version 4 in the high nibble of time_hi_and_version, RFC 4122 variant in clock_seq.
    bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);
    Poco::UUID uuid;
    uuid.copyFrom(bytes);
    return uuid;
}
