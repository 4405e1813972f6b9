// The transmit side: the send handler queues the stack's chains (or refuses
// them while the adapter is not ready or paused), the single transmit worker
// packs queued frames in order into NTB16 blocks (CDC NCM 1.0 3.2.1 and
// 3.3.1) built in place in a write carrier's buffer, cancellation takes
// queued chains out, and the quiescence completes what is still queued. A
// chain is completed as soon as its last frame is copied into a block.
#include "cdcncm/ndis6/ncm.h"

namespace x9trzvncm {
namespace {

// Queued lists are linked through MiniportReserved[0]; [1] is the list's
// cursor, the next net buffer of its chain to copy.
PNET_BUFFER_LIST& QueueLink(PNET_BUFFER_LIST List)
{
    return reinterpret_cast<PNET_BUFFER_LIST&>(NET_BUFFER_LIST_MINIPORT_RESERVED(List)[0]);
}

constexpr ULONG kNth16Signature = 0x484D434E; // "NCMH"
constexpr ULONG kNdp16Signature = 0x304D434E; // "NCM0": datagrams carry no CRC
constexpr USHORT kNth16Length = 12;
constexpr ULONG kNdp16HeaderLength = 8;
constexpr ULONG kNdp16EntryLength = 4;
// A block is at most 64 KiB - 1 long: its length is a 16-bit field.
constexpr ULONG kMostBlockLength = 0xFFFF;

// Byte offsets of the NTH16 fields.
constexpr ULONG kNthHeaderLength = 4;
constexpr ULONG kNthSequence = 6;
constexpr ULONG kNthBlockLength = 8;
constexpr ULONG kNthNdpIndex = 10;

PNET_BUFFER& Cursor(PNET_BUFFER_LIST List)
{
    return reinterpret_cast<PNET_BUFFER&>(NET_BUFFER_LIST_MINIPORT_RESERVED(List)[1]);
}

PNET_BUFFER_LIST& Owner(PNET_BUFFER Buffer)
{
    return reinterpret_cast<PNET_BUFFER_LIST&>(NET_BUFFER_MINIPORT_RESERVED(Buffer)[0]);
}

void PutWord(PUCHAR At, ULONG Value)
{
    At[0] = static_cast<UCHAR>(Value & 0xFF);
    At[1] = static_cast<UCHAR>(Value >> 8 & 0xFF);
}

void PutLong(PUCHAR At, ULONG Value)
{
    PutWord(At, Value & 0xFFFF);
    PutWord(At + 2, Value >> 16);
}

ULONG RoundUp(ULONG Value, ULONG Multiple) { return Multiple <= 1 ? Value : (Value + Multiple - 1) / Multiple * Multiple; }

// A block length that is a whole number of packets (and not the largest
// block the device takes) gets one more byte, so that the transfer ends with
// a short packet instead of needing a zero-length one.
ULONG WithShortPacket(PADAPTER_CONTEXT Adapter, ULONG Length)
{
    if (Length != Adapter->NtbOutMaxSize && Adapter->OutMaxPacketSize != 0 && Length % Adapter->OutMaxPacketSize == 0) {
        return Length + 1;
    }
    return Length;
}

// Takes the head of the send queue; the caller holds SendLock.
PNET_BUFFER_LIST RemoveQueueHeadLocked(PADAPTER_CONTEXT Adapter)
{
    PNET_BUFFER_LIST head = Adapter->SendQueueHead;
    if (head != nullptr) {
        Adapter->SendQueueHead = QueueLink(head);
        if (Adapter->SendQueueHead == nullptr) {
            Adapter->SendQueueTail = nullptr;
        }
        --Adapter->SendQueueCount;
        QueueLink(head) = nullptr;
    }
    return head;
}

PNET_BUFFER_LIST RemoveQueueHead(PADAPTER_CONTEXT Adapter)
{
    NdisAcquireSpinLock(&Adapter->SendLock);
    PNET_BUFFER_LIST head = RemoveQueueHeadLocked(Adapter);
    NdisReleaseSpinLock(&Adapter->SendLock);
    return head;
}

// Whether another largest frame and its table entry would still fit the
// block after Count datagrams.
BOOLEAN RoomForAnother(PADAPTER_CONTEXT Adapter, PUCHAR Buffer, ULONG Count)
{
    ULONG projected = NcmReadWord(Buffer + kNthBlockLength) + Adapter->DatagramPad + NCM_MAX_FRAME;
    projected = RoundUp(projected, Adapter->NdpOutDivisor);
    projected = RoundUp(projected, Adapter->NdpOutAlignment);
    projected += kNdp16EntryLength * (Count + 2) + kNdp16HeaderLength;
    projected = WithShortPacket(Adapter, projected);
    if (projected > kMostBlockLength) {
        return FALSE;
    }
    return Adapter->NtbOutMaxSize == 0 || projected <= Adapter->NtbOutMaxSize;
}

ULONG64 CountNetBuffers(PNET_BUFFER_LIST Chain)
{
    ULONG64 count = 0;
    for (PNET_BUFFER_LIST list = Chain; list != nullptr; list = NET_BUFFER_LIST_NEXT_NBL(list)) {
        for (PNET_BUFFER buffer = NET_BUFFER_LIST_FIRST_NB(list); buffer != nullptr; buffer = NET_BUFFER_NEXT_NB(buffer)) {
            ++count;
        }
    }
    return count;
}

// Sets Status on every list of the chain and gives it back; no lock is held.
void CompleteChain(PADAPTER_CONTEXT Adapter, PNET_BUFFER_LIST Chain, NDIS_STATUS Status)
{
    for (PNET_BUFFER_LIST list = Chain; list != nullptr; list = NET_BUFFER_LIST_NEXT_NBL(list)) {
        NET_BUFFER_LIST_STATUS(list) = Status;
    }
    NdisMSendNetBufferListsComplete(Adapter->AdapterHandle, Chain, 0);
}

} // namespace

void NcmSendNetBufferLists(NDIS_HANDLE AdapterContext, PNET_BUFFER_LIST NetBufferLists, NDIS_PORT_NUMBER, ULONG)
{
    auto* adapter = static_cast<PADAPTER_CONTEXT>(AdapterContext);
    if (!NcmIsReady(adapter)) {
        adapter->TxErrors += CountNetBuffers(NetBufferLists);
        CompleteChain(adapter, NetBufferLists, NDIS_STATUS_SEND_ABORTED);
        return;
    }
    if (adapter->Paused == 1) {
        CompleteChain(adapter, NetBufferLists, NDIS_STATUS_PAUSED);
        return;
    }
    NdisAcquireSpinLock(&adapter->SendLock);
    PNET_BUFFER first = NET_BUFFER_LIST_FIRST_NB(NetBufferLists);
    if (first == nullptr) {
        NdisReleaseSpinLock(&adapter->SendLock);
        adapter->TxErrors += CountNetBuffers(NetBufferLists);
        CompleteChain(adapter, NetBufferLists, NDIS_STATUS_SEND_ABORTED);
        return;
    }
    NET_BUFFER_LIST_MINIPORT_RESERVED(NetBufferLists)[1] = first;
    NET_BUFFER_MINIPORT_RESERVED(first)[0] = NetBufferLists;
    QueueLink(NetBufferLists) = nullptr;
    if (adapter->SendQueueTail == nullptr) {
        adapter->SendQueueHead = NetBufferLists;
    } else {
        QueueLink(adapter->SendQueueTail) = NetBufferLists;
    }
    adapter->SendQueueTail = NetBufferLists;
    ++adapter->SendQueueCount;
    NdisReleaseSpinLock(&adapter->SendLock);
    NcmScheduleTxWorker(adapter);
}

void NcmCancelSend(NDIS_HANDLE AdapterContext, PVOID CancelId)
{
    auto* adapter = static_cast<PADAPTER_CONTEXT>(AdapterContext);
    PNET_BUFFER_LIST cancelledHead = nullptr;
    PNET_BUFFER_LIST cancelledTail = nullptr;
    NdisAcquireSpinLock(&adapter->SendLock);
    PNET_BUFFER_LIST previous = nullptr;
    for (PNET_BUFFER_LIST list = adapter->SendQueueHead; list != nullptr;) {
        PNET_BUFFER_LIST next = QueueLink(list);
        // A chain whose cursor has moved past its first frame is partly in
        // blocks already: it is kept whole and goes on, so that no list is
        // reported aborted after frames of it were sent.
        const BOOLEAN started = Cursor(list) != NET_BUFFER_LIST_FIRST_NB(list);
        if (started || NDIS_GET_NET_BUFFER_LIST_CANCEL_ID(list) != CancelId) {
            previous = list;
            list = next;
            continue;
        }
        if (previous == nullptr) {
            adapter->SendQueueHead = next;
        } else {
            QueueLink(previous) = next;
        }
        if (adapter->SendQueueTail == list) {
            adapter->SendQueueTail = previous;
        }
        --adapter->SendQueueCount;
        QueueLink(list) = nullptr;
        if (cancelledTail == nullptr) {
            cancelledHead = list;
        } else {
            QueueLink(cancelledTail) = list;
        }
        cancelledTail = list;
        list = next;
    }
    NdisReleaseSpinLock(&adapter->SendLock);
    for (PNET_BUFFER_LIST list = cancelledHead; list != nullptr;) {
        PNET_BUFFER_LIST next = QueueLink(list);
        CompleteChain(adapter, list, NDIS_STATUS_REQUEST_ABORTED);
        list = next;
    }
}

void NcmCompleteQueuedSends(PADAPTER_CONTEXT Adapter, NDIS_STATUS Status)
{
    while (PNET_BUFFER_LIST head = RemoveQueueHead(Adapter)) {
        CompleteChain(Adapter, head, Status);
    }
}

void NcmBeginNtb(PADAPTER_CONTEXT Adapter, PUCHAR Buffer)
{
    if ((NcmDebugLevel() & NCM_DEBUG_ZERO_BLOCK) != 0) {
        NdisZeroMemory(Buffer, Adapter->NtbOutMaxSize);
    }
    PutLong(Buffer, kNth16Signature);
    PutWord(Buffer + kNthHeaderLength, kNth16Length);
    PutWord(Buffer + kNthSequence, Adapter->NtbSequence);
    // wBlockLength is the write position while the block is built.
    PutWord(Buffer + kNthBlockLength, RoundUp(kNth16Length, Adapter->NdpOutDivisor));
    PutWord(Buffer + kNthNdpIndex, 0);
    NCM_NDP16_STAGING& ndp = Adapter->NdpStaging;
    ndp.dwSignature = kNdp16Signature;
    ndp.wLength = 0;
    ndp.wNextNdpIndex = 0;
    ndp.Entries[0] = {0, 0};
}

BOOLEAN NcmAddDatagram(PADAPTER_CONTEXT Adapter, PUCHAR Buffer, PNET_BUFFER NetBuffer, ULONG Index)
{
    const ULONG length = NET_BUFFER_DATA_LENGTH(NetBuffer);
    if (NET_BUFFER_CURRENT_MDL(NetBuffer) == nullptr || length == 0) {
        return FALSE;
    }
    if (length > NCM_MAX_FRAME) {
        ++Adapter->TxErrors;
        return FALSE;
    }
    const ULONG offset = NcmReadWord(Buffer + kNthBlockLength) + Adapter->DatagramPad;
    // The frame's bytes, from CurrentMdlOffset in CurrentMdl on through the
    // descriptors chained after it. A descriptor whose pages cannot be
    // mapped leaves the frame unsent: it takes no entry and counts as an error.
    ULONG copied = 0;
    ULONG skip = NET_BUFFER_CURRENT_MDL_OFFSET(NetBuffer);
    for (PMDL mdl = NET_BUFFER_CURRENT_MDL(NetBuffer); mdl != nullptr && copied < length; mdl = mdl->Next) {
        const ULONG count = MmGetMdlByteCount(mdl);
        if (skip >= count) {
            skip -= count;
            continue;
        }
        const PUCHAR source = NcmSystemAddress(mdl);
        if (source == nullptr) {
            ++Adapter->TxErrors;
            return FALSE;
        }
        const ULONG take = count - skip < length - copied ? count - skip : length - copied;
        NdisMoveMemory(Buffer + offset + copied, source + skip, take);
        copied += take;
        skip = 0;
    }
    if (copied == 0) {
        return FALSE;
    }
    Adapter->NdpStaging.Entries[Index] = {static_cast<USHORT>(offset), static_cast<USHORT>(copied)};
    ++Adapter->TxFrames;
    Adapter->TxBytes += copied;
    PutWord(Buffer + kNthBlockLength, RoundUp(offset + copied, Adapter->NdpOutDivisor));
    return TRUE;
}

void NcmEndNtb(PADAPTER_CONTEXT Adapter, PUCHAR Buffer, ULONG Count)
{
    ++Adapter->NtbSequence;
    NCM_NDP16_STAGING& ndp = Adapter->NdpStaging;
    ndp.wLength = static_cast<USHORT>(kNdp16EntryLength * Count + kNdp16HeaderLength + kNdp16EntryLength);
    ndp.Entries[Count] = {0, 0};
    const ULONG ndpIndex = RoundUp(NcmReadWord(Buffer + kNthBlockLength), Adapter->NdpOutAlignment);
    PutWord(Buffer + kNthNdpIndex, ndpIndex);
    // The staging table is laid out as NDP16 is on the wire (little-endian fields).
    NdisMoveMemory(Buffer + ndpIndex, &ndp, ndp.wLength);
    PutWord(Buffer + kNthBlockLength, WithShortPacket(Adapter, ndpIndex + ndp.wLength));
}

void NcmTxWorker(PADAPTER_CONTEXT Adapter)
{
    if (!NcmIsReady(Adapter)) {
        NcmTxWorkerDone(Adapter);
        return;
    }
    WDFOBJECT carrier = nullptr;
    PUCHAR buffer = nullptr;
    if (!NT_SUCCESS(NcmTakeWriteCarrier(Adapter->Device, &carrier, &buffer))) {
        // A write completion or the timer starts the worker again.
        NcmTxWorkerDone(Adapter);
        return;
    }
    PNET_BUFFER_LIST head = RemoveQueueHead(Adapter);
    if (head == nullptr) {
        NcmReturnWriteCarrier(Adapter->Device, carrier);
        NcmTxWorkerDone(Adapter);
        return;
    }
    PNET_BUFFER current = Cursor(head);
    PNET_BUFFER_LIST currentList = Owner(current);
    NcmBeginNtb(Adapter, buffer);
    ULONG count = 0;
    while (current != nullptr) {
        if (NcmAddDatagram(Adapter, buffer, current, count)) {
            ++count;
        }
        if (NET_BUFFER_NEXT_NB(current) != nullptr) {
            current = NET_BUFFER_NEXT_NB(current);
            Owner(current) = currentList;
            Cursor(head) = current;
        } else {
            NET_BUFFER_LIST_STATUS(currentList) = NDIS_STATUS_SUCCESS;
            current = nullptr;
            // A later list without net buffers has nothing to send: it is
            // passed over and completed with the chain as aborted.
            for (currentList = NET_BUFFER_LIST_NEXT_NBL(currentList); currentList != nullptr;
                 currentList = NET_BUFFER_LIST_NEXT_NBL(currentList)) {
                current = NET_BUFFER_LIST_FIRST_NB(currentList);
                if (current != nullptr) {
                    break;
                }
                NET_BUFFER_LIST_STATUS(currentList) = NDIS_STATUS_SEND_ABORTED;
            }
            if (current != nullptr) {
                Owner(current) = currentList;
                Cursor(head) = current;
            } else {
                // Every frame of the chain is in a block: the stack has its buffers back now.
                NdisMSendNetBufferListsComplete(Adapter->AdapterHandle, head, 0);
                head = RemoveQueueHead(Adapter);
                if (head != nullptr) {
                    current = Cursor(head);
                    currentList = Owner(current);
                }
            }
        }
        if (count >= NCM_MAX_DATAGRAMS || (Adapter->NtbOutMaxDatagrams != 0 && count >= Adapter->NtbOutMaxDatagrams)) {
            break;
        }
        if (!RoomForAnother(Adapter, buffer, count)) {
            break;
        }
    }
    if (current != nullptr) {
        // The chain in hand goes on in the next block, before anything queued after it.
        NdisAcquireSpinLock(&Adapter->SendLock);
        QueueLink(head) = Adapter->SendQueueHead;
        Adapter->SendQueueHead = head;
        if (Adapter->SendQueueTail == nullptr) {
            Adapter->SendQueueTail = head;
        }
        ++Adapter->SendQueueCount;
        NdisReleaseSpinLock(&Adapter->SendLock);
    }
    if (count == 0) {
        // Every frame of the pass was too long, empty or unreadable: a block
        // with an empty table is not valid NTB16, so none is sent and the
        // sequence number stays for the next block.
        NcmReturnWriteCarrier(Adapter->Device, carrier);
    } else {
        NcmEndNtb(Adapter, buffer, count);
        if (!NT_SUCCESS(NcmSubmitWrite(Adapter->Device, carrier, count))) {
            Adapter->TxErrors += count;
        }
    }
    NcmTxWorkerDone(Adapter);
    NcmScheduleTxWorker(Adapter);
}

} // namespace x9trzvncm
