// The simulated handset: the device end of the cable. It serves its
// profile's descriptors and the USB 2.0 chapter 9 requests on the default
// pipe, keeps the state those requests change (configuration, alternate
// settings, halts), logs class and vendor requests for tests and hooks, and
// runs bulk and interrupt transfers through per-endpoint queues, with the
// greetings its profile gives queued on the first read after configuration.
// Every transfer ends from the dispatcher, never inside the call that started it.
#pragma once

#include "handset/configuration_layout.h"
#include "handset/endpoint.h"
#include "handset/modem_function.h"
#include "handset/network_function.h"
#include "handset/profile.h"
#include "platform/usb/peripheral.h"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <vector>

namespace handset {

enum class RequestType { Class, Vendor };
// The recipient codes of bmRequestType bits 0-4.
enum class Recipient { Device = 0, Interface = 1, Endpoint = 2, Other = 3 };

// A class or vendor request as the handset received it.
struct ControlRequest {
    USB_DEFAULT_PIPE_SETUP_PACKET Setup{};
    std::vector<std::byte> Data; // the data stage of a host-to-device request
};

class Handset final : public platform::usb::Peripheral {
public:
    // Answers a class or vendor request; IN data past wLength is cut off.
    using RequestHandler = std::function<platform::usb::ControlAnswer(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                                                      std::span<const std::byte> data)>;
    // Sees each OUT transfer's bytes as the handset takes them.
    using OutHandler = std::function<void(std::span<const std::byte> data)>;

    explicit Handset(Profile profile);
    // Transfers still pending end with USBD_STATUS_DEVICE_GONE, as when unplugged.
    ~Handset() override;
    Handset(const Handset&) = delete;
    Handset& operator=(const Handset&) = delete;

    // platform::usb::Peripheral
    platform::usb::Speed DeviceSpeed() const override { return profile_.Speed; }
    bool ReportsUniqueId() const override { return profile_.UniqueId; }
    platform::usb::ControlAnswer Control(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                         std::span<const std::byte> outData) override;
    void SubmitControl(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, std::vector<std::byte> outData,
                       ControlDone done) override;
    void AbortControl() override;
    void SubmitTransfer(UCHAR endpointAddress, std::vector<std::byte> outData, std::size_t inLength,
                        Done done, TransferTag tag = 0) override;
    void AbortTransfers(UCHAR endpointAddress) override;
    void AbortTransfer(UCHAR endpointAddress, TransferTag tag) override;
    void Disconnect() override;

    const Profile& GetProfile() const { return profile_; }

    // The state the host's requests set.
    UCHAR Configuration() const; // 0 when unconfigured
    // None when unconfigured or the configuration has no such interface.
    std::optional<UCHAR> AlternateSetting(UCHAR interface) const;
    UCHAR Address() const;
    bool IsHalted(UCHAR endpointAddress) const;
    bool IsConnected() const;

    // Class and vendor requests received, oldest first (those failed on
    // demand never reached the device and are not in it).
    std::vector<ControlRequest> ClassAndVendorRequests() const;
    void ClearRequestLog();
    // Hooks for the functions' requests. For an interface or an endpoint the
    // hook answers the requests whose wIndex low byte is Index; for the
    // device or other, Index is 0. An empty handler removes the hook; without
    // one the request succeeds with no data.
    void SetRequestHandler(RequestType type, Recipient recipient, UCHAR index, RequestHandler handler);
    void SetClassRequestHandler(UCHAR interfaceNumber, RequestHandler handler);
    void SetVendorRequestHandler(RequestHandler handler); // vendor requests to the device

    // The device has data for the host on an IN endpoint, sent as device
    // transfers of TransferSize bytes each (0: all at once); a transfer that
    // is not a whole number of packets ends in a short packet. No bytes is a
    // zero-length packet.
    void Feed(UCHAR endpointAddress, std::span<const std::byte> bytes, std::size_t transferSize = 0);
    // OUT transfers taken on the endpoint, each as its bytes; and all of them run together.
    std::vector<std::vector<std::byte>> OutTransfers(UCHAR endpointAddress) const;
    std::vector<std::byte> OutBytes(UCHAR endpointAddress) const;
    // The OUT transfers taken on the endpoint so far, handed over and forgotten
    // (a long run need not keep them all).
    std::vector<std::vector<std::byte>> TakeOutTransfers(UCHAR endpointAddress);
    void SetOutHandler(UCHAR endpointAddress, OutHandler handler);
    std::size_t PendingTransfers(UCHAR endpointAddress) const;

    // The ACM functions of the profile, in configuration order: their line
    // coding, control lines and notifications (handset/modem_function.h).
    // Null past the last.
    ModemFunction* Acm(std::size_t index = 0) const;
    // Class requests to a function's interface: the next Count, after Skip
    // pass, end with Status (USBD_STATUS_STALL_PID for a stall) as the
    // function's answer; or they go unanswered from Hold until Release
    // (answered then), or until the host gives up on them.
    void FailClassRequests(UCHAR interfaceNumber, USBD_STATUS status, std::size_t count = 1, std::size_t skip = 0);
    void HoldClassRequests(UCHAR interfaceNumber);
    void ReleaseClassRequests(UCHAR interfaceNumber);

    // The function halts the endpoint (until the host clears the halt); on
    // endpoint 0 the next control request stalls.
    void Stall(UCHAR endpointAddress);
    // The next Count transfers on the endpoint, pending ones first, end with
    // Status; on endpoint 0, the next Count control requests.
    void FailNext(UCHAR endpointAddress, USBD_STATUS status, std::size_t count = 1);
    // The function stops answering the endpoint (transfers wait, neither
    // failing nor moving data) until Release.
    void Hold(UCHAR endpointAddress);
    void Release(UCHAR endpointAddress);

    // The network functions (CDC NCM) of the configuration. A network
    // function reports a link change or a speed on its interrupt endpoint;
    // Interface names its communication interface (the first function's
    // when none is given). False when there is no such function.
    const std::vector<NetworkFunction>& NetworkFunctions() const { return network_; }
    bool NotifyConnection(bool connected, std::optional<UCHAR> interface = std::nullopt);
    bool NotifySpeed(ULONG downlink, ULONG uplink, std::optional<UCHAR> interface = std::nullopt);
    // The network function's data side: what it took from the host on bulk
    // OUT (each block through its strict NTB16 reader), frames it packs into
    // blocks for the host on bulk IN, and raw blocks as given. With
    // recording off, neither the record nor the endpoint keeps the blocks.
    std::optional<NetworkRecord> NetworkRecordOf(std::optional<UCHAR> interface = std::nullopt) const;
    void ClearNetworkRecord(std::optional<UCHAR> interface = std::nullopt);
    void SetNetworkRecording(bool recording, std::optional<UCHAR> interface = std::nullopt);
    bool SendNetworkFrames(std::span<const std::vector<std::byte>> frames, std::optional<UCHAR> interface = std::nullopt);
    bool SendNetworkBlock(std::span<const std::byte> block, std::optional<UCHAR> interface = std::nullopt);
    // What sits behind the handset's network side: by default its built-in
    // responder (ARP, ICMP echo, IPv6 neighbour discovery, ICMPv6 echo at
    // the profile's addresses); with a peer, the frames taken from the host
    // go to it instead, from the dispatcher and outside the handset's lock,
    // and the peer sends its own with SendNetworkFrames. An empty peer gives
    // the side back to the responder.
    using NetworkPeer = std::function<void(std::vector<std::vector<std::byte>> frames)>;
    void SetNetworkPeer(NetworkPeer peer);

    // What went over the wire, for transcripts: each control request with its
    // answer, and each bulk or interrupt transfer when it ends.
    struct WireEvent {
        bool Control = false;
        USB_DEFAULT_PIPE_SETUP_PACKET Setup{}; // a control request's
        UCHAR Endpoint = 0;                    // a transfer's
        std::size_t Requested = 0;             // IN: the host's buffer; OUT: the bytes sent
        std::size_t Transferred = 0;
        USBD_STATUS Status = USBD_STATUS_SUCCESS;
        // The bytes that went: IN, what the handset answered; OUT, what the
        // host sent (of a transfer, the bytes the handset took). Valid
        // during the call only.
        std::span<const std::byte> Data;
    };
    using WireObserver = std::function<void(const WireEvent&)>;
    void SetWireObserver(WireObserver observer);

private:
    using Answer = platform::usb::ControlAnswer;

    Answer AnswerControl(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, std::span<const std::byte> outData);
    void Submit(UCHAR endpointAddress, std::vector<std::byte> outData, std::size_t inLength, Done done,
                TransferTag tag);
    Answer Standard(const USB_DEFAULT_PIPE_SETUP_PACKET& setup);
    Answer GetDescriptor(const USB_DEFAULT_PIPE_SETUP_PACKET& setup) const;
    Answer GetStatus(const USB_DEFAULT_PIPE_SETUP_PACKET& setup) const;
    Answer Feature(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, bool set);
    Answer SetConfiguration(USHORT value);
    Answer SetInterface(USHORT interface, USHORT alternate);
    std::vector<std::byte> StringDescriptor(UCHAR index) const;

    // The max packet size of the endpoint in the current configuration and
    // alternate settings; none when the device has no such endpoint enabled.
    std::optional<USHORT> Enabled(UCHAR endpointAddress) const;
    Endpoint& EndpointAt(UCHAR endpointAddress);
    // After a configuration or alternate setting changes.
    void SettleEndpoints();
    void FeedLocked(UCHAR endpointAddress, std::span<const std::byte> bytes);
    const NetworkFunction* FindNetwork(std::optional<UCHAR> interface) const;
    NetworkFunction* FindNetworkLocked(std::optional<UCHAR> interface);
    // An OUT transfer on a network function's data endpoint.
    void TakeNetworkBlock(UCHAR endpointAddress, std::span<const std::byte> transfer);

    Profile profile_;
    ConfigurationLayout layout_;
    std::vector<NetworkFunction> network_;

    mutable std::mutex mutex_;
    bool connected_ = true;
    UCHAR address_ = 0;
    UCHAR configuration_ = 0;
    std::map<UCHAR, UCHAR> alternates_; // by interface number, while configured
    bool remoteWakeup_ = false;
    USBD_STATUS controlFailure_ = USBD_STATUS_SUCCESS;
    std::size_t controlFailuresLeft_ = 0;
    std::map<UCHAR, Endpoint> endpoints_;
    // The greeting endpoints read since the last SET_CONFIGURATION.
    std::set<UCHAR> greeted_;
    std::vector<ControlRequest> requests_;
    std::map<std::tuple<RequestType, Recipient, UCHAR>, RequestHandler> handlers_;
    std::map<UCHAR, OutHandler> outHandlers_;
    WireObserver wire_;
    std::shared_ptr<NetworkPeer> networkPeer_;
    std::vector<std::shared_ptr<ModemFunction>> acm_;
    // Class requests to an interface failed or held on demand.
    struct HeldControl {
        USB_DEFAULT_PIPE_SETUP_PACKET Setup;
        std::vector<std::byte> Data;
        ControlDone Done;
    };
    struct ClassFault {
        USBD_STATUS Status = USBD_STATUS_SUCCESS;
        std::size_t Count = 0;
        std::size_t Skip = 0;
        bool Held = false;
        std::vector<HeldControl> Pending;
    };
    std::map<UCHAR, ClassFault> classFaults_;
};

} // namespace handset
