// The 16 transfer carriers (8 reads, 8 writes), each a framework object with
// one request and one preallocated buffer, their submission and completion,
// and the starting and stopping of all USB I/O, the notification reader
// included. Nothing here allocates once the carriers are built.
#include "cdcncm/ndis6/ncm.h"


namespace x9trzvncm {
namespace {

// Takes the first carrier of a direction's collection; the caller holds its lock.
NTSTATUS TakeCarrierLocked(BOOLEAN enabled, WDFCOLLECTION collection, LONG& outstanding, KEVENT& idle,
                           WDFOBJECT* carrier)
{
    // A disabled direction is refused before the collection is touched. Once NcmUsbStop clears the
    // flag under this lock, no new transfer can take a carrier.
    if (!enabled) {
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    // Every carrier of this direction is already out, so the caller gets a failure rather than a
    // wait.
    if (WdfCollectionGetCount(collection) == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    *carrier = WdfCollectionGetFirstItem(collection);
    // Index 0 is the item just fetched. Removing it makes the carrier the caller's until it is
    // returned.
    WdfCollectionRemoveItem(collection, 0);
    // The count rises and the idle event is cleared together under the lock. The waits in
    // NcmUsbStop therefore block until this carrier comes back.
    NcmAtomic(outstanding).fetch_add(1);
    KeClearEvent(&idle);
    return STATUS_SUCCESS;
}

// Puts a carrier back; the caller holds its direction's lock.
void ReturnCarrierLocked(WDFCOLLECTION collection, LONG& outstanding, KEVENT& idle, WDFOBJECT carrier)
{
    WdfCollectionAdd(collection, carrier);
    // fetch_sub returns the old value. With one carrier out, it returns 1 and 1 - 1 is 0, so the
    // last carrier back sets the idle event and releases a waiter in NcmUsbStop.
    if (NcmAtomic(outstanding).fetch_sub(1) - 1 == 0) {
        KeSetEvent(&idle, 0, FALSE);
    }
}

// Binds the read fields to ReturnCarrierLocked; the caller holds ReadLock.
void ReturnReadCarrierLocked(PDEVICE_CONTEXT Context, WDFOBJECT Carrier)
{
    ReturnCarrierLocked(Context->FreeReadCarriers, Context->ReadsOutstanding, Context->ReadsIdleEvent, Carrier);
}

// Binds the write fields to ReturnCarrierLocked; the caller holds WriteLock.
void ReturnWriteCarrierLocked(PDEVICE_CONTEXT Context, WDFOBJECT Carrier)
{
    ReturnCarrierLocked(Context->FreeWriteCarriers, Context->WritesOutstanding, Context->WritesIdleEvent, Carrier);
}

// Reuses the carrier's request, formats it for the pipe and sends it.
NTSTATUS SendCarrier(WDFUSBPIPE Pipe, WDFOBJECT Carrier, ULONG Length, BOOLEAN IsRead)
{
    OBJECT_CONTEXT* carrier = NcmGetCarrierContext(Carrier);
    WDF_REQUEST_REUSE_PARAMS reuse;
    WDF_REQUEST_REUSE_PARAMS_INIT(&reuse, 0, STATUS_SUCCESS);
    // The same request serves every transfer of this carrier, so it is reset before it is
    // formatted again. On any failure the carrier stays unsent and the caller returns it.
    NTSTATUS status = WdfRequestReuse(carrier->Request, &reuse);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Both start at offset 0. Reads ask for the whole ReadLength buffer; writes send only Length
    // bytes of the block.
    WDFMEMORY_OFFSET offset{0, Length};
    status = IsRead ? WdfUsbTargetPipeFormatRequestForRead(Pipe, carrier->Request, carrier->Memory, &offset)
                    : WdfUsbTargetPipeFormatRequestForWrite(Pipe, carrier->Request, carrier->Memory, &offset);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WdfRequestSetCompletionRoutine(carrier->Request, IsRead ? NcmReadComplete : NcmWriteComplete, nullptr);
    // When WdfRequestSend returns FALSE no completion routine runs. The request's status is passed
    // up instead, so the caller puts the carrier back itself.
    if (!WdfRequestSend(carrier->Request, WdfUsbTargetPipeGetIoTarget(Pipe), nullptr)) {
        return WdfRequestGetStatus(carrier->Request);
    }
    return STATUS_SUCCESS;
}

void StopPipe(WDFUSBPIPE Pipe)
{
    if (Pipe == nullptr) {
        return;
    }
    // Cancelled requests complete with STATUS_CANCELLED. The completion routines treat that as a
    // stop, not as a device failure.
    WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(Pipe), WdfIoTargetCancelSentIo);
}

// Aborts everything pending on the pipe. The wait is bounded at 500 ms so that stopping cannot
// hang on an unresponsive device.
void Abort(WDFUSBPIPE Pipe)
{
    if (Pipe == nullptr) {
        return;
    }
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_MS(500));
    WdfUsbTargetPipeAbortSynchronously(Pipe, nullptr, &options);
}

NTSTATUS StartPipe(PDEVICE_CONTEXT Context, WDFUSBPIPE Pipe)
{
    // Refuses once Running has been cleared, so NcmUsbStart must set Running before it starts the
    // pipes.
    if (!Context->Running) {
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    if (Pipe == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    return WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(Pipe));
}

} // namespace

// Builds the carriers in this order: the memory buffers, then one carrier object per buffer, then
// one request per carrier, then the free collections and the locks.
// Carriers[0..NCM_READ_CARRIERS-1] are reads and the rest are writes. Every object is parented to
// the device. A failure part way returns its status and stops all later loops.
NTSTATUS NcmBuildCarriers(WDFDEVICE Device)
{
    PDEVICE_CONTEXT context = NcmGetDeviceContext(Device);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Device;
    NTSTATUS status = STATUS_SUCCESS;
    // Each loop condition also tests status, so the first failure ends all the remaining steps.
    for (ULONG i = 0; i < NCM_READ_CARRIERS && NT_SUCCESS(status); ++i) {
        status = WdfMemoryCreate(&attributes, NonPagedPool, NCM_TAG_USB, context->ReadLength, &context->ReadMemory[i], nullptr);
    }
    for (ULONG i = 0; i < NCM_WRITE_CARRIERS && NT_SUCCESS(status); ++i) {
        status = WdfMemoryCreate(&attributes, NonPagedPool, NCM_TAG_USB, context->WriteLength, &context->WriteMemory[i], nullptr);
    }
    for (ULONG i = 0; i < NCM_READ_CARRIERS + NCM_WRITE_CARRIERS && NT_SUCCESS(status); ++i) {
        WDF_OBJECT_ATTRIBUTES carrierAttributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE<OBJECT_CONTEXT>(&carrierAttributes);
        carrierAttributes.ParentObject = Device;
        status = WdfObjectCreate(&carrierAttributes, &context->Carriers[i]);
        if (NT_SUCCESS(status)) {
            OBJECT_CONTEXT* carrier = NcmGetCarrierContext(context->Carriers[i]);
            carrier->Device = Device;
            // For example, with 8 read carriers, i = 10 takes WriteMemory[2].
            carrier->Memory = i < NCM_READ_CARRIERS ? context->ReadMemory[i] : context->WriteMemory[i - NCM_READ_CARRIERS];
            std::size_t size = 0;
            // The buffer address is cached so the transfer paths never query the memory object;
            // the size is not used.
            carrier->Buffer = static_cast<PUCHAR>(WdfMemoryGetBuffer(carrier->Memory, &size));
        }
    }
    for (ULONG i = 0; i < NCM_READ_CARRIERS + NCM_WRITE_CARRIERS && NT_SUCCESS(status); ++i) {
        WDF_OBJECT_ATTRIBUTES requestAttributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE<REQUEST_CONTEXT>(&requestAttributes);
        requestAttributes.ParentObject = Device;
        WDFREQUEST request = nullptr;
        status = WdfRequestCreate(&requestAttributes, WdfUsbTargetDeviceGetIoTarget(context->UsbDevice), &request);
        if (NT_SUCCESS(status)) {
            // Links both ways: carrier to request for sending, and request to carrier for the
            // completion routines, which receive only the request.
            NcmGetCarrierContext(context->Carriers[i])->Request = request;
            REQUEST_CONTEXT* requestContext = NcmGetRequestContext(request);
            requestContext->Device = Device;
            requestContext->Carrier = context->Carriers[i];
        }
    }
    if (NT_SUCCESS(status)) {
        status = WdfCollectionCreate(&attributes, &context->FreeReadCarriers);
    }
    if (NT_SUCCESS(status)) {
        status = WdfCollectionCreate(&attributes, &context->FreeWriteCarriers);
    }
    // Every carrier starts free in its direction's collection.
    for (ULONG i = 0; i < NCM_READ_CARRIERS + NCM_WRITE_CARRIERS && NT_SUCCESS(status); ++i) {
        status = WdfCollectionAdd(i < NCM_READ_CARRIERS ? context->FreeReadCarriers : context->FreeWriteCarriers,
                                  context->Carriers[i]);
    }
    if (NT_SUCCESS(status)) {
        status = WdfSpinLockCreate(&attributes, &context->ReadLock);
    }
    if (NT_SUCCESS(status)) {
        status = WdfSpinLockCreate(&attributes, &context->WriteLock);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Both events start signaled because nothing is outstanding. As notification events they stay
    // set until TakeCarrierLocked clears them, so any number of waiters can pass.
    KeInitializeEvent(&context->ReadsIdleEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&context->WritesIdleEvent, NotificationEvent, TRUE);
    return STATUS_SUCCESS;
}

// Sends one read on the bulk-in pipe. The checks, the take and the send all happen under ReadLock,
// so the send cannot race with NcmUsbStop clearing ReadsEnabled under the same lock.
NTSTATUS NcmSubmitRead(WDFDEVICE Device)
{
    PDEVICE_CONTEXT context = NcmGetDeviceContext(Device);
    WdfSpinLockAcquire(context->ReadLock);
    NTSTATUS status = STATUS_SUCCESS;
    // Checked before a carrier is taken, so a missing pipe never moves a carrier or the count.
    if (!context->ReadsEnabled) {
        status = STATUS_DEVICE_NOT_CONNECTED;
    } else if (context->BulkInPipe == nullptr) {
        status = STATUS_UNSUCCESSFUL;
    }
    WDFOBJECT carrier = nullptr;
    if (NT_SUCCESS(status)) {
        status = TakeCarrierLocked(context->ReadsEnabled, context->FreeReadCarriers, context->ReadsOutstanding,
                                   context->ReadsIdleEvent, &carrier);
    }
    if (NT_SUCCESS(status)) {
        status = SendCarrier(context->BulkInPipe, carrier, context->ReadLength, TRUE);
        if (!NT_SUCCESS(status)) {
            // A failed send puts the carrier back. This lowers the count and may set
            // ReadsIdleEvent.
            ReturnReadCarrierLocked(context, carrier);
        }
    }
    WdfSpinLockRelease(context->ReadLock);
    return status;
}

// Gives the caller a free write carrier and its buffer to fill with a block. The caller must then
// pass it to NcmSubmitWrite or NcmReturnWriteCarrier, or WritesOutstanding never falls back.
NTSTATUS NcmTakeWriteCarrier(WDFDEVICE Device, WDFOBJECT* Carrier, PUCHAR* Buffer)
{
    PDEVICE_CONTEXT context = NcmGetDeviceContext(Device);
    WdfSpinLockAcquire(context->WriteLock);
    const NTSTATUS status = TakeCarrierLocked(context->WritesEnabled, context->FreeWriteCarriers,
                                              context->WritesOutstanding, context->WritesIdleEvent, Carrier);
    WdfSpinLockRelease(context->WriteLock);
    if (NT_SUCCESS(status)) {
        *Buffer = NcmGetCarrierContext(*Carrier)->Buffer;
    }
    return status;
}

NTSTATUS NcmSubmitWrite(WDFDEVICE Device, WDFOBJECT Carrier, ULONG DatagramCount)
{
    PDEVICE_CONTEXT context = NcmGetDeviceContext(Device);
    OBJECT_CONTEXT* carrier = NcmGetCarrierContext(Carrier);
    WdfSpinLockAcquire(context->WriteLock);
    // Stored so the completion routine can add these datagrams to TxErrors if the transfer fails.
    carrier->DatagramCount = DatagramCount;
    NTSTATUS status = STATUS_SUCCESS;
    if (!context->WritesEnabled) {
        status = STATUS_DEVICE_NOT_CONNECTED;
    } else if (context->BulkOutPipe == nullptr) {
        status = STATUS_UNSUCCESSFUL;
    } else {
        // The block's own length, wBlockLength of its NTH16.
        const ULONG length = NcmReadWord(carrier->Buffer + 8);
        status = SendCarrier(context->BulkOutPipe, Carrier, length, FALSE);
    }
    // Every failure returns the carrier here, a disabled direction included, so the caller must
    // not return it again.
    if (!NT_SUCCESS(status)) {
        ReturnWriteCarrierLocked(context, Carrier);
    }
    WdfSpinLockRelease(context->WriteLock);
    return status;
}

// Takes ReadLock itself, for callers that do not hold it, such as the read completion's USB-error
// path.
void NcmReturnReadCarrier(WDFDEVICE Device, WDFOBJECT Carrier)
{
    PDEVICE_CONTEXT context = NcmGetDeviceContext(Device);
    WdfSpinLockAcquire(context->ReadLock);
    ReturnReadCarrierLocked(context, Carrier);
    WdfSpinLockRelease(context->ReadLock);
}

void NcmReturnWriteCarrier(WDFDEVICE Device, WDFOBJECT Carrier)
{
    PDEVICE_CONTEXT context = NcmGetDeviceContext(Device);
    WdfSpinLockAcquire(context->WriteLock);
    ReturnWriteCarrierLocked(context, Carrier);
    WdfSpinLockRelease(context->WriteLock);
}

// A read completes in one of three ways: failed, succeeded with data, or completed with a USB
// error.
void NcmReadComplete(WDFREQUEST Request, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS Params, PVOID)
{
    REQUEST_CONTEXT* requestContext = NcmGetRequestContext(Request);
    PDEVICE_CONTEXT context = NcmGetDeviceContext(requestContext->Device);
    const NTSTATUS status = Params->IoStatus.Status;
    if (!NT_SUCCESS(status)) {
        WdfSpinLockAcquire(context->ReadLock);
        ReturnReadCarrierLocked(context, requestContext->Carrier);
        // Cancellation comes from NcmUsbStop and only returns the carrier. Any other failure also
        // clears Running and ReadsEnabled, so no further reads are sent.
        if (status != STATUS_CANCELLED) {
            context->Running = FALSE;
            context->ReadsEnabled = FALSE;
        }
        WdfSpinLockRelease(context->ReadLock);
        return;
    }
    // The carrier is not returned here. It goes with its length to NcmQueueReceivedNtb and stays
    // counted as outstanding until it is returned.
    if (Params->Parameters.Usb.Completion->UsbdStatus == USBD_STATUS_SUCCESS) {
        const std::size_t received = Params->Parameters.Usb.Completion->Parameters.PipeRead.Length;
        NcmGetCarrierContext(requestContext->Carrier)->ReceivedLength =
            static_cast<ULONG>(received < context->ReadLength ? received : context->ReadLength);
        NcmQueueReceivedNtb(context->Adapter, requestContext->Carrier);
        return;
    }
    // A USB-level error only returns the carrier; the device stays running.
    NcmReturnReadCarrier(requestContext->Device, requestContext->Carrier);
}

void NcmWriteComplete(WDFREQUEST Request, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS Params, PVOID)
{
    REQUEST_CONTEXT* requestContext = NcmGetRequestContext(Request);
    PDEVICE_CONTEXT context = NcmGetDeviceContext(requestContext->Device);
    PADAPTER_CONTEXT adapter = context->Adapter;
    OBJECT_CONTEXT* carrier = NcmGetCarrierContext(requestContext->Carrier);
    const NTSTATUS status = Params->IoStatus.Status;
    if (!NT_SUCCESS(status)) {
        // The datagrams packed in this block are counted as errors.
        adapter->TxErrors += carrier->DatagramCount;
        WdfSpinLockAcquire(context->WriteLock);
        ReturnWriteCarrierLocked(context, requestContext->Carrier);
        if (status != STATUS_CANCELLED) {
            context->Running = FALSE;
            context->WritesEnabled = FALSE;
        }
        WdfSpinLockRelease(context->WriteLock);
        return;
    }
    if (Params->Parameters.Usb.Completion->UsbdStatus == USBD_STATUS_SUCCESS) {
        // The first attempt fails harmlessly while the worker runs; the
        // second catches the carrier just returned.
        NcmScheduleTxWorker(adapter);
        NcmReturnWriteCarrier(requestContext->Device, requestContext->Carrier);
        NcmScheduleTxWorker(adapter);
        return;
    }
    // A USB-level error counts the datagrams as errors and returns the carrier without waking the
    // transmit worker.
    adapter->TxErrors += carrier->DatagramCount;
    NcmReturnWriteCarrier(requestContext->Device, requestContext->Carrier);
}

NTSTATUS NcmUsbStart(WDFDEVICE Device, NDIS_DEVICE_POWER_STATE PowerState)
{
    if (PowerState == NdisDeviceStateD0) {
        return STATUS_SUCCESS;
    }
    PDEVICE_CONTEXT context = NcmGetDeviceContext(Device);
    // Confirms the device is still attached before anything is marked running.
    NTSTATUS status = WdfUsbTargetDeviceIsConnectedSynchronous(context->UsbDevice);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Set before the pipes start, because StartPipe refuses while Running is FALSE.
    context->Running = TRUE;
    for (WDFUSBPIPE pipe : {context->InterruptPipe, context->BulkInPipe, context->BulkOutPipe}) {
        // Resets the interrupt, bulk-in and bulk-out pipes in that order; the first failure ends
        // the start with its status.
        status = WdfUsbTargetPipeResetSynchronously(pipe, nullptr, nullptr);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    // Enabled before the targets start, so submits can take carriers as soon as the pipes accept
    // I/O.
    context->ReadsEnabled = TRUE;
    context->WritesEnabled = TRUE;
    for (WDFUSBPIPE pipe : {context->InterruptPipe, context->BulkInPipe, context->BulkOutPipe}) {
        status = StartPipe(context, pipe);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS NcmUsbStop(WDFDEVICE Device, ULONG Action)
{
    PDEVICE_CONTEXT context = NcmGetDeviceContext(Device);
    // This action only clears Running and leaves the pipes and carriers untouched.
    if (Action == NCM_STOP_NOT_RUNNING) {
        context->Running = FALSE;
        return STATUS_SUCCESS;
    }
    // Besides the action above, only D1 through D3 and NCM_STOP_FULL are accepted.
    if (Action < NdisDeviceStateD1 || (Action > NdisDeviceStateD3 && Action != NCM_STOP_FULL)) {
        return STATUS_UNSUCCESSFUL;
    }
    context->Running = FALSE;
    // The notification pipe is stopped first.
    StopPipe(context->InterruptPipe);
    Abort(context->InterruptPipe);
    // Each flag is cleared under its direction's lock. A submit already holding that lock finishes
    // taking its carrier; any later one sees the direction disabled.
    WdfSpinLockAcquire(context->ReadLock);
    context->ReadsEnabled = FALSE;
    WdfSpinLockRelease(context->ReadLock);
    WdfSpinLockAcquire(context->WriteLock);
    context->WritesEnabled = FALSE;
    WdfSpinLockRelease(context->WriteLock);
    // Stopping cancels requests already sent, and the aborts then clear anything still pending on
    // the pipes.
    StopPipe(context->BulkInPipe);
    StopPipe(context->BulkOutPipe);
    Abort(context->BulkInPipe);
    Abort(context->BulkOutPipe);
    // Queued received blocks hold read carriers that still count as outstanding, so the queue is
    // flushed before the read wait.
    NcmFlushReceivedNtbs(context->Adapter);
    // Each wait is bounded, and the stop reports success whether or not the events were set.
    NcmWaitTwoSeconds(&context->ReadsIdleEvent, FALSE);
    NcmWaitTwoSeconds(&context->WritesIdleEvent, FALSE);
    return STATUS_SUCCESS;
}

BOOLEAN NcmDeviceRunning(WDFDEVICE Device) { return NcmGetDeviceContext(Device)->Running; }

} // namespace x9trzvncm
