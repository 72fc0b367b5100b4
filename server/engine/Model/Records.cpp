#include "Model/Records.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "Model/DecodeLimits.h"
#include "Model/WireHash.h"

namespace {

// A descent into a nested object, list or list element that the reader admitted.
class Descent
{
public:
    Descent(ObjectReader& reader, std::size_t size) : _reader(reader), _admitted(reader.enter(size)) {}
    ~Descent()
    {
        if (_admitted)
            _reader.leave();
    }
    Descent(const Descent&) = delete;
    Descent& operator=(const Descent&) = delete;

    explicit operator bool() const { return _admitted; }

private:
    ObjectReader& _reader;
    bool _admitted;
};

const int kTagEnd = 0;
const int kTagRoot = 1;
const int kTagObject = 2;
const int kTagArray = 6;

template <class T>
void writeList(ObjectWriter& writer, const std::string& key, const std::vector<T>& list)
{
    writer.writeTag(kTagArray);
    writer.writeName(key);
    static const std::string kElementName;
    for (const T& element : list)
        T::writeNamed(kElementName, element, writer);
    writer.writeTag(kTagEnd);
}

// Makes room for more elements: half as much again (at least 4). While the elements
// move, the list holds its old buffer and the new one: both are charged, and the old
// one is given back once freed, so the build limit bounds the heap's peak.
template <class T>
bool growList(ObjectReader& reader, std::vector<T>& list)
{
    const std::size_t capacity = list.capacity();
    const std::size_t grown = std::max<std::size_t>(4, capacity + capacity / 2);
    if (!reader.charge(grown * sizeof(T) + kHeapBlockOverhead))
        return false;
    list.reserve(grown);
    if (capacity > 0)
        reader.release(capacity * sizeof(T) + kHeapBlockOverhead);
    return true;
}

// The element names and tags are not examined. Elements are charged through the list's
// capacity before they are built, and their nested records as they are made: that is
// what the decode holds, whatever the input spent on it.
template <class T>
std::vector<T> readList(ObjectReader& reader)
{
    std::vector<T> list;
    while (reader.next() != 0)
    {
        reader.readName();
        if (list.size() == list.capacity() && !growList(reader, list))
            break;
        Descent element(reader, 0);
        if (!element)
            break;
        T::read(reader, list.emplace_back());
    }
    return list;
}

// Finds the field of a member name among the keys of one record with one hash probe
// and one comparison, where comparing with every key in turn takes up to 54 of them.
class FieldIndex
{
public:
    static constexpr std::size_t kMaxKeys = 64;

    FieldIndex(std::initializer_list<std::string_view> keys) : _keys(keys)
    {
        _slots.fill(-1);
        int field = 0;
        for (std::string_view key : _keys)
        {
            std::size_t slot = slotOf(key);
            while (_slots[slot] >= 0)
                slot = (slot + 1) & kMask;
            _slots[slot] = static_cast<int8_t>(field++);
        }
    }

    // The position of the name in the key list, or -1 for a name that is no key.
    int find(std::string_view name) const
    {
        for (std::size_t slot = slotOf(name);; slot = (slot + 1) & kMask)
        {
            const int field = _slots[slot];
            if (field < 0 || sameText(_keys[static_cast<std::size_t>(field)], name))
                return field;
        }
    }

private:
    // Keys are a few bytes long: a loop beats a call of memcmp.
    static bool sameText(std::string_view key, std::string_view name)
    {
        if (key.size() != name.size())
            return false;
        for (std::size_t i = 0; i < key.size(); ++i)
            if (key[i] != name[i])
                return false;
        return true;
    }

    // Twice the keys at most, so probes stay short and always reach a free slot.
    static constexpr std::size_t kSlots = 2 * kMaxKeys;
    static constexpr std::size_t kMask = kSlots - 1;

    static std::size_t slotOf(std::string_view name)
    {
        if (name.empty())
            return 0;
        const std::size_t first = static_cast<unsigned char>(name.front());
        const std::size_t middle = static_cast<unsigned char>(name[name.size() / 2]);
        const std::size_t last = static_cast<unsigned char>(name.back());
        return (name.size() * 37 + first * 11 + middle * 5 + last) & kMask;
    }

    std::vector<std::string_view> _keys;
    std::array<int8_t, kSlots> _slots;
};

template <class T>
uint32_t hashList(const std::vector<T>& list)
{
    uint32_t h = 17;
    for (const T& element : list)
        h = h * 23 + element.hash();
    return h;
}

uint32_t hashData(const ByteVector& data)
{
    uint32_t h = 17;
    for (char byte : data)
        h = h * 23 + (23 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(byte))));
    return h;
}

uint32_t hashByte(char value)
{
    return 23 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(value)));
}

} // namespace

void skipValue(ObjectReader& reader, int tag)
{
    switch (tag)
    {
    case 2:
    case 6:
    {
        Descent container(reader, 0);
        if (!container)
            return;
        for (int inner = reader.next(); inner != 0; inner = reader.next())
        {
            reader.readName();
            skipValue(reader, inner);
        }
        return;
    }
    case 3: reader.readInt(); return;
    case 4: reader.readBool(); return;
    case 5: reader.readString(); return;
    case 7: reader.readData(); return;
    case 8: reader.readByte(); return;
    case 9: reader.readDouble(); return;
    default: return;
    }
}

#define ZR_WRITE_Bool(type, writer, key, value) writer.writeBool(key, value)
#define ZR_WRITE_Byte(type, writer, key, value) writer.writeByte(key, value)
#define ZR_WRITE_Int(type, writer, key, value) writer.writeInt(key, value)
#define ZR_WRITE_String(type, writer, key, value) writer.writeString(key, value)
#define ZR_WRITE_Data(type, writer, key, value) writer.writeData(key, value)
#define ZR_WRITE_Record(type, writer, key, box) type::writeNamed(key, box.value(), writer)
#define ZR_WRITE_List(type, writer, key, value) writeList(writer, key, value)

#define ZR_WRITE_FIELD(kind, type, key) \
    if (_has##key) \
    { \
        static const std::string kKey(#key); \
        ZR_WRITE_##kind(type, writer, kKey, _##key); \
    }

// A nested record or list is stored only when the reader admitted the descent; a
// refused one leaves the field as it was (the reader has ended its data). A nested
// record is charged at its size as it is made, like a list element.
#define ZR_READ_Bool(type, field, flag) field = reader.readBool(), flag = true
#define ZR_READ_Byte(type, field, flag) field = reader.readByte(), flag = true
#define ZR_READ_Int(type, field, flag) field = reader.readInt(), flag = true
#define ZR_READ_String(type, field, flag) field = reader.readString(), flag = true
#define ZR_READ_Data(type, field, flag) field = reader.readData(), flag = true
#define ZR_READ_Record(type, field, flag) \
    if (Descent nested{reader, sizeof(type) + kHeapBlockOverhead}) \
        type::read(reader, field.renew()), flag = true
#define ZR_READ_List(type, field, flag) \
    if (Descent nested{reader, 0}) \
        field = readList<type>(reader), flag = true

#define ZR_FIELD_ENUM(kind, type, key) kField##key,
#define ZR_FIELD_KEY(kind, type, key) std::string_view(#key, sizeof(#key) - 1),
#define ZR_READ_CASE(kind, type, key) \
    case kField##key: \
    { \
        ZR_READ_##kind(type, record._##key, record._has##key); \
        break; \
    }

#define ZR_HASH_Bool(value) (23u + (value ? 1u : 0u))
#define ZR_HASH_Byte(value) hashByte(value)
#define ZR_HASH_Int(value) (23u + static_cast<uint32_t>(value))
#define ZR_HASH_String(value) wireStringHash(value)
#define ZR_HASH_Data(value) hashData(value)
#define ZR_HASH_Record(box) box.value().hash()
#define ZR_HASH_List(value) hashList(value)

#define ZR_HASH_FIELD(kind, type, key) \
    if (_has##key) \
    { \
        constexpr uint32_t kKeyHash = wireStringHash(#key); \
        h = h * 23 + ZR_HASH_##kind(_##key) + kKeyHash; \
    }

// Keys are compared byte for byte, so "id" is not "ID". A key that comes twice
// leaves the last value: a nested record or list is replaced whole.
#define ZR_DEFINE_RECORD(Name, FIELDS) \
    Name Name::read(ObjectReader& reader) \
    { \
        Name record; \
        read(reader, record); \
        return record; \
    } \
\
    void Name::read(ObjectReader& reader, Name& record) \
    { \
        enum \
        { \
            FIELDS(ZR_FIELD_ENUM) kFieldCount \
        }; \
        static_assert(kFieldCount <= FieldIndex::kMaxKeys, "too many fields for FieldIndex"); \
        static const FieldIndex kFields{FIELDS(ZR_FIELD_KEY)}; \
        for (int tag = reader.next(); tag != 0; tag = reader.next()) \
        { \
            const std::string name = reader.readName(); \
            switch (kFields.find(name)) \
            { \
                FIELDS(ZR_READ_CASE) \
            default: \
                skipValue(reader, tag); \
                break; \
            } \
        } \
    } \
\
    void Name::write(ObjectWriter& writer) const \
    { \
        FIELDS(ZR_WRITE_FIELD) \
    } \
\
    void Name::writeNamed(const std::string& name, const Name& record, ObjectWriter& writer) \
    { \
        writer.writeTag(kTagObject); \
        writer.writeName(name); \
        record.write(writer); \
        writer.writeTag(kTagEnd); \
    } \
\
    uint32_t Name::hash() const \
    { \
        uint32_t h = 17; \
        FIELDS(ZR_HASH_FIELD) \
        return h; \
    }

ZR_DEFINE_RECORD(Capabilities, ZR_CAPABILITIES_FIELDS)
ZR_DEFINE_RECORD(Extra, ZR_EXTRA_FIELDS)
ZR_DEFINE_RECORD(Extras, ZR_EXTRAS_FIELDS)
ZR_DEFINE_RECORD(Action, ZR_ACTION_FIELDS)
ZR_DEFINE_RECORD(Theme, ZR_THEME_FIELDS)
ZR_DEFINE_RECORD(Control, ZR_CONTROL_FIELDS)
ZR_DEFINE_RECORD(Layout, ZR_LAYOUT_FIELDS)
ZR_DEFINE_RECORD(IRCode, ZR_IRCODE_FIELDS)
ZR_DEFINE_RECORD(RemoteTags, ZR_REMOTETAGS_FIELDS)
ZR_DEFINE_RECORD(RemoteInfo, ZR_REMOTEINFO_FIELDS)
ZR_DEFINE_RECORD(RemoteList, ZR_REMOTELIST_FIELDS)
ZR_DEFINE_RECORD(Packet, ZR_PACKET_FIELDS)

void Packet::writeRoot(const Packet& packet, ObjectWriter& writer)
{
    writer.writeTag(kTagRoot);
    packet.write(writer);
    writer.writeTag(kTagEnd);
}

Packet Packet::readRoot(ObjectReader& reader)
{
    Packet packet;
    readRoot(reader, packet);
    return packet;
}

void Packet::readRoot(ObjectReader& reader, Packet& packet)
{
    reader.next();
    Packet::read(reader, packet);
}
