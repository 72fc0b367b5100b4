#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Model/ObjectReader.h"
#include "Model/ObjectWriter.h"
#include "Model/RecordFields.h"
#include "Util/ByteVector.h"

// The records of the client protocol: value types whose fields are all optional.
// Each field is a value plus a presence flag, with five accessors named after its key:
//   getKey      the value, present or not;
//   mutableKey  the value, modifiable; the presence flag stays as it was;
//   hasKey      the presence flag;
//   setKey      copies the value in (a list is replaced whole), sets the flag, gives *this;
//   clearKey    resets the flag and keeps the value, gives *this.
// The record operations, the same for each record:
//   read        builds a record from the members of the reader's current object, up to
//               and including that object's end tag; members may come in any order and
//               unknown ones are skipped;
//   write       writes the present fields in field order as members of the object the
//               caller has begun;
//   writeNamed  writes a record as a nested object of the given name;
//   hash        the 32-bit hash over the present fields, which clients compare.
// Records have no lock: one thread at a time uses a record; other threads get copies.

#define ZR_MEMBER_TYPE_Bool(type) type
#define ZR_MEMBER_TYPE_Byte(type) type
#define ZR_MEMBER_TYPE_Int(type) type
#define ZR_MEMBER_TYPE_String(type) type
#define ZR_MEMBER_TYPE_Data(type) type
#define ZR_MEMBER_TYPE_Record(type) type
#define ZR_MEMBER_TYPE_List(type) std::vector<type>

#define ZR_PARAM_TYPE_Bool(type) type
#define ZR_PARAM_TYPE_Byte(type) type
#define ZR_PARAM_TYPE_Int(type) type
#define ZR_PARAM_TYPE_String(type) const type&
#define ZR_PARAM_TYPE_Data(type) const type&
#define ZR_PARAM_TYPE_Record(type) const type&
#define ZR_PARAM_TYPE_List(type) const std::vector<type>&

#define ZR_RECORD_ACCESSORS(kind, type, key) \
    const ZR_MEMBER_TYPE_##kind(type)& get##key() const { return _##key; } \
    ZR_MEMBER_TYPE_##kind(type)& mutable##key() { return _##key; } \
    bool has##key() const { return _has##key; } \
    Self& set##key(ZR_PARAM_TYPE_##kind(type) value) \
    { \
        _##key = value; \
        _has##key = true; \
        return *this; \
    } \
    Self& clear##key() \
    { \
        _has##key = false; \
        return *this; \
    }

#define ZR_RECORD_VALUE(kind, type, key) ZR_MEMBER_TYPE_##kind(type) _##key{};
#define ZR_RECORD_FLAG(kind, type, key) bool _has##key = false;

// The body of one record class: the accessors and record operations, then the values
// in field order, then the presence flags in field order.
#define ZR_RECORD(Name, FIELDS) \
private: \
    using Self = Name; \
\
public: \
    FIELDS(ZR_RECORD_ACCESSORS) \
    static Name read(ObjectReader& reader); \
    void write(ObjectWriter& writer) const; \
    static void writeNamed(const std::string& name, const Name& record, ObjectWriter& writer); \
    uint32_t hash() const; \
\
private: \
    FIELDS(ZR_RECORD_VALUE) \
    FIELDS(ZR_RECORD_FLAG)

// The features that one side of a connection supports.
class Capabilities
{
    ZR_RECORD(Capabilities, ZR_CAPABILITIES_FIELDS)
};

// One argument of an action; Key is empty for an argument given by position.
class Extra
{
    ZR_RECORD(Extra, ZR_EXTRA_FIELDS)
};

// The arguments of an action, in order.
class Extras
{
    ZR_RECORD(Extras, ZR_EXTRAS_FIELDS)
};

// One action call, or the description of an action that a remote documents.
class Action
{
    ZR_RECORD(Action, ZR_ACTION_FIELDS)
};

// The light or the dark look of a layout or a control.
class Theme
{
    ZR_RECORD(Theme, ZR_THEME_FIELDS)
};

// One control of a layout, with its child controls and event actions held inline.
class Control
{
    ZR_RECORD(Control, ZR_CONTROL_FIELDS)
};

// The screen of one remote.
class Layout
{
    ZR_RECORD(Layout, ZR_LAYOUT_FIELDS)
};

// The infrared capability that a remote's metadata declares.
class IRCode
{
    ZR_RECORD(IRCode, ZR_IRCODE_FIELDS)
};

// Descriptive tags from a remote's metadata.
class RemoteTags
{
    ZR_RECORD(RemoteTags, ZR_REMOTETAGS_FIELDS)
};

// The description of one remote in the remote list.
class RemoteInfo
{
    ZR_RECORD(RemoteInfo, ZR_REMOTEINFO_FIELDS)
};

// The list of remotes offered to a client.
class RemoteList
{
    ZR_RECORD(RemoteList, ZR_REMOTELIST_FIELDS)
};

// One message between a client and the server, or between the server and an agent.
class Packet
{
    ZR_RECORD(Packet, ZR_PACKET_FIELDS)

public:
    // Writes the packet as the root object: tag 1, its members, tag 0.
    static void writeRoot(const Packet& packet, ObjectWriter& writer);
    // Reads a root object written by writeRoot: consumes the root tag without checking
    // it, then reads the packet's members up to the matching end tag.
    static Packet readRoot(ObjectReader& reader);
};

// Reads and drops the value of the current member, whose tag the caller has just
// received: nested objects and arrays whole, typed members by their typed read; any
// other tag reads nothing.
void skipValue(ObjectReader& reader, int tag);
