// The network function's answers and notifications, byte by byte as CDC 1.2
// and NCM 1.0 lay them out (little-endian).
#include "handset/network_function.h"

#include "platform/usb/usb100.h"

#include <iterator>

namespace handset {
namespace {

// Request code of GET_NTB_PARAMETERS, the only class request Answer returns bytes for; every other
// code gets nothing back.
constexpr UCHAR kGetNtbParameters = 0x80;
constexpr UCHAR kNotificationType = 0xA1;
constexpr UCHAR kNetworkConnection = 0x00;
constexpr UCHAR kConnectionSpeedChange = 0x2A;

// Appends the low 16 bits of the value, low byte first, and drops the rest: 0x12345 gives 0x45
// then 0x23.
void PutWord(std::vector<std::byte>& bytes, ULONG value)
{
    bytes.push_back(static_cast<std::byte>(value & 0xFF));
    bytes.push_back(static_cast<std::byte>(value >> 8 & 0xFF));
}

// Low word first, so all four bytes come out little-endian: 16384 (0x00004000) gives 00 40 00 00.
void PutLong(std::vector<std::byte>& bytes, ULONG value)
{
    PutWord(bytes, value & 0xFFFF);
    PutWord(bytes, value >> 16);
}

// The 8-byte notification header: request type, notification code, wValue, wIndex (the interface)
// and wLength. Any data that wLength announces is appended by the caller, as Speed does with its 8
// bytes.
std::vector<std::byte> Header(UCHAR code, USHORT value, UCHAR interface, USHORT length)
{
    std::vector<std::byte> bytes{static_cast<std::byte>(kNotificationType), static_cast<std::byte>(code)};
    PutWord(bytes, value);
    PutWord(bytes, interface);
    PutWord(bytes, length);
    return bytes;
}

} // namespace

// Fields in the structure's order. Their sizes add up to 28 bytes whatever the settings hold.
// Length only changes the number written into the first field, not how many bytes follow.
std::vector<std::byte> NetworkSettings::NtbParameters() const
{
    std::vector<std::byte> bytes;
    PutWord(bytes, Length);
    PutWord(bytes, FormatsSupported);
    PutLong(bytes, InMaxSize);
    PutWord(bytes, InDivisor);
    PutWord(bytes, InRemainder);
    PutWord(bytes, InAlignment);
    // The reserved word between the IN and OUT halves of the structure.
    PutWord(bytes, 0);
    PutLong(bytes, OutMaxSize);
    PutWord(bytes, OutDivisor);
    PutWord(bytes, OutRemainder);
    PutWord(bytes, OutAlignment);
    PutWord(bytes, OutMaxDatagrams);
    return bytes;
}

NetworkFunction::NetworkFunction(const InterfaceSetting& communication, const InterfaceSetting* activeData,
                                 NetworkSettings settings)
    : communication_(communication.Number), settings_(settings), reader_(NtbLayout{}), responder_(settings.Responder)
{
    // The first interrupt IN endpoint (attribute bits 0-1 equal to 3) carries the notifications.
    // Without one, Connection and Speed return nothing.
    for (const EndpointInfo& endpoint : communication.Endpoints) {
        if (USB_ENDPOINT_DIRECTION_IN(endpoint.Address) && (endpoint.Attributes & 0x03) == 0x03) {
            endpoint_ = endpoint.Address;
            break;
        }
    }
    // Both layouts start with a packet size of 512. They take the wMaxPacketSize of the data
    // setting's bulk endpoints when those are found below.
    outLayout_ = {settings.OutMaxSize, settings.OutDivisor, settings.OutRemainder, settings.OutAlignment,
                  settings.OutMaxDatagrams, 512};
    inLayout_ = {settings.InMaxSize, settings.InDivisor, settings.InRemainder, settings.InAlignment, 0, 512};
    // With no data setting, data_, dataIn_ and dataOut_ stay empty, and SettingChosen never
    // reports.
    if (activeData != nullptr) {
        data_ = activeData->Number;
        for (const EndpointInfo& endpoint : activeData->Endpoints) {
            // Only bulk endpoints (type 2) count. If a direction has several, the last one listed
            // wins.
            if ((endpoint.Attributes & 0x03) != 0x02) {
                continue;
            }
            if (USB_ENDPOINT_DIRECTION_IN(endpoint.Address)) {
                dataIn_ = endpoint.Address;
                inLayout_.MaxPacketSize = endpoint.MaxPacketSize;
            } else {
                dataOut_ = endpoint.Address;
                outLayout_.MaxPacketSize = endpoint.MaxPacketSize;
            }
        }
    }
    // The reader is built again here, because in the initializer list outLayout_ did not yet hold
    // the settings' values.
    reader_ = NtbReader(outLayout_);
}

std::vector<std::vector<std::byte>> NetworkFunction::TakeBlock(std::span<const std::byte> transfer,
                                                               std::vector<std::vector<std::byte>>* framesForPeer)
{
    // Cleared on each call, since an earlier call may have moved its frames out.
    scratch_.clear();
    // Frames are copied out only when something needs them: the record, loopback or a peer.
    // Otherwise the reader gets null and the responder reads straight from the transfer.
    const bool keepFrames = recording_ || settings_.Loopback || framesForPeer != nullptr;
    NtbBlock block = reader_.Read(transfer, keepFrames ? &scratch_ : nullptr);
    // The responder reads the frames where they lie in the block.
    std::vector<std::vector<std::byte>> answers;
    if (!settings_.Loopback && framesForPeer == nullptr) {
        for (const NtbDatagram& datagram : block.Datagrams) {
            // Checks Offset first, so that transfer.size() - Offset cannot wrap. With a size of
            // 100, an offset of 90 and a length of 20, 20 > 10 and the datagram is skipped.
            if (datagram.Offset <= transfer.size() && datagram.Length <= transfer.size() - datagram.Offset) {
                if (auto answer = responder_.Answer(transfer.subspan(datagram.Offset, datagram.Length))) {
                    answers.push_back(std::move(*answer));
                }
            }
        }
    }
    // The counts go on whether or not recording is on; only the per-block detail below depends on
    // it.
    ++record_.BlockCount;
    record_.FrameCount += block.Datagrams.size();
    for (const NtbDatagram& datagram : block.Datagrams) {
        record_.ByteCount += datagram.Length;
    }
    record_.ViolationCount += block.Violations.size();
    // The block is moved only after its datagrams were counted. scratch_ is copied rather than
    // moved, because loopback or a peer may still take it below.
    if (recording_) {
        record_.Blocks.push_back(std::move(block));
        record_.Transfers.emplace_back(transfer.begin(), transfer.end());
        record_.Frames.insert(record_.Frames.end(), scratch_.begin(), scratch_.end());
    }
    if (settings_.Loopback) {
        // Loopback hands back every frame of the block, and any responder answers are not built.
        return std::move(scratch_);
    }
    if (framesForPeer != nullptr) {
        std::move(scratch_.begin(), scratch_.end(), std::back_inserter(*framesForPeer));
        return {};
    }
    return answers;
}

std::vector<std::vector<std::byte>> NetworkFunction::PackFrames(std::span<const std::vector<std::byte>> frames)
{
    return BuildNtbs(frames, inLayout_, inSequence_);
}

void NetworkFunction::ClearRecord() { record_ = NetworkRecord{}; }

std::optional<std::vector<std::byte>> NetworkFunction::Answer(UCHAR request, USHORT) const
{
    if (request == kGetNtbParameters) {
        return settings_.NtbParameters();
    }
    return std::nullopt;
}

// Reports start only for a nonzero alternate of this function's data interface with ReportLink
// set. The speed goes first, then the connection, giving two notifications of 16 and 8 bytes.
std::vector<Notification> NetworkFunction::SettingChosen(UCHAR interface, UCHAR alternate) const
{
    if (!data_ || interface != *data_ || alternate == 0 || !settings_.ReportLink) {
        return {};
    }
    auto notifications = Speed(settings_.DownlinkBitRate, settings_.UplinkBitRate);
    auto connection = Connection(settings_.Connected);
    notifications.insert(notifications.end(), connection.begin(), connection.end());
    return notifications;
}

std::vector<Notification> NetworkFunction::Connection(bool connected) const
{
    if (!endpoint_) {
        return {};
    }
    // wValue is 1 when connected and 0 when not; the notification has no data.
    return {{*endpoint_, Header(kNetworkConnection, connected ? 1 : 0, communication_, 0)}};
}

std::vector<Notification> NetworkFunction::Speed(ULONG downlink, ULONG uplink) const
{
    if (!endpoint_) {
        return {};
    }
    // wLength 8 announces the downlink rate and then the uplink rate, each as a little-endian
    // 32-bit value.
    auto bytes = Header(kConnectionSpeedChange, 0, communication_, 8);
    PutLong(bytes, downlink);
    PutLong(bytes, uplink);
    return {{*endpoint_, std::move(bytes)}};
}

std::vector<NetworkFunction> FindNetworkFunctions(const ConfigurationLayout& layout,
                                                  const std::map<UCHAR, NetworkSettings>& settings)
{
    std::vector<NetworkFunction> functions;
    const auto& all = layout.Settings();
    for (std::size_t i = 0; i < all.size(); ++i) {
        const InterfaceSetting& setting = all[i];
        // Only setting 0 of a class 02, subclass 0D interface starts a function, so alternates of
        // the same interface do not make duplicates.
        if (setting.Class != 0x02 || setting.SubClass != 0x0D || setting.Alternate != 0) {
            continue;
        }
        // The data interface is the next one of class 0A; its active
        // setting is the first nonzero one (setting 0 has no endpoints).
        const InterfaceSetting* data = nullptr;
        // Settings of other classes are skipped. Once a data interface is picked, a class 0A
        // setting with another number ends the search. Its setting 0 gives way to its first
        // nonzero setting.
        for (std::size_t j = i + 1; j < all.size(); ++j) {
            if (all[j].Class != 0x0A || all[j].Number == setting.Number) {
                continue;
            }
            if (data != nullptr && all[j].Number != data->Number) {
                break;
            }
            if (data == nullptr || (data->Alternate == 0 && all[j].Alternate != 0)) {
                data = &all[j];
            }
        }
        // Interfaces the profile has no entry for get NetworkSettings defaults. The constructor
        // keeps only numbers and addresses from the settings, so no function refers back into the
        // layout.
        const auto found = settings.find(setting.Number);
        functions.emplace_back(setting, data, found != settings.end() ? found->second : NetworkSettings{});
    }
    return functions;
}

} // namespace handset
