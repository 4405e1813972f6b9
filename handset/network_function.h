// The handset's network function (CDC NCM 1.0) as a device behaves: it
// answers GET_NTB_PARAMETERS from its settings, and once the host activates
// the data interface's alternate setting with the bulk pair it reports its
// link (CONNECTION_SPEED_CHANGE, then NETWORK_CONNECTION, as NCM 1.0 7.1
// orders them) on its interrupt IN endpoint. Tests and scenarios make it
// report a new link state or speed on demand. Written from the NCM
// standard, independently of the host's driver.
#pragma once

#include "handset/configuration_layout.h"
#include "handset/network_responder.h"
#include "handset/ntb16.h"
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
    // Every frame taken from the host goes back to it on bulk IN.
    bool Loopback = false;
    // The addresses the built-in responder answers at.
    ResponderAddresses Responder;

    // The 28 bytes of the NTB parameter structure (NCM 1.0 table 6-3).
    std::vector<std::byte> NtbParameters() const;
};

// A notification on its way to the host: the endpoint and its bytes.
struct Notification {
    UCHAR Endpoint = 0;
    std::vector<std::byte> Bytes;
};

// What the function took from the host on its bulk OUT endpoint: each block
// as its strict reader saw it, the frames in them, and running counts that
// go on when recording is off.
struct NetworkRecord {
    std::vector<NtbBlock> Blocks;
    std::vector<std::vector<std::byte>> Transfers; // each block's bytes
    std::vector<std::vector<std::byte>> Frames;
    std::size_t BlockCount = 0;
    std::size_t FrameCount = 0;
    std::size_t ByteCount = 0;   // of the frames
    std::size_t ViolationCount = 0;
};

class NetworkFunction {
public:
    // The NCM communication interface of the configuration, with its
    // interrupt IN endpoint and the data interface that follows it.
    NetworkFunction(const InterfaceSetting& communication, const InterfaceSetting* activeData,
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

    // The bulk pair of the data interface's active setting.
    std::optional<UCHAR> DataIn() const { return dataIn_; }
    std::optional<UCHAR> DataOut() const { return dataOut_; }
    // A block the host sent on bulk OUT: read, checked and recorded; the
    // frames to send back to the host: all of them with loopback, else the
    // responder's answers. With a peer behind the function, the frames go
    // to it (Frames For Peer) and the responder is silent.
    std::vector<std::vector<std::byte>> TakeBlock(std::span<const std::byte> transfer,
                                                  std::vector<std::vector<std::byte>>* framesForPeer = nullptr);
    const NetworkResponder& Responder() const { return responder_; }
    // Frames for the host, packed under the function's IN parameters.
    std::vector<std::vector<std::byte>> PackFrames(std::span<const std::vector<std::byte>> frames);
    // A new link: the host's sequence numbers start again.
    void LinkRestarted() { reader_.Restart(); }
    const NetworkRecord& Record() const { return record_; }
    void ClearRecord();
    // With recording off only the counts go on (for long runs).
    void SetRecording(bool recording) { recording_ = recording; }

private:
    UCHAR communication_;
    std::optional<UCHAR> data_;
    std::optional<UCHAR> endpoint_;
    std::optional<UCHAR> dataIn_;
    std::optional<UCHAR> dataOut_;
    NetworkSettings settings_;
    NtbLayout outLayout_;
    NtbLayout inLayout_;
    NtbReader reader_;
    USHORT inSequence_ = 0;
    bool recording_ = true;
    NetworkRecord record_;
    std::vector<std::vector<std::byte>> scratch_;
    NetworkResponder responder_;
};

// The network functions of a configuration, with the settings a profile
// gives by communication interface number (defaults for the others).
std::vector<NetworkFunction> FindNetworkFunctions(const ConfigurationLayout& layout,
                                                  const std::map<UCHAR, NetworkSettings>& settings);

} // namespace handset
