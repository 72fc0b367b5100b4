#pragma once

#include <cstdint>
#include <string>

#include "Util/ByteVector.h"

// The sink that every record writes itself to: a stream of tagged, named members.
// Tags: 0 end of object or array, 1 root object, 2 nested object, 6 array; the typed
// operations write their own tags (3 int, 4 bool, 5 string, 7 data, 8 byte, 9 double).
// An implementation is used by one thread at a time.
class ObjectWriter
{
public:
    virtual ~ObjectWriter() = default;

    // A structural item: 0, 1, 2 or 6.
    virtual void writeTag(const int& tag) = 0;
    // The name of the object or array just begun.
    virtual void writeName(const std::string& name) = 0;
    virtual void writeInt(const std::string& key, const int32_t& value) = 0;
    virtual void writeBool(const std::string& key, const bool& value) = 0;
    virtual void writeString(const std::string& key, const std::string& value) = 0;
    virtual void writeData(const std::string& key, const ByteVector& value) = 0;
    // A signed 8-bit value.
    virtual void writeByte(const std::string& key, const char& value) = 0;
    virtual void writeDouble(const std::string& key, const double& value) = 0;
};
