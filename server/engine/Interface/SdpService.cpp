#include "Interface/SdpService.h"

namespace {

// Data element type of an unsigned 8-bit value.
constexpr std::uint8_t kUnsigned8 = 0x08;
constexpr std::uint16_t kPublicBrowseGroup = 0x1002;
constexpr std::uint16_t kL2cap = 0x0100;
constexpr std::uint16_t kRfcomm = 0x0003;
constexpr std::uint16_t kServiceClassIdList = 0x0001;
constexpr std::uint16_t kBrowseGroupList = 0x0005;
// Ask the SDP server again while it reports itself busy.
constexpr std::uint32_t kRetryIfBusy = 1;

} // namespace

const std::uint8_t SdpService::kServiceUuid[16] = {0xb4, 0x40, 0x60, 0x55, 0xba, 0xc6, 0x44, 0x26,
                                                   0xbb, 0x64, 0x9d, 0x39, 0x0b, 0x66, 0x83, 0x28};

SdpService::SdpService(const BluetoothLibraryCalls& calls) : _calls(calls) {}

SdpService::~SdpService()
{
    unregisterRecord();
}

SdpService::Outcome SdpService::registerRecord()
{
    // The library copies UUIDs and data out of the lists when it sets an
    // attribute, so the values may live on this stack frame.
    SdpUuid serviceUuid{};
    SdpUuid browseUuid{};
    SdpUuid l2capUuid{};
    SdpUuid rfcommUuid{};
    const std::uint8_t channel = kChannel;

    SdpRecord* record = _calls.sdpRecordAlloc();
    _calls.sdpUuid128Create(&serviceUuid, kServiceUuid);
    _calls.sdpSetServiceId(record, serviceUuid);

    _calls.sdpUuid16Create(&browseUuid, kPublicBrowseGroup);
    SdpList* browseList = _calls.sdpListAppend(nullptr, &browseUuid);
    _calls.sdpSetUuidseqAttr(record, kBrowseGroupList, browseList);

    _calls.sdpUuid16Create(&l2capUuid, kL2cap);
    SdpList* l2capEntry = _calls.sdpListAppend(nullptr, &l2capUuid);
    SdpList* protocols = _calls.sdpListAppend(nullptr, l2capEntry);
    _calls.sdpUuid16Create(&rfcommUuid, kRfcomm);
    SdpData* channelData = _calls.sdpDataAlloc(kUnsigned8, &channel);
    SdpList* rfcommEntry = _calls.sdpListAppend(nullptr, &rfcommUuid);
    _calls.sdpListAppend(rfcommEntry, channelData);
    _calls.sdpListAppend(protocols, rfcommEntry);
    SdpList* accessList = _calls.sdpListAppend(nullptr, protocols);
    _calls.sdpSetAccessProtos(record, accessList);

    _calls.sdpSetInfoAttr(record, "zrserver", "Skavlo", "Zelvo Remote Server");

    SdpList* classList = _calls.sdpListAppend(nullptr, &serviceUuid);
    _calls.sdpSetUuidseqAttr(record, kServiceClassIdList, classList);

    // Every list above holds borrowed values: freeing frees the list cells only. The
    // record holds copies of the values, the channel element included.
    for (SdpList* list : {l2capEntry, rfcommEntry, browseList, accessList, protocols, classList})
        _calls.sdpListFree(list, nullptr);
    _calls.sdpDataFree(channelData);

    const BluetoothAddress anyAdapter{{0, 0, 0, 0, 0, 0}};
    const BluetoothAddress localServer{{0, 0, 0, 0xff, 0xff, 0xff}};
    SdpSession* session = _calls.sdpConnect(&anyAdapter, &localServer, kRetryIfBusy);
    if (session == nullptr) {
        _calls.sdpRecordFree(record);
        return Outcome::NoSession;
    }
    if (_calls.sdpRecordRegister(session, record, 0) != 0) {
        _calls.sdpRecordFree(record);
        _calls.sdpClose(session);
        return Outcome::Refused;
    }
    _session = session;
    _record = record;
    return Outcome::Registered;
}

void SdpService::unregisterRecord()
{
    if (_session == nullptr)
        return;
    // The library frees the record when it unregisters it, and only then.
    if (_calls.sdpRecordUnregister(_session, _record) != 0)
        _calls.sdpRecordFree(_record);
    _calls.sdpClose(_session);
    _session = nullptr;
    _record = nullptr;
}
