#pragma once

#include <cstdint>
#include <functional>

#include <sys/socket.h>

namespace Poco { class SharedLibrary; }

// Our own declarations of what the Bluetooth interface uses of the system's
// Bluetooth library (loaded at run time, never linked) and of the socket layer.
// Only the sizes and layouts the calls exchange by value are fixed here; every
// other library type is an opaque handle.

struct SdpSession;
struct SdpRecord;
struct SdpList;
struct SdpData;

// A Bluetooth device address: six bytes, least significant first.
struct BluetoothAddress
{
    std::uint8_t bytes[6];
};
static_assert(sizeof(BluetoothAddress) == 6, "device addresses are six bytes");

// Room for one UUID value of the library (a kind byte, padding, 16 value bytes);
// the library fills it, and the service id setter takes it by value.
struct alignas(4) SdpUuid
{
    std::uint8_t bytes[20];
};
static_assert(sizeof(SdpUuid) == 20, "the library's UUID value is 20 bytes");

// The RFCOMM socket address: family, device address, channel (10 bytes with padding).
struct RfcommAddress
{
    sa_family_t family;
    BluetoothAddress device;
    std::uint8_t channel;
};
static_assert(sizeof(RfcommAddress) == 10, "RFCOMM socket addresses are 10 bytes");

// The functions of the Bluetooth library, in the order they are looked up: the
// sixteen the service and its clients use, then the two that free what registering
// allocated.
struct BluetoothLibraryCalls
{
    using FreeFunction = void (*)(void*);

    std::function<SdpSession*(const BluetoothAddress*, const BluetoothAddress*, std::uint32_t)> sdpConnect;
    std::function<SdpData*(std::uint8_t, const void*)> sdpDataAlloc;
    std::function<SdpList*(SdpList*, void*)> sdpListAppend;
    std::function<void(SdpList*, FreeFunction)> sdpListFree;
    std::function<SdpRecord*()> sdpRecordAlloc;
    std::function<int(SdpSession*, SdpRecord*, std::uint8_t)> sdpRecordRegister;
    std::function<int(SdpRecord*, const SdpList*)> sdpSetAccessProtos;
    std::function<void(SdpRecord*, const char*, const char*, const char*)> sdpSetInfoAttr;
    std::function<void(SdpRecord*, SdpUuid)> sdpSetServiceId;
    std::function<SdpUuid*(SdpUuid*, const void*)> sdpUuid128Create;
    std::function<SdpUuid*(SdpUuid*, std::uint16_t)> sdpUuid16Create;
    std::function<int(SdpRecord*, std::uint16_t, SdpList*)> sdpSetUuidseqAttr;
    std::function<int(SdpSession*, SdpRecord*)> sdpRecordUnregister;
    std::function<int(SdpSession*)> sdpClose;
    std::function<int(int, const BluetoothAddress*, int, char*, int)> hciReadRemoteName;
    std::function<int(const BluetoothAddress*, char*)> ba2str;
    std::function<void(SdpData*)> sdpDataFree;
    std::function<void(SdpRecord*)> sdpRecordFree;
};

// The socket calls of the RFCOMM listener and its client. Each returns what the
// system call returns and leaves errno as it does.
struct BluetoothSocketCalls
{
    std::function<int(int domain, int type, int protocol)> socket;
    std::function<int(int fd, const RfcommAddress* address, socklen_t length)> bind;
    std::function<int(int fd, int backlog)> listen;
    std::function<int(int fd, int level, int name, const void* value, socklen_t length)> setsockopt;
    std::function<int(int fd, RfcommAddress* address, socklen_t* length)> accept;
    std::function<long(int fd, void* data, std::size_t length)> receive;
    // Never raises SIGPIPE.
    std::function<long(int fd, const void* data, std::size_t length)> send;
    std::function<int(int fd, int how)> shutdown;
    std::function<int(int fd)> close;
};

struct BluetoothCalls
{
    BluetoothLibraryCalls library;
    BluetoothSocketCalls sockets;
};

// The system's socket calls.
BluetoothSocketCalls systemSocketCalls();

// Looks the functions up in a loaded library, in table order. Throws
// Poco::NotFoundException for the first one missing.
BluetoothLibraryCalls lookUpLibraryCalls(Poco::SharedLibrary& library);
