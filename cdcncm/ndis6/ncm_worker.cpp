// The machinery the data path shares: the readiness test, the two
// single-instance workers and the 10 ms timer that kicks them, the work
// records that carry link notifications and power requests to work items,
// and the quiescence wait of pause, halt, power-down and surprise removal.
#include "cdcncm/ndis6/ncm.h"


namespace x9trzvncm {
namespace {

NTSTATUS ScheduleWorker(PADAPTER_CONTEXT Adapter, LONG& count, KEVENT& idle, NDIS_HANDLE workItem,
                        NDIS_IO_WORKITEM_FUNCTION routine)
{
    // A adapter that is not ready gets no worker queued, so nothing is left for the quiescence
    // wait to wait on.
    if (!NcmIsReady(Adapter)) {
        return STATUS_UNSUCCESSFUL;
    }
    // Count goes 0 to 1 for the winning caller; a second caller sees 2, undoes its own increment
    // and fails, so at most one worker of each kind is queued or running.
    if (NcmAtomic(count).fetch_add(1) + 1 > 1) {
        NcmAtomic(count).fetch_sub(1);
        return STATUS_UNSUCCESSFUL;
    }
    // The idle event is cleared before queueing so that a quiescence wait started now blocks until
    // WorkerDone sets it again.
    KeClearEvent(&idle);
    NdisQueueIoWorkItem(workItem, routine, Adapter);
    return STATUS_SUCCESS;
}

// Must follow each successful schedule; otherwise the count stays at 1 and every later schedule of
// that worker is refused.
void WorkerDone(LONG& count, KEVENT& idle)
{
    NcmAtomic(count).fetch_sub(1);
    KeSetEvent(&idle, 0, FALSE);
}

} // namespace

// Waits at most two seconds and ignores the result, so callers carry on after the timeout whether
// or not the event was signalled.
void NcmWaitTwoSeconds(PKEVENT Event, BOOLEAN Alertable)
{
    LARGE_INTEGER timeout;
    timeout.QuadPart = WDF_REL_TIMEOUT_IN_SEC(2);
    KeWaitForSingleObject(Event, Executive, KernelMode, Alertable, &timeout);
}

void NcmInitializeCountedList(NCM_COUNTED_LIST* List)
{
    List->Head.Flink = &List->Head;
    List->Head.Blink = &List->Head;
    List->Count = 0;
}

// The links are not protected here, only the count is atomic; the callers in this file hold
// WorkLock around it.
void NcmInsertTail(NCM_COUNTED_LIST* List, NCM_LIST_ENTRY* Entry)
{
    Entry->Flink = &List->Head;
    Entry->Blink = List->Head.Blink;
    List->Head.Blink->Flink = Entry;
    List->Head.Blink = Entry;
    NcmAtomic(List->Count).fetch_add(1);
}

void NcmInsertHead(NCM_COUNTED_LIST* List, NCM_LIST_ENTRY* Entry)
{
    Entry->Blink = &List->Head;
    Entry->Flink = List->Head.Flink;
    List->Head.Flink->Blink = Entry;
    List->Head.Flink = Entry;
    NcmAtomic(List->Count).fetch_add(1);
}

// A null Flink is treated as empty too, like a list that was never initialized; the removed
// entry's links are nulled.
NCM_LIST_ENTRY* NcmRemoveHead(NCM_COUNTED_LIST* List)
{
    NCM_LIST_ENTRY* entry = List->Head.Flink;
    if (entry == &List->Head || entry == nullptr) {
        return nullptr;
    }
    List->Head.Flink = entry->Flink;
    entry->Flink->Blink = &List->Head;
    entry->Flink = entry->Blink = nullptr;
    NcmAtomic(List->Count).fetch_sub(1);
    return entry;
}

NCM_LIST_ENTRY* NcmPeekHead(NCM_COUNTED_LIST* List)
{
    NCM_LIST_ENTRY* entry = List->Head.Flink;
    return entry == &List->Head ? nullptr : entry;
}

// All four must hold: a device, running, hardware ready, and a connect state other than
// disconnected.
BOOLEAN NcmIsReady(PADAPTER_CONTEXT Adapter)
{
    return Adapter->Device != nullptr && NcmDeviceRunning(Adapter->Device) &&
           Adapter->HardwareStatus == NdisHardwareStatusReady &&
           Adapter->MediaConnectState != MediaConnectStateDisconnected;
}

NTSTATUS NcmScheduleTxWorker(PADAPTER_CONTEXT Adapter)
{
    return ScheduleWorker(Adapter, Adapter->TxWorkerCount, Adapter->TxIdleEvent, Adapter->TxWorkItem, NcmTxWorkItem);
}

NTSTATUS NcmScheduleRxWorker(PADAPTER_CONTEXT Adapter)
{
    return ScheduleWorker(Adapter, Adapter->RxWorkerCount, Adapter->RxIdleEvent, Adapter->RxWorkItem, NcmRxWorkItem);
}

void NcmTxWorkerDone(PADAPTER_CONTEXT Adapter) { WorkerDone(Adapter->TxWorkerCount, Adapter->TxIdleEvent); }

void NcmRxWorkerDone(PADAPTER_CONTEXT Adapter) { WorkerDone(Adapter->RxWorkerCount, Adapter->RxIdleEvent); }

void NcmTxWorkItem(PVOID Context, NDIS_HANDLE) { NcmTxWorker(static_cast<PADAPTER_CONTEXT>(Context)); }

void NcmRxWorkItem(PVOID Context, NDIS_HANDLE) { NcmRxWorker(static_cast<PADAPTER_CONTEXT>(Context)); }

// Takes a free record under WorkLock and copies the parameters and queues the item outside it; an
// empty free list fails with STATUS_INSUFFICIENT_RESOURCES. Parameters, when given, is copied for
// the full size of the record's array.
NTSTATUS NcmQueueWork(PADAPTER_CONTEXT Adapter, NDIS_IO_WORKITEM_FUNCTION Routine, const ULONG* Parameters,
                      PNDIS_OID_REQUEST Request)
{
    NdisAcquireSpinLock(&Adapter->WorkLock);
    // A link notification is never lost for want of a record: it is folded
    // into the jobs waiting for their turn, and the stack still hears the
    // handset's last word.
    if (Routine == NcmLinkWork && NcmFoldLinkJobLocked(Adapter, Parameters)) {
        NdisReleaseSpinLock(&Adapter->WorkLock);
        return STATUS_SUCCESS;
    }
    NCM_LIST_ENTRY* entry = NcmRemoveHead(&Adapter->FreeWorkList);
    if (entry == nullptr) {
        NdisReleaseSpinLock(&Adapter->WorkLock);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* record = reinterpret_cast<PNCM_WORK_RECORD>(entry);
    // Link jobs take a ticket in arrival order; their routine runs them in it.
    record->LinkReady = FALSE;
    if (Routine == NcmLinkWork) {
        // The ticket is taken under WorkLock, so tickets follow the order in which callers got the
        // lock.
        record->LinkTicket = Adapter->LinkTicketNext++;
    }
    NdisReleaseSpinLock(&Adapter->WorkLock);
    if (Parameters != nullptr) {
        NdisMoveMemory(record->Parameters, Parameters, sizeof(record->Parameters));
    } else {
        NdisZeroMemory(record->Parameters, sizeof(record->Parameters));
    }
    record->Request = Request;
    // Cleared before queueing so that NcmQuiesceFrom waits for this record until NcmReleaseWork
    // sets it.
    KeClearEvent(&record->Event);
    NdisQueueIoWorkItem(record->WorkItem, Routine, record);
    return STATUS_SUCCESS;
}

void NcmReleaseWork(PADAPTER_CONTEXT Adapter, PNCM_WORK_RECORD Record)
{
    // The event is set before the record goes back on the free list.
    KeSetEvent(&Record->Event, 0, FALSE);
    NdisAcquireSpinLock(&Adapter->WorkLock);
    NcmInsertTail(&Adapter->FreeWorkList, &Record->Link);
    NdisReleaseSpinLock(&Adapter->WorkLock);
}

void NcmQuiesce(PADAPTER_CONTEXT Adapter, BOOLEAN PauseMode) { NcmQuiesceFrom(Adapter, PauseMode, nullptr); }

// Self is skipped so that a work routine quiescing from inside its own record does not wait two
// seconds on an event set only at its release. Each wait is bounded, so quiescence finishes even
// if something never signals. Received blocks are flushed only when not pausing.
void NcmQuiesceFrom(PADAPTER_CONTEXT Adapter, BOOLEAN PauseMode, PNCM_WORK_RECORD Self)
{
    NcmWaitTwoSeconds(&Adapter->RxReturnedEvent, TRUE);
    NcmWaitTwoSeconds(&Adapter->TxIdleEvent, TRUE);
    NcmWaitTwoSeconds(&Adapter->RxIdleEvent, TRUE);
    for (NCM_WORK_RECORD& record : Adapter->WorkRecords) {
        if (record.WorkItem != nullptr && &record != Self) {
            NcmWaitTwoSeconds(&record.Event, TRUE);
        }
    }
    if (!PauseMode) {
        NcmFlushReceivedNtbs(Adapter);
    }
    NcmCompleteQueuedSends(Adapter, PauseMode ? NDIS_STATUS_PAUSED : NDIS_STATUS_SEND_ABORTED);
}

void NcmStartWorkerTimer(PADAPTER_CONTEXT Adapter)
{
    LARGE_INTEGER due;
    // Units are 100 ns, negative for relative: 100000 × 100 ns = 10 ms, repeating every 10 ms.
    due.QuadPart = -100000; // 10 ms, relative
    NdisSetTimerObject(Adapter->Timer, due, 10, nullptr);
}

void NcmTimerFunction(PVOID, PVOID FunctionContext, PVOID, PVOID)
{
    auto* adapter = static_cast<PADAPTER_CONTEXT>(FunctionContext);
    // Both schedule results are ignored; a worker that is already scheduled just makes that call
    // fail.
    if (NcmIsReady(adapter) && adapter->Paused == 0) {
        NcmScheduleRxWorker(adapter);
        NcmScheduleTxWorker(adapter);
    }
}

} // namespace x9trzvncm
