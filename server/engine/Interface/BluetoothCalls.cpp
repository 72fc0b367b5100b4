#include "Interface/BluetoothCalls.h"

#include <string>

#include <unistd.h>

#include <Poco/SharedLibrary.h>

namespace {

template <typename Signature>
void lookUp(Poco::SharedLibrary& library, const char* name, std::function<Signature>& target)
{
    target = reinterpret_cast<Signature*>(library.getSymbol(name));
}

} // namespace

BluetoothSocketCalls systemSocketCalls()
{
    BluetoothSocketCalls calls;
    calls.socket = [](int domain, int type, int protocol) { return ::socket(domain, type | SOCK_CLOEXEC, protocol); };
    calls.bind = [](int fd, const RfcommAddress* address, socklen_t length) {
        return ::bind(fd, reinterpret_cast<const sockaddr*>(address), length);
    };
    calls.listen = [](int fd, int backlog) { return ::listen(fd, backlog); };
    calls.setsockopt = [](int fd, int level, int name, const void* value, socklen_t length) {
        return ::setsockopt(fd, level, name, value, length);
    };
    calls.accept = [](int fd, RfcommAddress* address, socklen_t* length) {
        return ::accept4(fd, reinterpret_cast<sockaddr*>(address), length, SOCK_CLOEXEC);
    };
    calls.receive = [](int fd, void* data, std::size_t length) { return static_cast<long>(::recv(fd, data, length, 0)); };
    calls.send = [](int fd, const void* data, std::size_t length) {
        return static_cast<long>(::send(fd, data, length, MSG_NOSIGNAL));
    };
    calls.shutdown = [](int fd, int how) { return ::shutdown(fd, how); };
    calls.close = [](int fd) { return ::close(fd); };
    return calls;
}

BluetoothLibraryCalls lookUpLibraryCalls(Poco::SharedLibrary& library)
{
    using Free = BluetoothLibraryCalls::FreeFunction;
    BluetoothLibraryCalls calls;
    lookUp<SdpSession*(const BluetoothAddress*, const BluetoothAddress*, std::uint32_t)>(library, "sdp_connect",
                                                                                        calls.sdpConnect);
    lookUp<SdpData*(std::uint8_t, const void*)>(library, "sdp_data_alloc", calls.sdpDataAlloc);
    lookUp<SdpList*(SdpList*, void*)>(library, "sdp_list_append", calls.sdpListAppend);
    lookUp<void(SdpList*, Free)>(library, "sdp_list_free", calls.sdpListFree);
    lookUp<SdpRecord*()>(library, "sdp_record_alloc", calls.sdpRecordAlloc);
    lookUp<int(SdpSession*, SdpRecord*, std::uint8_t)>(library, "sdp_record_register", calls.sdpRecordRegister);
    lookUp<int(SdpRecord*, const SdpList*)>(library, "sdp_set_access_protos", calls.sdpSetAccessProtos);
    lookUp<void(SdpRecord*, const char*, const char*, const char*)>(library, "sdp_set_info_attr",
                                                                    calls.sdpSetInfoAttr);
    lookUp<void(SdpRecord*, SdpUuid)>(library, "sdp_set_service_id", calls.sdpSetServiceId);
    lookUp<SdpUuid*(SdpUuid*, const void*)>(library, "sdp_uuid128_create", calls.sdpUuid128Create);
    lookUp<SdpUuid*(SdpUuid*, std::uint16_t)>(library, "sdp_uuid16_create", calls.sdpUuid16Create);
    lookUp<int(SdpRecord*, std::uint16_t, SdpList*)>(library, "sdp_set_uuidseq_attr", calls.sdpSetUuidseqAttr);
    lookUp<int(SdpSession*, SdpRecord*)>(library, "sdp_record_unregister", calls.sdpRecordUnregister);
    lookUp<int(SdpSession*)>(library, "sdp_close", calls.sdpClose);
    lookUp<int(int, const BluetoothAddress*, int, char*, int)>(library, "hci_read_remote_name",
                                                               calls.hciReadRemoteName);
    lookUp<int(const BluetoothAddress*, char*)>(library, "ba2str", calls.ba2str);
    lookUp<void(SdpData*)>(library, "sdp_data_free", calls.sdpDataFree);
    lookUp<void(SdpRecord*)>(library, "sdp_record_free", calls.sdpRecordFree);
    return calls;
}
