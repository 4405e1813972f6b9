// The handset's network function (CDC NCM 1.0) as a device behaves: it
// answers GET_NTB_PARAMETERS from its settings, and once the host activates
// the data interface's alternate setting with the bulk pair it reports its
// link (CONNECTION_SPEED_CHANGE, then NETWORK_CONNECTION, as NCM 1.0 7.1
// orders them) on its interrupt IN endpoint. Tests and scenarios make it
// report a new link state or speed on demand. Written from the NCM
// standard, independently of the host's driver.
#pragma once

#include "handset/configuration_layout.h"
#include "platform/kernel/ntdef.h"

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace handset {

// What a network function answers and reports. The defaults are those of a
// typical handset: 16-bit blocks of up to 16 KiB each way, datagrams placed
// at a multiple of 4 plus 2 (so that the IP header is 4-byte aligned), the
// table aligned to 4, no limit on datagrams per block; link up at 100 Mbit/s
// down and 50 Mbit/s up.
struct NetworkSettings {
    USHORT FormatsSupported = 0x0001;
    ULONG InMaxSize = 16384;
    USHORT InDivisor = 4;
    USHORT InRemainder = 2;
    USHORT InAlignment = 4;
    ULONG OutMaxSize = 16384;
    USHORT OutDivisor = 4;
    USHORT OutRemainder = 2;
    USHORT OutAlignment = 4;
    USHORT OutMaxDatagrams = 0;
    // wLength as answered; 28 is the structure's size.
    USHORT Length = 28;
    bool Connected = true;
    // Whether the function reports its link of its own accord when the host
    // activates the data interface (else only on demand).
    bool ReportLink = true;
    ULONG DownlinkBitRate = 100'000'000;
    ULONG UplinkBitRate = 50'000'000;

    // The 28 bytes of the NTB parameter structure (NCM 1.0 table 6-3).
    std::vector<std::byte> NtbParameters() const;
};

// A notification on its way to the host: the endpoint and its bytes.
struct Notification {
    UCHAR Endpoint = 0;
    std::vector<std::byte> Bytes;
};

class NetworkFunction {
public:
    // The NCM communication interface of the configuration, with its
    // interrupt IN endpoint and the data interface that follows it.
    NetworkFunction(const InterfaceSetting& communication, std::optional<UCHAR> dataInterface,
                    NetworkSettings settings);

    UCHAR CommunicationInterface() const { return communication_; }
    std::optional<UCHAR> DataInterface() const { return data_; }
    std::optional<UCHAR> NotificationEndpoint() const { return endpoint_; }
    const NetworkSettings& Settings() const { return settings_; }

    // The answer to a class request for the communication interface, or
    // nothing when the function does not answer it.
    std::optional<std::vector<std::byte>> Answer(UCHAR request, USHORT value) const;
    // The host chose a setting of an interface: the data interface's active
    // setting starts the link reports.
    std::vector<Notification> SettingChosen(UCHAR interface, UCHAR alternate) const;

    // The notifications of a link change or a speed report.
    std::vector<Notification> Connection(bool connected) const;
    std::vector<Notification> Speed(ULONG downlink, ULONG uplink) const;

private:
    UCHAR communication_;
    std::optional<UCHAR> data_;
    std::optional<UCHAR> endpoint_;
    NetworkSettings settings_;
};

// The network functions of a configuration, with the settings a profile
// gives by communication interface number (defaults for the others).
std::vector<NetworkFunction> FindNetworkFunctions(const ConfigurationLayout& layout,
                                                  const std::map<UCHAR, NetworkSettings>& settings);

} // namespace handset
