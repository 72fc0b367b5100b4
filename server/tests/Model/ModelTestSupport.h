#pragma once

#include <sstream>
#include <string>

#include "Model/BinaryObjectReader.h"
#include "Model/BinaryObjectWriter.h"
#include "Model/JSONObjectReader.h"
#include "Model/JSONObjectWriter.h"
#include "Model/Records.h"
#include "Util/VectorOutputStream.h"

// Helpers shared by the object-model tests and the model benchmark: a record as a root
// object in either form, and records with every field present.
namespace model_test {

inline ByteVector bytesOf(std::initializer_list<int> values)
{
    ByteVector result;
    for (int v : values)
        result.push_back(static_cast<char>(v));
    return result;
}

inline void append(ByteVector& to, const std::string& text, bool terminate = true)
{
    to.insert(to.end(), text.begin(), text.end());
    if (terminate)
        to.push_back(0);
}

template <class T>
void writeAsRoot(const T& record, ObjectWriter& writer)
{
    writer.writeTag(1);
    record.write(writer);
    writer.writeTag(0);
}

template <class T>
T readAsRoot(ObjectReader& reader)
{
    reader.next();
    return T::read(reader);
}

// A packet as the binary root object the codec encrypts.
inline ByteVector rootBytes(const Packet& packet)
{
    ByteVector bytes;
    VectorOutputStream stream(bytes);
    BinaryObjectWriter writer(stream);
    Packet::writeRoot(packet, writer);
    return bytes;
}

// Encoding shared by both forms: Form::Writer holds an object writer and gives its text.
template <class Form>
struct RootEncoder
{
    template <class T>
    static std::string encode(const T& record)
    {
        typename Form::Writer w;
        writeAsRoot(record, w.writer);
        return w.text();
    }
};

// The binary form, as a string of bytes.
struct BinaryForm : RootEncoder<BinaryForm>
{
    static constexpr const char* kName = "Binary";

    struct Writer
    {
        std::ostringstream out;
        BinaryObjectWriter writer{out};
        std::string text() const { return out.str(); }
    };

    template <class T>
    static T decode(const std::string& text)
    {
        BinaryObjectReader reader(text.data(), text.size());
        return readAsRoot<T>(reader);
    }
};

// The JSON form, as its styled text.
struct JsonForm : RootEncoder<JsonForm>
{
    static constexpr const char* kName = "JSON";

    struct Writer
    {
        JSONObjectWriter writer;
        std::string text() const { return writer.toString(); }
    };

    template <class T>
    static T decode(const std::string& text)
    {
        std::istringstream in(text);
        JSONObjectReader reader(in);
        return readAsRoot<T>(reader);
    }
};

// Sets every field of a record: scalars to values unlike their new state, nested
// records to present empty records, lists to one empty element.
#define ZR_TEST_FILL_Bool(type, key) record.set##key(true);
#define ZR_TEST_FILL_Byte(type, key) record.set##key(static_cast<char>(-3));
#define ZR_TEST_FILL_Int(type, key) record.set##key(-123456);
#define ZR_TEST_FILL_String(type, key) record.set##key(std::string(#key) + " \xC3\xA9");
#define ZR_TEST_FILL_Data(type, key) record.set##key(bytesOf({1, 0, 0xFF, 0x80}));
#define ZR_TEST_FILL_Record(type, key) record.set##key(type());
#define ZR_TEST_FILL_List(type, key) record.set##key(std::vector<type>(1));
#define ZR_TEST_FILL_FIELD(kind, type, key) ZR_TEST_FILL_##kind(type, key)

#define ZR_TEST_FILL_ALL(Name, FIELDS) \
    inline Name filledAll(Name*) \
    { \
        Name record; \
        FIELDS(ZR_TEST_FILL_FIELD) \
        return record; \
    }

ZR_TEST_FILL_ALL(Capabilities, ZR_CAPABILITIES_FIELDS)
ZR_TEST_FILL_ALL(Extra, ZR_EXTRA_FIELDS)
ZR_TEST_FILL_ALL(Extras, ZR_EXTRAS_FIELDS)
ZR_TEST_FILL_ALL(Action, ZR_ACTION_FIELDS)
ZR_TEST_FILL_ALL(Theme, ZR_THEME_FIELDS)
ZR_TEST_FILL_ALL(Control, ZR_CONTROL_FIELDS)
ZR_TEST_FILL_ALL(Layout, ZR_LAYOUT_FIELDS)
ZR_TEST_FILL_ALL(IRCode, ZR_IRCODE_FIELDS)
ZR_TEST_FILL_ALL(RemoteTags, ZR_REMOTETAGS_FIELDS)
ZR_TEST_FILL_ALL(RemoteInfo, ZR_REMOTEINFO_FIELDS)
ZR_TEST_FILL_ALL(RemoteList, ZR_REMOTELIST_FIELDS)
ZR_TEST_FILL_ALL(Packet, ZR_PACKET_FIELDS)

template <class T>
T filled()
{
    return filledAll(static_cast<T*>(nullptr));
}

// A packet in which every field of every record type is present at least once.
inline Packet everyFieldPacket()
{
    Action action = filled<Action>();
    Extras extras = filled<Extras>();
    extras.setValues({filled<Extra>(), Extra()});
    action.setExtras(extras);

    Control child = filled<Control>();
    child.setOnTap(action);
    Control control = filled<Control>();
    control.setChildren({child, Control()});
    control.setLight(filled<Theme>());

    Layout layout = filled<Layout>();
    layout.setControls({control});
    layout.setDefault(child);
    layout.setActions({action});

    RemoteInfo info = filled<RemoteInfo>();
    info.setIR(filled<IRCode>());
    info.setTags(filled<RemoteTags>());
    info.setActions({action});
    RemoteList remotes = filled<RemoteList>();
    remotes.setRemotes({info, RemoteInfo()});

    Packet packet = filled<Packet>();
    packet.setLayout(layout);
    packet.setRemotes(remotes);
    packet.setCapabilities(filled<Capabilities>());
    packet.setLayouts({layout, Layout()});
    packet.setRun(action);
    return packet;
}

// A root object whose Layout's Controls list holds `count` empty elements of three
// bytes each (each builds a whole Control of some 640 bytes).
inline ByteVector manyEmptyControls(std::size_t count)
{
    ByteVector bytes{1, 2};
    append(bytes, "Layout");
    bytes.push_back(6);
    append(bytes, "Controls");
    for (std::size_t i = 0; i < count; ++i)
        bytes.insert(bytes.end(), {2, 0, 0});
    bytes.insert(bytes.end(), {0, 0, 0});
    return bytes;
}

} // namespace model_test
