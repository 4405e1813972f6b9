// The transmit side: the send handler queues the stack's chains (or refuses
// them while the adapter is not ready or paused), cancellation takes queued
// chains out, and the quiescence completes what is still queued. The
// transmit worker that packs queued frames into NTB16 blocks on the write
// carriers starts from NcmTxWorker.
#include "cdcncm/ndis6/ncm.h"

namespace x9trzvncm {
namespace {

// Queued lists are linked through MiniportReserved[0]; [1] is the list's
// cursor, the next net buffer of its chain to copy.
PNET_BUFFER_LIST& QueueLink(PNET_BUFFER_LIST List)
{
    return reinterpret_cast<PNET_BUFFER_LIST&>(NET_BUFFER_LIST_MINIPORT_RESERVED(List)[0]);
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
        if (NDIS_GET_NET_BUFFER_LIST_CANCEL_ID(list) != CancelId) {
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
    for (;;) {
        NdisAcquireSpinLock(&Adapter->SendLock);
        PNET_BUFFER_LIST head = Adapter->SendQueueHead;
        if (head != nullptr) {
            Adapter->SendQueueHead = QueueLink(head);
            if (Adapter->SendQueueHead == nullptr) {
                Adapter->SendQueueTail = nullptr;
            }
            --Adapter->SendQueueCount;
            QueueLink(head) = nullptr;
        }
        NdisReleaseSpinLock(&Adapter->SendLock);
        if (head == nullptr) {
            return;
        }
        CompleteChain(Adapter, head, Status);
    }
}

void NcmTxWorker(PADAPTER_CONTEXT Adapter)
{
    // Packing queued frames into transfer blocks is not built yet: queued
    // chains wait here until a pause, halt, power-down or removal completes them.
    NcmTxWorkerDone(Adapter);
}

} // namespace x9trzvncm
