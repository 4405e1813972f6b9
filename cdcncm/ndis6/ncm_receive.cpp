// The receive side: completed bulk-IN reads wait as received-block records;
// the receive worker parses each NTB16 block (CDC NCM 1.0 3.2 and 3.3),
// copies every datagram into one of 128 prebuilt receive slots and
// indicates it as a one-frame list; the stack returns the lists later. A
// block never read beyond the bytes its transfer brought.
#include "cdcncm/ndis6/ncm.h"


namespace x9trzvncm {
namespace {

// Parses received NCM transfer blocks and hands their datagrams to NDIS one frame at a time.
// NcmQueueReceivedNtb queues a completed read carrier as a block record and schedules NcmRxWorker.
// The worker passes the head block to NcmParseNtb, which checks the NTH16 and NDP16 headers
// against the received length. It then copies as many datagrams as there are free receive slots
// and resumes at NextEntry on the next run. NcmReturnNetBufferLists puts slots back on the free
// list, reschedules the worker after a block's last datagram, and signals RxReturnedEvent once no
// indicated list is outstanding. RxNtbLock guards the block lists and RxSlotLock the free slots.
constexpr ULONG kNth16Signature = 0x484D434E; // "NCMH"
constexpr ULONG kNdp16Signature = 0x304D434E; // "NCM0": datagrams without CRC
constexpr ULONG kNth16Length = 12;
constexpr ULONG kNdp16HeaderLength = 8;

// Reads back the slot pointer that NcmBuildRxSlots stored in the list's first miniport-reserved
// field.
PNCM_RX_SLOT SlotOf(PNET_BUFFER_LIST List) { return static_cast<PNCM_RX_SLOT>(NET_BUFFER_LIST_MINIPORT_RESERVED(List)[0]); }

// Accepts a slot whose build stopped partway, since List is null for it.
void FreeSlot(NCM_RX_SLOT& slot)
{
    PNET_BUFFER_LIST list = slot.List;
    if (list == nullptr) {
        return;
    }
    PNET_BUFFER buffer = NET_BUFFER_LIST_FIRST_NB(list);
    if (buffer != nullptr) {
        PMDL mdl = NET_BUFFER_FIRST_MDL(buffer);
        if (mdl != nullptr) {
            // Parsing shrinks ByteCount to the frame length, so the full slot size is put back
            // before the MDL is freed.
            mdl->ByteCount = slot.Adapter->RxSlotSize;
            // The MDL and the net buffer are unlinked before each is freed, so nothing freed is
            // still reachable from the list.
            NET_BUFFER_FIRST_MDL(buffer) = nullptr;
            NET_BUFFER_CURRENT_MDL(buffer) = nullptr;
            NdisFreeMdl(mdl);
        }
        NET_BUFFER_LIST_FIRST_NB(list) = nullptr;
        NdisFreeNetBuffer(buffer);
    }
    NdisFreeNetBufferList(list);
    slot.List = nullptr;
}

// Whether each datagram up to the first terminator that is short enough to
// be copied lies within the Limit bytes of the block.
BOOLEAN DatagramsWithin(const UCHAR* Ndp, ULONG Entries, ULONG Limit)
{
    for (ULONG k = 0; k < Entries; ++k) {
        // Each NDP16 entry is 4 bytes after the 8-byte header: a 16-bit index, then a 16-bit
        // length.
        const UCHAR* entry = Ndp + kNdp16HeaderLength + 4 * k;
        const ULONG index = NcmReadWord(entry);
        const ULONG length = NcmReadWord(entry + 2);
        if (length == 0) {
            return TRUE;
        }
        // Datagrams too long for a frame are not checked here because the parser skips them
        // without reading; for example index 100 with length 60 and a limit of 150 fails.
        if (length <= NCM_MAX_FRAME && index + length > Limit) {
            return FALSE;
        }
    }
    return TRUE;
}

// Drops the block at the head: its carrier goes back and one new read takes its place.
void FinishHead(PADAPTER_CONTEXT Adapter, PNCM_RX_NTB Record)
{
    // Record must be the list head: the head is removed, not Record itself looked up.
    NcmReturnReadCarrier(Adapter->Device, Record->Carrier);
    NdisAcquireSpinLock(&Adapter->RxNtbLock);
    NcmRemoveHead(&Adapter->RxNtbList);
    Record->Carrier = nullptr;
    NcmInsertTail(&Adapter->FreeRxNtbList, &Record->Link);
    NdisReleaseSpinLock(&Adapter->RxNtbLock);
    // One new read replaces the returned carrier, which keeps the number of posted reads steady.
    NcmSubmitRead(Adapter->Device);
}

} // namespace

PUCHAR NcmSystemAddress(PMDL Mdl)
{
    // An MDL that is already mapped or comes from nonpaged pool has a usable MappedSystemVa; any
    // other MDL is mapped now and yields null if mapping fails.
    if ((Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) != 0) {
        return static_cast<PUCHAR>(Mdl->MappedSystemVa);
    }
    return static_cast<PUCHAR>(MmMapLockedPagesSpecifyCache(Mdl, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority));
}

NTSTATUS NcmBuildRxSlots(PADAPTER_CONTEXT Adapter)
{
    for (ULONG i = 0; i < NCM_RX_SLOTS; ++i) {
        NCM_RX_SLOT& slot = Adapter->RxSlots[i];
        slot.Adapter = Adapter;
        // Slot i owns RxSlotSize bytes at offset i times RxSlotSize in RxBuffer; slot 3, for
        // example, starts at 3 times RxSlotSize.
        PMDL mdl = NdisAllocateMdl(Adapter->AdapterHandle, Adapter->RxBuffer + i * Adapter->RxSlotSize, Adapter->RxSlotSize);
        if (mdl == nullptr) {
            // On failure, the slots already built stay in place for NcmFreeRxSlots, and this
            // slot's partial pieces are freed here.
            return STATUS_UNSUCCESSFUL;
        }
        mdl->Next = nullptr;
        PNET_BUFFER buffer = NdisAllocateNetBuffer(Adapter->NbPool, mdl, 0, Adapter->RxSlotSize);
        if (buffer == nullptr) {
            NdisFreeMdl(mdl);
            return STATUS_UNSUCCESSFUL;
        }
        NET_BUFFER_CURRENT_MDL(buffer) = mdl;
        NET_BUFFER_CURRENT_MDL_OFFSET(buffer) = 0;
        NET_BUFFER_NEXT_NB(buffer) = nullptr;
        PNET_BUFFER_LIST list = NdisAllocateNetBufferList(Adapter->NblPool, 0, 0);
        if (list == nullptr) {
            NdisFreeNetBuffer(buffer);
            NdisFreeMdl(mdl);
            return STATUS_UNSUCCESSFUL;
        }
        NET_BUFFER_LIST_FIRST_NB(list) = buffer;
        NET_BUFFER_LIST_MINIPORT_RESERVED(list)[0] = &slot;
        slot.List = list;
        NcmInsertTail(&Adapter->FreeRxSlotList, &slot.Link);
    }
    return STATUS_SUCCESS;
}

void NcmFreeRxSlots(PADAPTER_CONTEXT Adapter)
{
    for (NCM_RX_SLOT& slot : Adapter->RxSlots) {
        FreeSlot(slot);
    }
}

NTSTATUS NcmQueueReceivedNtb(PADAPTER_CONTEXT Adapter, WDFOBJECT Carrier)
{
    NdisAcquireSpinLock(&Adapter->RxNtbLock);
    NCM_LIST_ENTRY* entry = NcmRemoveHead(&Adapter->FreeRxNtbList);
    // With no free record, the carrier is not queued and the caller gets
    // STATUS_INSUFFICIENT_RESOURCES.
    if (entry == nullptr) {
        NdisReleaseSpinLock(&Adapter->RxNtbLock);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* record = reinterpret_cast<PNCM_RX_NTB>(entry);
    record->Carrier = Carrier;
    // A NextEntry of zero makes the parser run the whole-block bounds check before it indicates
    // anything.
    record->NextEntry = 0;
    NcmInsertTail(&Adapter->RxNtbList, &record->Link);
    NdisReleaseSpinLock(&Adapter->RxNtbLock);
    NcmScheduleRxWorker(Adapter);
    return STATUS_SUCCESS;
}

void NcmRxWorker(PADAPTER_CONTEXT Adapter)
{
    if (!NcmIsReady(Adapter) || Adapter->Paused == 1) {
        NcmRxWorkerDone(Adapter);
        return;
    }
    NdisAcquireSpinLock(&Adapter->RxSlotLock);
    // Without a free slot nothing can be indicated, so the worker stops; a returned slot that was
    // last of its block schedules it again.
    const LONG freeSlots = Adapter->FreeRxSlotList.Count;
    NdisReleaseSpinLock(&Adapter->RxSlotLock);
    if (freeSlots == 0) {
        NcmRxWorkerDone(Adapter);
        return;
    }
    NdisAcquireSpinLock(&Adapter->RxNtbLock);
    // The pass is bounded by the number of blocks waiting now, so blocks queued during the pass
    // wait for the rescheduled run.
    LONG waiting = Adapter->RxNtbList.Count;
    auto* record = reinterpret_cast<PNCM_RX_NTB>(NcmPeekHead(&Adapter->RxNtbList));
    NdisReleaseSpinLock(&Adapter->RxNtbLock);
    if (record == nullptr) {
        NcmRxWorkerDone(Adapter);
        return;
    }
    while (record != nullptr && waiting > 0) {
        BOOLEAN blockDone = FALSE;
        const NTSTATUS status = NcmParseNtb(Adapter, record, &blockDone);
        if (status == STATUS_INSUFFICIENT_RESOURCES) {
            // Slots have run out, so the head block keeps its NextEntry and resumes later.
            break;
        }
        // Blocks that are rejected or fully consumed both release their carrier; a block cut short
        // by the slot count stays at the head for the next loop turn.
        if (!NT_SUCCESS(status) || blockDone) {
            FinishHead(Adapter, record);
            NdisAcquireSpinLock(&Adapter->RxNtbLock);
            record = reinterpret_cast<PNCM_RX_NTB>(NcmPeekHead(&Adapter->RxNtbList));
            NdisReleaseSpinLock(&Adapter->RxNtbLock);
        }
        if (!NcmIsReady(Adapter)) {
            break;
        }
        --waiting;
    }
    NcmRxWorkerDone(Adapter);
    // The worker reschedules itself after every full pass; the next run stops early if there is
    // nothing to do.
    NcmScheduleRxWorker(Adapter);
}

NTSTATUS NcmParseNtb(PADAPTER_CONTEXT Adapter, PNCM_RX_NTB Record, BOOLEAN* BlockDone)
{
    *BlockDone = FALSE;
    if (!NcmIsReady(Adapter) || Record == nullptr || Record->Carrier == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    const OBJECT_CONTEXT* carrier = NcmGetCarrierContext(Record->Carrier);
    const PUCHAR block = carrier->Buffer;
    // Everything read lies within the bytes the transfer brought.
    const ULONG limit = carrier->ReceivedLength;
    // The NTH16 must fit in the received bytes, carry its signature, and state a header length of
    // 12; the NDP index is read from offset 10.
    if (limit < kNth16Length || NcmReadLong(block) != kNth16Signature || NcmReadWord(block + 4) != kNth16Length) {
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG ndpIndex = NcmReadWord(block + 10);
    if (ndpIndex < kNth16Length || ndpIndex + kNdp16HeaderLength > limit) {
        return STATUS_UNSUCCESSFUL;
    }
    const PUCHAR ndp = block + ndpIndex;
    const ULONG ndpLength = NcmReadWord(ndp + 4);
    // NCM 1.0 3.3.1: the NDP16 holds at least one datagram and the terminator.
    if (NcmReadLong(ndp) != kNdp16Signature || ndpLength < 16 || ndpIndex + ndpLength > limit) {
        return STATUS_UNSUCCESSFUL;
    }
    // The number of 4-byte entries; an NDP length of 16 gives 2, one datagram plus the terminator,
    // and the terminator's length word lies at NDP offset 14.
    ULONG entries = (ndpLength - kNdp16HeaderLength) / 4;
    if (NcmReadWord(ndp + kNdp16HeaderLength + 4 * (entries - 1) + 2) != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    // Before anything of the block is indicated: every datagram that would
    // be copied lies within the bytes received. A block that points past
    // them is refused whole, as one with a bad header is.
    if (Record->NextEntry == 0 && !DatagramsWithin(ndp, entries, limit)) {
        return STATUS_UNSUCCESSFUL;
    }
    NdisAcquireSpinLock(&Adapter->RxSlotLock);
    const ULONG freeSlots = static_cast<ULONG>(Adapter->FreeRxSlotList.Count);
    NdisReleaseSpinLock(&Adapter->RxSlotLock);
    if (freeSlots == 0) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Each call indicates at most as many datagrams as there are free slots; with 3 free and 10
    // entries, three are handled and NextEntry holds the place.
    if (freeSlots < entries) {
        entries = freeSlots;
    }
    ULONG k = Record->NextEntry;
    const ULONG total = (ndpLength - kNdp16HeaderLength) / 4;
    for (ULONG done = 0; done < entries && k < total; ++done) {
        const PUCHAR entry = ndp + kNdp16HeaderLength + 4 * k;
        const ULONG index = NcmReadWord(entry);
        const ULONG length = NcmReadWord(entry + 2);
        if (length == 0) {
            *BlockDone = TRUE;
            break;
        }
        if (length > NCM_MAX_FRAME) {
            // Too long for an Ethernet frame: skipped and counted.
            ++Adapter->RxErrors;
            // NextEntry advances on every path that consumes an entry, so a resumed call never
            // repeats a datagram.
            Record->NextEntry = ++k;
            continue;
        }
        if (index + length > limit) {
            return STATUS_UNSUCCESSFUL; // refused before anything was indicated
        }
        NdisAcquireSpinLock(&Adapter->RxSlotLock);
        auto* slot = reinterpret_cast<PNCM_RX_SLOT>(NcmRemoveHead(&Adapter->FreeRxSlotList));
        NdisReleaseSpinLock(&Adapter->RxSlotLock);
        if (slot == nullptr) {
            break;
        }
        PNET_BUFFER_LIST list = slot->List;
        PNET_BUFFER buffer = NET_BUFFER_LIST_FIRST_NB(list);
        PMDL mdl = NET_BUFFER_FIRST_MDL(buffer);
        const PUCHAR target = NcmSystemAddress(mdl);
        if (target == nullptr) {
            // The slot cannot be written: the frame is dropped and counted,
            // the slot stays free.
            NdisAcquireSpinLock(&Adapter->RxSlotLock);
            // The slot goes back at the head, so the next attempt takes the same slot again.
            NcmInsertHead(&Adapter->FreeRxSlotList, &slot->Link);
            NdisReleaseSpinLock(&Adapter->RxSlotLock);
            ++Adapter->RxErrors;
            Record->NextEntry = ++k;
            continue;
        }
        mdl->Next = nullptr;
        NdisMoveMemory(target, block + index, length);
        // ByteCount and DataLength both become the frame length; FreeSlot restores ByteCount to
        // the slot size.
        mdl->ByteCount = length;
        NET_BUFFER_DATA_LENGTH(buffer) = length;
        ++Adapter->RxFrames;
        Adapter->RxBytes += length;
        Record->NextEntry = ++k;
        NET_BUFFER_LIST_FIRST_NB(list) = buffer;
        NET_BUFFER_LIST_STATUS(list) = NDIS_STATUS_SUCCESS;
        NET_BUFFER_LIST_NEXT_NBL(list) = nullptr;
        list->Flags = 0;
        // The flag marks the datagram just before the terminator; returning that slot reschedules
        // the worker.
        slot->LastOfBlock = k < total && NcmReadWord(ndp + kNdp16HeaderLength + 4 * k + 2) == 0 ? 1 : 0;
        // The outstanding count rises and the event is cleared before the indication, so a return
        // that comes in at once still finds the event cleared.
        NcmAtomic(Adapter->RxIndicatedCount).fetch_add(1);
        KeClearEvent(&Adapter->RxReturnedEvent);
        NdisMIndicateReceiveNetBufferLists(Adapter->AdapterHandle, list, NDIS_DEFAULT_PORT_NUMBER, 1, 0);
    }
    return STATUS_SUCCESS;
}

void NcmReturnNetBufferLists(NDIS_HANDLE AdapterContext, PNET_BUFFER_LIST NetBufferLists, ULONG)
{
    auto* adapter = static_cast<PADAPTER_CONTEXT>(AdapterContext);
    BOOLEAN lastOfBlock = FALSE;
    // Starting at 1 means an empty chain never sets the event.
    LONG left = 1;
    NdisAcquireSpinLock(&adapter->RxSlotLock);
    for (PNET_BUFFER_LIST list = NetBufferLists; list != nullptr;) {
        PNET_BUFFER_LIST next = NET_BUFFER_LIST_NEXT_NBL(list);
        PNCM_RX_SLOT slot = SlotOf(list);
        lastOfBlock = lastOfBlock || slot->LastOfBlock != 0;
        NET_BUFFER_LIST_NEXT_NBL(list) = nullptr;
        left = NcmAtomic(adapter->RxIndicatedCount).fetch_sub(1) - 1;
        NcmInsertTail(&adapter->FreeRxSlotList, &slot->Link);
        list = next;
    }
    NdisReleaseSpinLock(&adapter->RxSlotLock);
    if (lastOfBlock) {
        NcmScheduleRxWorker(adapter);
    }
    if (left == 0) {
        // The event is set once the last outstanding indicated list has come back, so anything
        // waiting on it knows no slot is still with the stack.
        KeSetEvent(&adapter->RxReturnedEvent, 0, FALSE);
    }
}

void NcmFlushReceivedNtbs(PADAPTER_CONTEXT Adapter)
{
    // Without a device, no carrier can be returned, so the queued records are left alone.
    if (Adapter->Device == nullptr) {
        return;
    }
    NdisAcquireSpinLock(&Adapter->RxNtbLock);
    while (NCM_LIST_ENTRY* entry = NcmRemoveHead(&Adapter->RxNtbList)) {
        auto* record = reinterpret_cast<PNCM_RX_NTB>(entry);
        NcmReturnReadCarrier(Adapter->Device, record->Carrier);
        record->Carrier = nullptr;
        NcmInsertTail(&Adapter->FreeRxNtbList, &record->Link);
    }
    NdisReleaseSpinLock(&Adapter->RxNtbLock);
}

} // namespace x9trzvncm
