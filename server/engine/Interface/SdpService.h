#pragma once

#include <cstdint>

#include "Interface/BluetoothCalls.h"

// The service record that tells phones where the server listens: registered with
// the local SDP server while the Bluetooth interface runs. Used by the thread that
// starts and stops the interface only.
class SdpService
{
public:
    // RFCOMM channel of the service.
    static constexpr std::uint8_t kChannel = 11;
    // The service's 128-bit UUID b4406055-bac6-4426-bb64-9d390b668328, in wire order.
    static const std::uint8_t kServiceUuid[16];

    enum class Outcome
    {
        Registered,
        NoSession,  // the local SDP server cannot be reached
        Refused,    // the server did not take the record
    };

    // `calls` must outlive the service.
    explicit SdpService(const BluetoothLibraryCalls& calls);
    // Unregisters what is still registered.
    ~SdpService();

    SdpService(const SdpService&) = delete;
    SdpService& operator=(const SdpService&) = delete;

    // Builds the record, opens a session with the local SDP server and registers
    // the record with it. A refused record closes the session again.
    Outcome registerRecord();

    // Unregisters the record and closes the session; nothing when none is open.
    void unregisterRecord();

    bool isRegistered() const { return _session != nullptr; }

private:
    const BluetoothLibraryCalls& _calls;
    SdpSession* _session = nullptr;
    SdpRecord* _record = nullptr;
};
