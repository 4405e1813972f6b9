// The network stack stand-in: binding, the requests it makes of an adapter,
// and the record of what the adapter handed back.
#include "platform/net/network_stack.h"

#include "platform/platform.h"
#include "platform/verifier/verifier.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace platform::net {

// Owns everything of one list given to Send: the list, its buffers, its MDLs and copies of the
// piece bytes. The addresses handed to the adapter stay valid while the chain is kept in sends_.
// SendsCompleted sets Completed.
struct BoundAdapter::SentList {
    NET_BUFFER_LIST List{};
    std::vector<std::unique_ptr<NET_BUFFER>> Buffers;
    std::vector<std::unique_ptr<MDL>> Mdls;
    std::vector<std::vector<std::byte>> Pieces;
    bool Completed = false;
};

// A list of the send pool: one net buffer over one MDL over its own bytes.
// ProtocolReserved[0] marks it as the pool's.
struct BoundAdapter::PoolList {
    NET_BUFFER_LIST List{};
    NET_BUFFER Buffer{};
    MDL Mdl{};
    // Fixed capacity; SendFrame refuses frames larger than this.
    std::array<std::byte, kSendPoolFrameBytes> Bytes{};
};

// One per Send call. Its index in sends_ is the number Send returns and Outstanding takes.
struct BoundAdapter::SendChain {
    std::vector<std::unique_ptr<SentList>> Lists;
};

namespace {

// The mark of the send pool's lists.
char poolMark;

// A frame's bytes: DataLength of them from CurrentMdlOffset in CurrentMdl on,
// into Bytes (which keeps its capacity from frame to frame).
void CopyFrame(const NET_BUFFER& buffer, std::vector<std::byte>& bytes)
{
    // Copies DataLength bytes, starting at CurrentMdlOffset in CurrentMdl and continuing into
    // later MDLs from their start. With a 100-byte MDL, offset 90 and length 30, it takes 10 bytes
    // there and 20 from the next. Each MDL is read through MappedSystemVa when set, else StartVa;
    // an MDL with neither is skipped.
    bytes.clear();
    ULONG left = buffer.DataLength;
    ULONG offset = buffer.CurrentMdlOffset;
    for (const MDL* mdl = buffer.CurrentMdl; mdl != nullptr && left > 0; mdl = mdl->Next) {
        const auto* base = static_cast<const std::byte*>(mdl->MappedSystemVa != nullptr ? mdl->MappedSystemVa : mdl->StartVa);
        if (offset < mdl->ByteCount && base != nullptr) {
            const ULONG take = std::min(left, mdl->ByteCount - offset);
            bytes.insert(bytes.end(), base + offset, base + offset + take);
            left -= take;
        }
        offset = 0;
    }
}

// A fresh vector per call, for records that keep the bytes.
std::vector<std::byte> FrameBytes(const NET_BUFFER& buffer)
{
    std::vector<std::byte> bytes;
    CopyFrame(buffer, bytes);
    return bytes;
}

} // namespace

BoundAdapter::BoundAdapter(ndis::Adapter& adapter, Dispatcher& dispatcher) : adapter_(adapter), dispatcher_(dispatcher) {}

BoundAdapter::~BoundAdapter() = default;

// InitFailed counts as halted, so no call reaches an adapter that never initialized.
bool BoundAdapter::Halted() const
{
    const auto state = adapter_.CurrentState();
    return state == ndis::Adapter::State::Halted || state == ndis::Adapter::State::InitFailed;
}

NDIS_STATUS BoundAdapter::Pause() { return Halted() ? NDIS_STATUS_FAILURE : adapter_.Pause(); }

NDIS_STATUS BoundAdapter::Restart() { return Halted() ? NDIS_STATUS_FAILURE : adapter_.Restart(); }

// The profile is copied into local bytes because PnpEvent takes a mutable span.
void BoundAdapter::PowerProfileChanged(ULONG profile)
{
    std::byte buffer[sizeof(ULONG)];
    std::memcpy(buffer, &profile, sizeof(profile));
    PnpEvent(NdisDevicePnPEventPowerProfileChanged, buffer);
}

void BoundAdapter::PnpEvent(NDIS_DEVICE_PNP_EVENT event, std::span<std::byte> buffer)
{
    if (!Halted()) {
        // An empty span is passed as a null buffer of length 0.
        adapter_.PnpEvent(event, buffer.empty() ? nullptr : buffer.data(), static_cast<ULONG>(buffer.size()));
    }
}

OidResult BoundAdapter::Request(NDIS_REQUEST_TYPE type, NDIS_OID oid, std::span<const std::byte> input, UINT bufferSize)
{
    OidResult result;
    if (Halted()) {
        return result;
    }
    // The request and its buffer stay with the stack until the miniport is
    // done with them, even past a time-out.
    struct Pending {
        NDIS_OID_REQUEST Request{};
        std::vector<std::byte> Buffer;
    };
    // Requests that timed out move here, so their request and buffer stay allocated if the
    // miniport completes them later.
    static thread_local std::vector<std::unique_ptr<Pending>> abandoned;
    auto pending = std::make_unique<Pending>();
    // The buffer is the larger of bufferSize and the input size, filled with 0xA5 before the input
    // is copied in. A query with bufferSize 8 and no input gets 8 pattern bytes.
    pending->Buffer.assign(std::max<std::size_t>(bufferSize, input.size()), std::byte{0xA5});
    std::copy(input.begin(), input.end(), pending->Buffer.begin());
    NDIS_OID_REQUEST& request = pending->Request;
    request.Header = {NDIS_OBJECT_TYPE_OID_REQUEST, NDIS_OID_REQUEST_REVISION_1, NDIS_SIZEOF_OID_REQUEST_REVISION_1};
    request.RequestType = type;
    request.RequestId = &request;
    // The query member of the DATA union is filled for sets too, relying on the set member's
    // matching layout.
    auto& data = request.DATA.QUERY_INFORMATION;
    data.Oid = oid;
    data.InformationBuffer = pending->Buffer.empty() ? nullptr : pending->Buffer.data();
    // A set reports only the input's length; a query reports the full bufferSize.
    data.InformationBufferLength = static_cast<UINT>(type == NdisRequestSetInformation ? input.size() : bufferSize);

    // Cleared before the call so a completion left from an earlier request cannot satisfy this
    // wait. OidCompleted sets it.
    completedRequest_ = nullptr;
    result.Status = adapter_.OidRequest(&request);
    if (result.Status == NDIS_STATUS_PENDING) {
        result.Pended = true;
        // A pended request is awaited up to kOidTimeout. A synchronous result uses the status
        // returned from OidRequest directly.
        const bool done = dispatcher_.WaitUntil([&] { return completedRequest_ == &request; },
                                                dispatcher_.Now() + kOidTimeout);
        if (!done) {
            GetVerifier().Report(VerifierRule::OidRequestOwnership, "an OID request that pended was never completed");
            abandoned.push_back(std::move(pending));
            return result;
        }
        result.Status = completedStatus_;
    }
    result.BytesWritten = data.BytesWritten; // BytesRead of a set shares the slot
    result.BytesNeeded = data.BytesNeeded;
    if (type != NdisRequestSetInformation && result.Status == NDIS_STATUS_SUCCESS) {
        // Clamped to the buffer: a miniport claiming 12 bytes written into 8 yields 8 bytes of
        // data.
        const UINT written = std::min<UINT>(data.BytesWritten, bufferSize);
        result.Data.assign(pending->Buffer.begin(), pending->Buffer.begin() + written);
    }
    return result;
}

OidResult BoundAdapter::Query(NDIS_OID oid, UINT bufferSize) { return Request(NdisRequestQueryInformation, oid, {}, bufferSize); }

OidResult BoundAdapter::Set(NDIS_OID oid, std::span<const std::byte> data)
{
    return Request(NdisRequestSetInformation, oid, data, static_cast<UINT>(data.size()));
}

OidResult BoundAdapter::SetPower(NDIS_DEVICE_POWER_STATE state)
{
    // The power state is widened to a ULONG and sent as its bytes.
    const ULONG value = state;
    std::byte bytes[sizeof(value)];
    std::memcpy(bytes, &value, sizeof(value));
    return Set(OID_PNP_SET_POWER, bytes);
}

// Each spec becomes one list with its cancel id. Each frame becomes one net buffer whose MDLs
// chain the frame's pieces in order. The lists are linked and sent as one chain, and the chain's
// index is returned.
std::size_t BoundAdapter::Send(const std::vector<ListSpec>& lists)
{
    auto chain = std::make_unique<SendChain>();
    for (const ListSpec& spec : lists) {
        auto sent = std::make_unique<SentList>();
        sent->List.SourceHandle = this;
        NDIS_SET_NET_BUFFER_LIST_CANCEL_ID(&sent->List, spec.CancelId);
        PNET_BUFFER* link = &sent->List.FirstNetBuffer;
        for (const FrameSpec& frame : spec.Frames) {
            auto buffer = std::make_unique<NET_BUFFER>();
            PMDL* mdlLink = &buffer->MdlChain;
            ULONG total = 0;
            for (const auto& piece : frame.Pieces) {
                // The piece is copied into Pieces, and the MDL points at the copy. Growing Pieces
                // moves the inner vectors, which keep their storage, so earlier pointers stay
                // valid.
                sent->Pieces.push_back(piece);
                auto mdl = std::make_unique<MDL>();
                mdl->Size = sizeof(MDL);
                // The stack's buffers are not mapped into system space until asked.
                mdl->StartVa = sent->Pieces.back().data();
                mdl->ByteCount = static_cast<ULONG>(piece.size());
                total += mdl->ByteCount;
                *mdlLink = mdl.get();
                mdlLink = &mdl->Next;
                sent->Mdls.push_back(std::move(mdl));
            }
            buffer->CurrentMdl = buffer->MdlChain;
            // The offset is applied within the first MDL even when it is longer than that MDL.
            // With pieces of 14 and 50 bytes and offset 4, DataLength is 60; an offset at or past
            // the total gives 0.
            buffer->CurrentMdlOffset = frame.Offset;
            buffer->DataOffset = frame.Offset;
            buffer->DataLength = total > frame.Offset ? total - frame.Offset : 0;
            *link = buffer.get();
            link = &buffer->Next;
            sent->Buffers.push_back(std::move(buffer));
        }
        chain->Lists.push_back(std::move(sent));
    }
    // Linked only after all lists exist; each SentList is on the heap, so its List address does
    // not move.
    for (std::size_t i = 0; i + 1 < chain->Lists.size(); ++i) {
        chain->Lists[i]->List.Next = &chain->Lists[i + 1]->List;
    }
    const std::size_t number = sends_.size();
    sends_.push_back(std::move(chain));
    // The chain is recorded even when empty or not sent, so numbering stays consistent. Lists of
    // an unsent chain never complete and count as outstanding.
    if (!sends_.back()->Lists.empty() && !Halted()) {
        adapter_.Send(&sends_.back()->Lists.front()->List);
    }
    return number;
}

void BoundAdapter::CancelSend(PVOID cancelId)
{
    if (!Halted()) {
        adapter_.CancelSend(cancelId);
    }
}

// An unknown send number gives 0.
std::size_t BoundAdapter::Outstanding(std::size_t send) const
{
    if (send >= sends_.size()) {
        return 0;
    }
    const auto& lists = sends_[send]->Lists;
    return static_cast<std::size_t>(std::count_if(lists.begin(), lists.end(), [](const auto& list) { return !list->Completed; }));
}

// Returns held lists oldest first, up to count, and reports how many went back.
std::size_t BoundAdapter::ReturnHeld(std::size_t count)
{
    std::size_t returned = 0;
    while (returned < count && !held_.empty()) {
        PNET_BUFFER_LIST list = held_.front();
        held_.pop_front();
        adapter_.Return(list);
        ++returned;
    }
    return returned;
}

std::optional<LinkStateRecord> BoundAdapter::LastLinkState() const
{
    return linkStates_.empty() ? std::nullopt : std::optional<LinkStateRecord>(linkStates_.back());
}

bool BoundAdapter::SendFrame(std::span<const std::byte> frame)
{
    if (Halted() || frame.size() > kSendPoolFrameBytes) {
        return false;
    }
    // The pool is built on first use: kSendPoolLists lists, each marked by poolMark in
    // ProtocolReserved[0], with its own PoolList in ProtocolReserved[1].
    if (pool_.empty()) {
        for (std::size_t i = 0; i < kSendPoolLists; ++i) {
            auto entry = std::make_unique<PoolList>();
            entry->List.SourceHandle = this;
            entry->List.ProtocolReserved[0] = &poolMark;
            entry->List.ProtocolReserved[1] = entry.get();
            entry->List.FirstNetBuffer = &entry->Buffer;
            entry->Buffer.MdlChain = &entry->Mdl;
            entry->Mdl.Size = sizeof(MDL);
            entry->Mdl.StartVa = entry->Bytes.data();
            freeLists_.push_back(entry.get());
            pool_.push_back(std::move(entry));
        }
    }
    // No free list: sendWaiting_ records it, so the next GiveBack tells the sink that space has
    // freed.
    if (freeLists_.empty()) {
        sendWaiting_ = true;
        return false;
    }
    PoolList* entry = freeLists_.back();
    freeLists_.pop_back();
    std::copy(frame.begin(), frame.end(), entry->Bytes.begin());
    entry->List.Next = nullptr;
    entry->List.Status = NDIS_STATUS_SUCCESS;
    entry->Buffer.Next = nullptr;
    entry->Buffer.CurrentMdl = &entry->Mdl;
    entry->Buffer.CurrentMdlOffset = 0;
    entry->Buffer.DataOffset = 0;
    entry->Buffer.DataLength = static_cast<ULONG>(frame.size());
    entry->Mdl.Next = nullptr;
    // A mapping made on an earlier send stays: the flag and the address go
    // together, and the pool's bytes never move.
    entry->Mdl.ByteCount = static_cast<ULONG>(frame.size());
    adapter_.Send(&entry->List);
    return true;
}

// A list of the send pool is free again.
void BoundAdapter::GiveBack(PNET_BUFFER_LIST list)
{
    freeLists_.push_back(static_cast<PoolList*>(list->ProtocolReserved[1]));
    if (sendWaiting_ && sink_ != nullptr) {
        sendWaiting_ = false;
        sink_->SendSpaceFreed();
    }
}

void BoundAdapter::SendsCompleted(ndis::Adapter&, PNET_BUFFER_LIST lists)
{
    for (PNET_BUFFER_LIST list = lists, next = nullptr; list != nullptr; list = next) {
        // Next is read before handling, because GiveBack makes a pool list reusable.
        next = list->Next;
        if (list->ProtocolReserved[0] == &poolMark) {
            GiveBack(list);
            continue;
        }
        // Lists the stack sent through Send are found by searching every chain. Each match is
        // marked completed and logged with its send number, index, status and time; an unknown
        // list is ignored.
        for (std::size_t send = 0; send < sends_.size(); ++send) {
            auto& chain = sends_[send]->Lists;
            for (std::size_t index = 0; index < chain.size(); ++index) {
                if (&chain[index]->List == list) {
                    chain[index]->Completed = true;
                    completions_.push_back({send, index, list->Status, dispatcher_.Now()});
                }
            }
        }
    }
}

void BoundAdapter::Received(ndis::Adapter&, PNET_BUFFER_LIST lists, ULONG)
{
    // With a sink, each frame is copied into the reused frameScratch_ and passed on, so the sink
    // must copy what it keeps.
    if (sink_ != nullptr) {
        for (PNET_BUFFER_LIST list = lists; list != nullptr; list = list->Next) {
            for (PNET_BUFFER buffer = list->FirstNetBuffer; buffer != nullptr; buffer = buffer->Next) {
                CopyFrame(*buffer, frameScratch_);
                sink_->FrameReceived(frameScratch_);
            }
        }
    }
    // Runs only without a sink: each frame is kept in received_ with its time.
    for (PNET_BUFFER_LIST list = sink_ == nullptr ? lists : nullptr; list != nullptr; list = list->Next) {
        for (PNET_BUFFER buffer = list->FirstNetBuffer; buffer != nullptr; buffer = buffer->Next) {
            received_.push_back({FrameBytes(*buffer), dispatcher_.Now()});
        }
    }
    // Lists are held only when there is no sink. Each is unlinked and queued in held_ until
    // ReturnHeld or a revoke.
    if (holding_ && sink_ == nullptr) {
        for (PNET_BUFFER_LIST list = lists; list != nullptr;) {
            PNET_BUFFER_LIST next = list->Next;
            list->Next = nullptr; // the stack's own link while it holds the list
            held_.push_back(list);
            list = next;
        }
        return;
    }
    // Returned as soon as the indication is over.
    ndis::Adapter* adapter = &adapter_;
    // The return is posted so it happens after the indication, and is skipped if the adapter has
    // halted by then.
    dispatcher_.Post([adapter, lists] {
        if (adapter->CurrentState() != ndis::Adapter::State::Halted) {
            adapter->Return(lists);
        }
    }, "return of received lists");
}

// Only link-state indications are kept. Each is appended to linkStates_ with its time and passed
// to the sink if one is set.
void BoundAdapter::StatusIndicated(ndis::Adapter&, const NDIS_STATUS_INDICATION& indication)
{
    if (indication.StatusCode != NDIS_STATUS_LINK_STATE) {
        return;
    }
    const auto* state = static_cast<const NDIS_LINK_STATE*>(indication.StatusBuffer);
    linkStates_.push_back({state->MediaConnectState, state->MediaDuplexState, state->XmitLinkSpeed, state->RcvLinkSpeed,
                           dispatcher_.Now()});
    if (sink_ != nullptr) {
        sink_->LinkChanged(linkStates_.back());
    }
}

// Only records the completion; the wait in Request checks that the request matches its own.
void BoundAdapter::OidCompleted(ndis::Adapter&, PNDIS_OID_REQUEST request, NDIS_STATUS status)
{
    completedRequest_ = request;
    completedStatus_ = status;
}

// The adapter has taken back a held list: it leaves held_ so ReturnHeld cannot return it, and the
// count of revokes grows.
void BoundAdapter::Revoked(ndis::Adapter&, PNET_BUFFER_LIST list)
{
    held_.erase(std::remove(held_.begin(), held_.end(), list), held_.end());
    ++revoked_;
}

// Registers as NDIS's binder for its lifetime; the destructor unregisters.
NetworkStack::NetworkStack(ndis::Ndis& ndis) : ndis_(ndis) { ndis_.SetBinder(this); }

NetworkStack::~NetworkStack() { ndis_.SetBinder(nullptr); }

std::vector<BoundAdapter*> NetworkStack::Adapters() const
{
    std::vector<BoundAdapter*> all;
    for (const auto& adapter : adapters_) {
        all.push_back(adapter.get());
    }
    return all;
}

BoundAdapter* NetworkStack::Find(std::u16string_view instancePath) const
{
    // The newest binding of the instance: a device plugged again binds anew.
    for (auto it = adapters_.rbegin(); it != adapters_.rend(); ++it) {
        if ((*it)->InstancePath() == instancePath) {
            return it->get();
        }
    }
    return nullptr;
}

// The first binding over this adapter object.
BoundAdapter* NetworkStack::For(const ndis::Adapter* adapter) const
{
    for (const auto& bound : adapters_) {
        if (&bound->Ndis() == adapter) {
            return bound.get();
        }
    }
    return nullptr;
}

// A binding is made even for an adapter whose initialization failed, so Find still sees it. Only a
// successful adapter gets the protocol, its default power profile and a restart, in that order.
void NetworkStack::AdapterInitialized(ndis::Adapter& adapter)
{
    adapters_.push_back(std::make_unique<BoundAdapter>(adapter, Platform::Current().Dispatcher()));
    BoundAdapter& bound = *adapters_.back();
    if (adapter.InitStatus() != NDIS_STATUS_SUCCESS) {
        return;
    }
    adapter.SetProtocol(&bound);
    bound.PowerProfileChanged();
    bound.Restart();
}

// Bindings stay after a halt; each BoundAdapter call checks Halted() itself.
void NetworkStack::AdapterHalted(ndis::Adapter&) {}

} // namespace platform::net
