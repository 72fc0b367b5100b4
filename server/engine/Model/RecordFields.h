#pragma once

// The field tables of the protocol records, one list per record: F(kind, type, key).
// The order of each list is the wire order: fields are written and hashed in it.
// kind is Bool, Byte, Int, String, Data, Record or List; type is the value type, the
// nested record type, or the element type of a list; key is the protocol key, which
// also names the five accessors (getKey, mutableKey, hasKey, setKey, clearKey).

#define ZR_CAPABILITIES_FIELDS(F) \
    F(Bool, bool, Actions) \
    F(Bool, bool, Sync) \
    F(Bool, bool, Grid) \
    F(Bool, bool, Fast) \
    F(Bool, bool, Loading) \
    F(Bool, bool, ClientNonce) \
    F(Bool, bool, Encryption2) \
    F(Bool, bool, Business)

#define ZR_EXTRA_FIELDS(F) \
    F(String, std::string, Key) \
    F(String, std::string, Value)

#define ZR_EXTRAS_FIELDS(F) \
    F(List, Extra, Values)

#define ZR_ACTION_FIELDS(F) \
    F(String, std::string, Name) \
    F(String, std::string, Target) \
    F(Record, Extras, Extras) \
    F(String, std::string, Destination) \
    F(String, std::string, Help) \
    F(String, std::string, Returns) \
    F(Byte, char, Icon)

#define ZR_THEME_FIELDS(F) \
    F(String, std::string, Normal) \
    F(String, std::string, Active) \
    F(String, std::string, Focus) \
    F(String, std::string, Color)

#define ZR_CONTROL_FIELDS(F) \
    F(String, std::string, ID) \
    F(Byte, char, Type) \
    F(Byte, char, Visibility) \
    F(String, std::string, Text) \
    F(Byte, char, TextAlign) \
    F(Data, ByteVector, Image) \
    F(Byte, char, Icon) \
    F(Byte, char, Weight) \
    F(Int, int32_t, Progress) \
    F(Int, int32_t, ProgressMax) \
    F(String, std::string, Title) \
    F(Byte, char, Sign) \
    F(Int, int32_t, Item) \
    F(Record, Theme, Light) \
    F(Record, Theme, Dark) \
    F(List, Control, Children) \
    F(Bool, bool, MultiLine) \
    F(Bool, bool, Checked) \
    F(Record, Action, OnAction) \
    F(Record, Action, OnChange) \
    F(Record, Action, OnDone) \
    F(Record, Action, OnUp) \
    F(Record, Action, OnDown) \
    F(String, std::string, Color) \
    F(String, std::string, LightColor) \
    F(String, std::string, DarkColor) \
    F(String, std::string, Hint) \
    F(Int, int32_t, Index) \
    F(Byte, char, Scroll) \
    F(Int, int32_t, X) \
    F(Int, int32_t, Y) \
    F(Int, int32_t, W) \
    F(Int, int32_t, H) \
    F(Int, int32_t, R) \
    F(Record, Action, OnTap) \
    F(Record, Action, OnDoubleTap) \
    F(Record, Action, OnHold) \
    F(Record, Action, OnFlick) \
    F(Record, Action, OnTouchStart) \
    F(Record, Action, OnTouchDelta) \
    F(Record, Action, OnTouchAbs) \
    F(Record, Action, OnTouchEnd) \
    F(Record, Action, OnTouchSize) \
    F(Record, Action, OnMultiTap) \
    F(String, std::string, Group) \
    F(Int, int32_t, Order) \
    F(Byte, char, Scale) \
    F(Record, Action, OnClick) \
    F(Record, Action, OnItem) \
    F(Record, Action, OnLong) \
    F(Record, Action, OnProgress) \
    F(Record, Action, OnStart) \
    F(Record, Action, OnStop) \
    F(Record, Action, OnCancel)

#define ZR_LAYOUT_FIELDS(F) \
    F(Int, int32_t, Hash) \
    F(Byte, char, Orientation) \
    F(Record, Theme, Light) \
    F(Record, Theme, Dark) \
    F(List, Control, Controls) \
    F(Bool, bool, NoScroll) \
    F(String, std::string, Error) \
    F(List, Action, Actions) \
    F(Record, Action, OnLaunch) \
    F(Record, Action, OnVolumeUp) \
    F(Record, Action, OnVolumeDown) \
    F(Record, Action, OnResume) \
    F(Record, Action, OnPause) \
    F(String, std::string, Color) \
    F(String, std::string, LightColor) \
    F(String, std::string, DarkColor) \
    F(Record, Control, Default) \
    F(String, std::string, ID) \
    F(Record, Action, OnOrientation) \
    F(Record, Action, OnGravity)

#define ZR_IRCODE_FIELDS(F) \
    F(Bool, bool, Learn) \
    F(Bool, bool, Send) \
    F(String, std::string, Format)

#define ZR_REMOTETAGS_FIELDS(F) \
    F(String, std::string, Category) \
    F(String, std::string, Brand) \
    F(String, std::string, Model) \
    F(String, std::string, Version)

#define ZR_REMOTEINFO_FIELDS(F) \
    F(String, std::string, ID) \
    F(String, std::string, Name) \
    F(String, std::string, Description) \
    F(String, std::string, Author) \
    F(Data, ByteVector, Icon) \
    F(String, std::string, Guid) \
    F(Bool, bool, Hidden) \
    F(String, std::string, FriendlyName) \
    F(String, std::string, Source) \
    F(Bool, bool, Detected) \
    F(List, Action, Actions) \
    F(Record, IRCode, IR) \
    F(Record, RemoteTags, Tags)

#define ZR_REMOTELIST_FIELDS(F) \
    F(Int, int32_t, Hash) \
    F(List, RemoteInfo, Remotes)

#define ZR_PACKET_FIELDS(F) \
    F(String, std::string, ID) \
    F(Byte, char, Action) \
    F(Byte, char, Security) \
    F(String, std::string, Password) \
    F(Record, Layout, Layout) \
    F(Record, RemoteList, Remotes) \
    F(Bool, bool, KeepAlive) \
    F(Int, int32_t, Version) \
    F(String, std::string, Session) \
    F(Record, Capabilities, Capabilities) \
    F(List, Layout, Layouts) \
    F(Int, int32_t, Hash) \
    F(Int, int32_t, PID) \
    F(Int, int32_t, Hops) \
    F(String, std::string, Source) \
    F(String, std::string, Destination) \
    F(Byte, char, Request) \
    F(Byte, char, Response) \
    F(Record, Action, Run) \
    F(String, std::string, Platform)
