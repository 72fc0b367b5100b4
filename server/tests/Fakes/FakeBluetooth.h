#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>

#include "Interface/BluetoothCalls.h"

// Stands in for the Bluetooth library and the RFCOMM socket layer. The library
// calls build a readable picture of the service record and record every session
// call; the RFCOMM listener is a UNIX stream socket in a temporary folder, so
// connectClient() plays a phone. Failures are injected through the public
// switches (set them before start, except the accept ones). Outlives the
// interface that uses its calls().
class FakeBluetooth
{
public:
    // The service record as the interface built it.
    struct Record
    {
        std::string serviceId;
        std::map<int, std::string> uuidSequences;  // attribute -> "[...]"
        std::string protocols;
        std::vector<std::string> info;             // name, provider, description
    };

    FakeBluetooth() : _path(Poco::TemporaryFile::tempName() + ".rfcomm") {}
    ~FakeBluetooth()
    {
        ::unlink(_path.c_str());
        for (void* list : _lists)
            delete static_cast<List*>(list);
    }

    FakeBluetooth(const FakeBluetooth&) = delete;
    FakeBluetooth& operator=(const FakeBluetooth&) = delete;

    // switches
    bool sdpServerRunning = true;
    int registerResult = 0;
    int unregisterResult = 0;
    std::string failSocketCall;            // "socket", "bind" or "listen"
    std::string deviceName = "Phone";
    bool nameFillsBuffer = false;           // the library writes no terminator
    std::atomic<int> failAccepts{0};        // failures still to give; -1: every accept fails
    std::atomic<int> acceptErrno{ECONNABORTED};

    BluetoothCalls calls();

    // A phone: a descriptor connected to the listener (-1 when that fails).
    int connectClient() const
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = unixAddress();
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    std::vector<std::string> events() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _events;
    }
    Record record() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _records.empty() ? Record() : *_records.back();
    }
    std::size_t liveLists() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _lists.size();
    }
    // Records and data elements allocated and not yet freed (a record the library
    // unregistered counts as freed, as the library frees it then).
    std::size_t liveRecords() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _liveRecords.size();
    }
    std::size_t liveData() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _liveData.size();
    }
    std::vector<std::chrono::steady_clock::time_point> failedAccepts() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _failedAccepts;
    }
    // The text ba2str gives for the n-th client accepted (from 1).
    static std::string addressText(int n)
    {
        char text[32];
        std::snprintf(text, sizeof(text), "66:55:44:33:22:%02X", n);
        return text;
    }

private:
    static constexpr std::uint8_t kUuid16 = 0x19;
    static constexpr std::uint8_t kUuid128 = 0x1C;

    struct Data
    {
        std::uint8_t dtd;
        std::uint8_t value;
    };
    using List = std::vector<void*>;

    void event(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _events.push_back(text);
    }

    sockaddr_un unixAddress() const
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, _path.c_str(), sizeof(address.sun_path) - 1);
        return address;
    }

    static std::string hex(const std::uint8_t* bytes, std::size_t n)
    {
        std::string text;
        char digits[3];
        for (std::size_t i = 0; i < n; ++i) {
            std::snprintf(digits, sizeof(digits), "%02x", bytes[i]);
            text += digits;
        }
        return text;
    }

    static std::string addressOf(const BluetoothAddress* address)
    {
        char text[32];
        const std::uint8_t* b = address->bytes;
        std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", b[5], b[4], b[3], b[2], b[1], b[0]);
        return text;
    }

    // Lists, UUIDs and data elements, told apart as the library does: lists by
    // their address, the others by their first byte. Mutex held.
    std::string describe(const void* item) const
    {
        if (_lists.count(const_cast<void*>(item))) {
            std::string text = "[";
            for (void* element : *static_cast<const List*>(item))
                text += (text.size() > 1 ? ", " : "") + describe(element);
            return text + "]";
        }
        const auto* bytes = static_cast<const std::uint8_t*>(item);
        if (bytes[0] == kUuid16) {
            std::uint16_t value;
            std::memcpy(&value, bytes + 4, 2);
            char text[16];
            std::snprintf(text, sizeof(text), "0x%04x", value);
            return text;
        }
        if (bytes[0] == kUuid128)
            return hex(bytes + 4, 16);
        const auto* data = static_cast<const Data*>(item);
        return "dtd" + std::to_string(data->dtd) + ":" + std::to_string(data->value);
    }

    Record& recordOf(SdpRecord* record)
    {
        return *reinterpret_cast<Record*>(record);
    }

    std::string _path;
    mutable std::mutex _mutex;
    std::vector<std::string> _events;
    std::vector<std::unique_ptr<Record>> _records;
    std::vector<std::unique_ptr<Data>> _data;
    std::set<void*> _lists;
    std::set<void*> _liveRecords;
    std::set<void*> _liveData;
    std::vector<std::chrono::steady_clock::time_point> _failedAccepts;
    int _accepted = 0;
    int _session = 0;
};

inline BluetoothCalls FakeBluetooth::calls()
{
    BluetoothCalls calls;
    BluetoothLibraryCalls& library = calls.library;
    library.sdpConnect = [this](const BluetoothAddress* from, const BluetoothAddress* to, std::uint32_t flags) {
        event("connect " + addressOf(from) + " " + addressOf(to) + " flags " + std::to_string(flags));
        return sdpServerRunning ? reinterpret_cast<SdpSession*>(&_session) : nullptr;
    };
    library.sdpDataAlloc = [this](std::uint8_t dtd, const void* value) {
        std::lock_guard<std::mutex> lock(_mutex);
        _data.push_back(std::make_unique<Data>(Data{dtd, *static_cast<const std::uint8_t*>(value)}));
        _liveData.insert(_data.back().get());
        return reinterpret_cast<SdpData*>(_data.back().get());
    };
    library.sdpListAppend = [this](SdpList* list, void* item) {
        std::lock_guard<std::mutex> lock(_mutex);
        List* cells = reinterpret_cast<List*>(list);
        if (cells == nullptr) {
            cells = new List;
            _lists.insert(cells);
        }
        cells->push_back(item);
        return reinterpret_cast<SdpList*>(cells);
    };
    library.sdpListFree = [this](SdpList* list, BluetoothLibraryCalls::FreeFunction) {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_lists.erase(list) == 1)
            delete reinterpret_cast<List*>(list);
        else
            _events.push_back("free of an unknown list");
    };
    library.sdpRecordAlloc = [this] {
        std::lock_guard<std::mutex> lock(_mutex);
        _records.push_back(std::make_unique<Record>());
        _liveRecords.insert(_records.back().get());
        return reinterpret_cast<SdpRecord*>(_records.back().get());
    };
    library.sdpRecordRegister = [this](SdpSession*, SdpRecord*, std::uint8_t flags) {
        event("register flags " + std::to_string(flags));
        return registerResult;
    };
    library.sdpSetAccessProtos = [this](SdpRecord* record, const SdpList* list) {
        std::lock_guard<std::mutex> lock(_mutex);
        recordOf(record).protocols = describe(list);
        return 0;
    };
    library.sdpSetInfoAttr = [this](SdpRecord* record, const char* name, const char* provider, const char* text) {
        std::lock_guard<std::mutex> lock(_mutex);
        recordOf(record).info = {name, provider, text};
    };
    library.sdpSetServiceId = [this](SdpRecord* record, SdpUuid uuid) {
        std::lock_guard<std::mutex> lock(_mutex);
        recordOf(record).serviceId = describe(&uuid);
    };
    library.sdpUuid128Create = [](SdpUuid* uuid, const void* value) {
        *uuid = SdpUuid{};
        uuid->bytes[0] = kUuid128;
        std::memcpy(uuid->bytes + 4, value, 16);
        return uuid;
    };
    library.sdpUuid16Create = [](SdpUuid* uuid, std::uint16_t value) {
        *uuid = SdpUuid{};
        uuid->bytes[0] = kUuid16;
        std::memcpy(uuid->bytes + 4, &value, 2);
        return uuid;
    };
    library.sdpSetUuidseqAttr = [this](SdpRecord* record, std::uint16_t attribute, SdpList* list) {
        std::lock_guard<std::mutex> lock(_mutex);
        recordOf(record).uuidSequences[attribute] = describe(list);
        return 0;
    };
    library.sdpRecordUnregister = [this](SdpSession*, SdpRecord* record) {
        event("unregister");
        std::lock_guard<std::mutex> lock(_mutex);
        if (unregisterResult == 0)
            _liveRecords.erase(record);
        return unregisterResult;
    };
    library.sdpRecordFree = [this](SdpRecord* record) {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_liveRecords.erase(record) != 1)
            _events.push_back("free of an unknown record");
    };
    library.sdpDataFree = [this](SdpData* data) {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_liveData.erase(data) != 1)
            _events.push_back("free of an unknown data element");
    };
    library.sdpClose = [this](SdpSession*) {
        event("close");
        return 0;
    };
    library.hciReadRemoteName = [this](int, const BluetoothAddress*, int length, char* name, int) {
        if (nameFillsBuffer)
            std::memset(name, 'N', static_cast<std::size_t>(length));
        else
            std::strncpy(name, deviceName.c_str(), static_cast<std::size_t>(length));
        return 0;
    };
    library.ba2str = [](const BluetoothAddress* address, char* text) {
        std::strcpy(text, addressOf(address).c_str());
        return 17;
    };

    calls.sockets = systemSocketCalls();
    BluetoothSocketCalls& sockets = calls.sockets;
    sockets.socket = [this](int domain, int type, int protocol) {
        event("socket " + std::to_string(domain) + " " + std::to_string(type) + " " + std::to_string(protocol));
        if (failSocketCall == "socket") {
            errno = EAFNOSUPPORT;
            return -1;
        }
        return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    };
    sockets.bind = [this](int fd, const RfcommAddress* address, socklen_t length) {
        event("bind family " + std::to_string(address->family) + " " + addressOf(&address->device) + " channel "
              + std::to_string(address->channel) + " length " + std::to_string(length));
        if (failSocketCall == "bind") {
            errno = EADDRINUSE;
            return -1;
        }
        sockaddr_un local = unixAddress();
        ::unlink(_path.c_str());
        return ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    };
    sockets.listen = [this](int fd, int backlog) {
        event("listen " + std::to_string(backlog));
        if (failSocketCall == "listen") {
            errno = EOPNOTSUPP;
            return -1;
        }
        return ::listen(fd, backlog);
    };
    const auto realSetsockopt = sockets.setsockopt;
    sockets.setsockopt = [this, realSetsockopt](int fd, int level, int name, const void* value, socklen_t length) {
        if (name == SO_RCVLOWAT)
            event("low-water " + std::to_string(*static_cast<const int*>(value)));
        return realSetsockopt(fd, level, name, value, length);
    };
    sockets.accept = [this](int fd, RfcommAddress* address, socklen_t* length) {
        const int failures = failAccepts.load();
        if (failures != 0) {
            if (failures > 0)
                --failAccepts;
            std::lock_guard<std::mutex> lock(_mutex);
            _failedAccepts.push_back(std::chrono::steady_clock::now());
            errno = acceptErrno.load();
            return -1;
        }
        const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
            std::lock_guard<std::mutex> lock(_mutex);
            *address = RfcommAddress{};
            address->family = 31;
            const std::uint8_t device[6] = {static_cast<std::uint8_t>(++_accepted), 0x22, 0x33, 0x44, 0x55, 0x66};
            std::memcpy(address->device.bytes, device, 6);
            address->channel = 11;
            *length = sizeof(RfcommAddress);
        }
        return client;
    };
    return calls;
}
