// The network stack stand-in: binds every adapter that NDIS initializes
// (the first power-profile event, then restart) and lets tests, scenarios
// and the x9tr program drive it: pause and restart, power, surprise removal,
// OID queries and sets (by number or name), sends of net buffer list chains
// built from frames, and a record of what the adapter gave back: completed
// sends, received frames (returned at once, or held until the caller returns
// them) and link-state indications.
#pragma once

#include "platform/dispatch/dispatcher.h"
#include "platform/ndis/ndis_core.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::net {

struct LinkStateRecord {
    NDIS_MEDIA_CONNECT_STATE MediaConnectState = MediaConnectStateUnknown;
    NDIS_MEDIA_DUPLEX_STATE MediaDuplexState = MediaDuplexStateUnknown;
    ULONG64 XmitLinkSpeed = 0;
    ULONG64 RcvLinkSpeed = 0;
    Ticks At = 0;
};

struct ReceivedFrame {
    std::vector<std::byte> Bytes;
    Ticks At = 0;
};

struct OidResult {
    NDIS_STATUS Status = NDIS_STATUS_FAILURE;
    std::vector<std::byte> Data; // a query's answer: BytesWritten bytes
    UINT BytesWritten = 0;       // or, for a set, BytesRead
    UINT BytesNeeded = 0;
    bool Pended = false;
};

// One frame of a send: its bytes over one or more memory descriptors, the
// first starting Offset bytes into its piece.
struct FrameSpec {
    std::vector<std::vector<std::byte>> Pieces;
    ULONG Offset = 0;
};
// One net buffer list: its frames (each a net buffer) and its cancel identifier.
struct ListSpec {
    std::vector<FrameSpec> Frames;
    PVOID CancelId = nullptr;
};

struct SendCompletion {
    std::size_t Send = 0; // which Send call
    std::size_t List = 0; // which list of it
    NDIS_STATUS Status = NDIS_STATUS_PENDING;
    Ticks At = 0;
};

// The names of the OIDs the stack knows ("OID_GEN_XMIT_OK").
std::optional<NDIS_OID> OidByName(std::string_view name);
std::string OidName(NDIS_OID oid);
// The names of the NDIS statuses ("NDIS_STATUS_BUFFER_TOO_SHORT"); empty
// for a status without a name here.
std::string NdisStatusName(NDIS_STATUS status);
bool NdisStatusFromName(std::string_view name, NDIS_STATUS* status);

// Live traffic for a long run (a TAP interface on the adapter): received
// frames and link-state indications go to it instead of the record, which
// would grow without end.
class TrafficSink {
public:
    virtual ~TrafficSink() = default;
    // A frame the adapter indicated; the bytes are valid during the call only.
    virtual void FrameReceived(std::span<const std::byte> frame) = 0;
    virtual void LinkChanged(const LinkStateRecord& state) = 0;
    // A list of the send pool is free again after SendFrame found none.
    virtual void SendSpaceFreed() = 0;
};

class BoundAdapter final : public ndis::Protocol {
public:
    BoundAdapter(ndis::Adapter& adapter, Dispatcher& dispatcher);
    ~BoundAdapter() override;

    ndis::Adapter& Ndis() { return adapter_; }
    const std::u16string& InstancePath() const { return adapter_.InstancePath(); }
    bool Halted() const;

    NDIS_STATUS Pause();
    NDIS_STATUS Restart();
    // NdisDevicePnPEventPowerProfileChanged with a 4-byte profile (the start signal).
    void PowerProfileChanged(ULONG profile = NdisPowerProfileAcOnLine);
    void PnpEvent(NDIS_DEVICE_PNP_EVENT event, std::span<std::byte> buffer);

    // An OID request, waited for when it pends (on the dispatcher, up to the
    // time-out; a request still pending then is reported, as NDIS would hang).
    OidResult Query(NDIS_OID oid, UINT bufferSize);
    OidResult Set(NDIS_OID oid, std::span<const std::byte> data);
    OidResult Request(NDIS_REQUEST_TYPE type, NDIS_OID oid, std::span<const std::byte> input, UINT bufferSize);
    // OID_PNP_SET_POWER with the 32-bit state.
    OidResult SetPower(NDIS_DEVICE_POWER_STATE state);

    // Sends a chain of lists; returns the send's number. Completions arrive
    // in Completions() as the miniport gives them back.
    std::size_t Send(const std::vector<ListSpec>& lists);
    void CancelSend(PVOID cancelId);
    const std::vector<SendCompletion>& Completions() const { return completions_; }
    // The lists of a send not completed yet.
    std::size_t Outstanding(std::size_t send) const;

    // Received frames, in order. While holding, indicated lists stay with the
    // stack until ReturnHeld; otherwise each is returned right after its
    // indication (from the dispatcher).
    void HoldReceives(bool hold) { holding_ = hold; }
    const std::vector<ReceivedFrame>& Received() const { return received_; }
    std::size_t HeldCount() const { return held_.size(); }
    // Returns up to Count held lists, oldest first, one return call each;
    // returns how many went back.
    std::size_t ReturnHeld(std::size_t count = static_cast<std::size_t>(-1));
    // Lists taken back from the stack at halt.
    std::size_t RevokedCount() const { return revoked_; }

    // Live traffic: with a sink, received frames are handed to it and the
    // lists returned at once, and link changes go to it as well. SendFrame
    // sends one frame in a list of a fixed pool (nothing is allocated per
    // frame); false when the adapter is halted, the frame is longer than a
    // pool buffer, or every list is with the miniport (the sink hears when
    // one comes back).
    void SetTrafficSink(TrafficSink* sink) { sink_ = sink; }
    bool SendFrame(std::span<const std::byte> frame);
    static constexpr std::size_t kSendPoolLists = 256;
    static constexpr std::size_t kSendPoolFrameBytes = 1514;

    const std::vector<LinkStateRecord>& LinkStates() const { return linkStates_; }
    std::optional<LinkStateRecord> LastLinkState() const;

    // ndis::Protocol
    void SendsCompleted(ndis::Adapter& adapter, PNET_BUFFER_LIST lists) override;
    void Received(ndis::Adapter& adapter, PNET_BUFFER_LIST lists, ULONG count) override;
    void StatusIndicated(ndis::Adapter& adapter, const NDIS_STATUS_INDICATION& indication) override;
    void OidCompleted(ndis::Adapter& adapter, PNDIS_OID_REQUEST request, NDIS_STATUS status) override;
    void Revoked(ndis::Adapter& adapter, PNET_BUFFER_LIST list) override;

    static constexpr Ticks kOidTimeout = 30 * kTicksPerSecond;

private:
    struct SentList;
    struct SendChain;
    struct PoolList;
    void GiveBack(PNET_BUFFER_LIST list);

    ndis::Adapter& adapter_;
    Dispatcher& dispatcher_;
    std::vector<std::unique_ptr<SendChain>> sends_;
    std::vector<SendCompletion> completions_;
    bool holding_ = false;
    std::deque<PNET_BUFFER_LIST> held_;
    std::size_t revoked_ = 0;
    std::vector<ReceivedFrame> received_;
    std::vector<LinkStateRecord> linkStates_;
    PNDIS_OID_REQUEST completedRequest_ = nullptr;
    NDIS_STATUS completedStatus_ = NDIS_STATUS_PENDING;
    TrafficSink* sink_ = nullptr;
    std::vector<std::unique_ptr<PoolList>> pool_;
    std::vector<PoolList*> freeLists_;
    bool sendWaiting_ = false;
    std::vector<std::byte> frameScratch_;
};

class NetworkStack final : public ndis::Binder {
public:
    explicit NetworkStack(ndis::Ndis& ndis);
    ~NetworkStack() override;
    NetworkStack(const NetworkStack&) = delete;
    NetworkStack& operator=(const NetworkStack&) = delete;

    // Bound adapters, in the order they arrived (halted ones included).
    std::vector<BoundAdapter*> Adapters() const;
    BoundAdapter* Find(std::u16string_view instancePath) const;
    BoundAdapter* For(const ndis::Adapter* adapter) const;

    // ndis::Binder: a successful initialization is followed by the first
    // power-profile-changed event and a restart.
    void AdapterInitialized(ndis::Adapter& adapter) override;
    void AdapterHalted(ndis::Adapter& adapter) override;

private:
    ndis::Ndis& ndis_;
    std::vector<std::unique_ptr<BoundAdapter>> adapters_;
};

} // namespace platform::net
