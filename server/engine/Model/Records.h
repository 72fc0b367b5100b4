#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Model/ObjectReader.h"
#include "Model/ObjectWriter.h"
#include "Model/RecordBox.h"
#include "Model/RecordFields.h"
#include "Util/ByteVector.h"

// The records of the client protocol: value types whose fields are all optional.
// Each field is a value plus a presence flag, with five accessors named after its key:
//   getKey      the value, present or not;
//   mutableKey  the value, modifiable; the presence flag stays as it was;
//   hasKey      the presence flag;
//   setKey      copies the value in (or moves a temporary in; a list is replaced whole),
//               sets the flag, gives *this;
//   clearKey    resets the flag and keeps the value, gives *this.
// The record operations, the same for each record:
//   read        builds a record from the members of the reader's current object, up to
//               and including that object's end tag; members may come in any order and
//               unknown ones are skipped; the two-argument form fills a record that the
//               caller has just made, in place;
//   write       writes the present fields in field order as members of the object the
//               caller has begun;
//   writeNamed  writes a record as a nested object of the given name;
//   hash        the 32-bit hash over the present fields, which clients compare.
// Records have no lock: one thread at a time uses a record; other threads get copies.
// A nested record is allocated when its field is first filled (RecordBox), so a record
// costs little for the nested records it leaves empty; values and copies behave as if
// they were held inline.

// How a record stores each kind of field.
#define ZR_MEMBER_TYPE_Bool(type) type
#define ZR_MEMBER_TYPE_Byte(type) type
#define ZR_MEMBER_TYPE_Int(type) type
#define ZR_MEMBER_TYPE_String(type) type
#define ZR_MEMBER_TYPE_Data(type) type
#define ZR_MEMBER_TYPE_Record(type) RecordBox<type>
#define ZR_MEMBER_TYPE_List(type) std::vector<type>

#define ZR_RECORD_PRESENCE(key) \
    bool has##key() const { return _has##key; } \
    Self& clear##key() \
    { \
        _has##key = false; \
        return *this; \
    }

// Scalars are set by value.
#define ZR_SCALAR_ACCESSORS(type, key) \
    const type& get##key() const { return _##key; } \
    type& mutable##key() { return _##key; } \
    Self& set##key(type value) \
    { \
        _##key = value; \
        _has##key = true; \
        return *this; \
    } \
    ZR_RECORD_PRESENCE(key)

// Texts, byte vectors and lists are copied in, or moved in from a temporary.
#define ZR_OWNING_ACCESSORS(type, key) \
    const type& get##key() const { return _##key; } \
    type& mutable##key() { return _##key; } \
    Self& set##key(const type& value) \
    { \
        _##key = value; \
        _has##key = true; \
        return *this; \
    } \
    Self& set##key(type&& value) \
    { \
        _##key = std::move(value); \
        _has##key = true; \
        return *this; \
    } \
    ZR_RECORD_PRESENCE(key)

// A nested record: get on a box never filled gives a new record; mutable fills it.
#define ZR_BOXED_ACCESSORS(type, key) \
    const type& get##key() const { return _##key.value(); } \
    type& mutable##key() { return _##key.mutableValue(); } \
    Self& set##key(const type& value) \
    { \
        _##key.set(value); \
        _has##key = true; \
        return *this; \
    } \
    Self& set##key(type&& value) \
    { \
        _##key.set(std::move(value)); \
        _has##key = true; \
        return *this; \
    } \
    ZR_RECORD_PRESENCE(key)

#define ZR_ACCESSORS_Bool(type, key) ZR_SCALAR_ACCESSORS(type, key)
#define ZR_ACCESSORS_Byte(type, key) ZR_SCALAR_ACCESSORS(type, key)
#define ZR_ACCESSORS_Int(type, key) ZR_SCALAR_ACCESSORS(type, key)
#define ZR_ACCESSORS_String(type, key) ZR_OWNING_ACCESSORS(type, key)
#define ZR_ACCESSORS_Data(type, key) ZR_OWNING_ACCESSORS(type, key)
#define ZR_ACCESSORS_Record(type, key) ZR_BOXED_ACCESSORS(type, key)
#define ZR_ACCESSORS_List(type, key) ZR_OWNING_ACCESSORS(std::vector<type>, key)

#define ZR_RECORD_ACCESSORS(kind, type, key) ZR_ACCESSORS_##kind(type, key)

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
    static void read(ObjectReader& reader, Name& record); \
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

// One control of a layout, with its child controls and event actions.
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
    // it, then reads the packet's members up to the matching end tag. The two-argument
    // form fills a packet that the caller has just made, in place.
    static Packet readRoot(ObjectReader& reader);
    static void readRoot(ObjectReader& reader, Packet& packet);
};

// Reads and drops the value of the current member, whose tag the caller has just
// received: nested objects and arrays whole, typed members by their typed read; any
// other tag reads nothing.
void skipValue(ObjectReader& reader, int tag);
