// The continuous reader of a USB pipe: a fixed set of reads kept on the
// pipe while its target runs, each handed to the driver as it completes and
// sent again; after a failure the driver decides whether the pipe is reset.
#include "platform/platform.h"
#include "platform/wdf/request.h"
#include "platform/wdf/usb_target.h"
#include "platform/wdf/wdf_memory.h"

#include <algorithm>

namespace platform::wdf {

namespace {

// Completion routine shared by every reader slot. Context is the slot that Submit registered, and
// Pipe links back to the owning UsbPipe.
void ReaderCompletion(WDFREQUEST, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS Params, WDFCONTEXT Context)
{
    auto* slot = static_cast<UsbPipe::ReaderSlot*>(Context);
    UsbPipe* pipe = slot->Pipe;
    // Out is cleared before any early return, so the recovery wait in ReaderFailed, which waits
    // until no slot is out, counts this read as returned on the stopped and failed paths too.
    slot->Out = false;
    if (!pipe->ReaderRunning) {
        return; // stopped: the reads that come back are not the driver's business
    }
    const NTSTATUS status = Params->IoStatus.Status;
    const auto* usb = Params->Parameters.Usb.Completion;
    if (!NT_SUCCESS(status)) {
        // A failed read is not sent again. ReaderFailed stops the reader and schedules recovery.
        // With no USB completion block, USBD_STATUS_SUCCESS stands in as the USBD status.
        pipe->ReaderFailed(status, usb != nullptr ? usb->UsbdStatus : USBD_STATUS_SUCCESS);
        return;
    }
    // The byte count comes from the pipe-read completion. Without a USB completion block the
    // driver is told zero bytes.
    const std::size_t bytes = usb != nullptr ? usb->Parameters.PipeRead.Length : 0;
    const auto callback = pipe->Reader.EvtUsbTargetPipeReadComplete;
    const auto handle = static_cast<WDFUSBPIPE>(pipe->Handle());
    // The driver receives the slot's Memory object, which the resubmit below formats again for the
    // next read.
    InvokeDriverCallback(*pipe, [&] { callback(handle, slot->Memory, bytes, pipe->Reader.EvtUsbTargetPipeReadCompleteContext); });
    // Checked again after the callback because reader and target state can change while the
    // callback runs. Only a still-running reader on a started target sends the same slot again.
    if (pipe->ReaderRunning && pipe->TargetState == IoTarget::State::Started) {
        pipe->Submit(*slot);
    }
}

} // namespace

// Sends one slot's read again. It resets the slot's request, formats it as a read on this pipe
// into the slot's own memory, registers ReaderCompletion with the slot as context, and sends it. A
// formatting failure is returned before anything is sent.
NTSTATUS UsbPipe::Submit(ReaderSlot& slot)
{
    WDF_REQUEST_REUSE_PARAMS reuse;
    WDF_REQUEST_REUSE_PARAMS_INIT(&reuse, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
    WdfRequestReuse(slot.Request, &reuse);
    // The read fills TransferLength bytes starting HeaderLength bytes into the slot buffer. The
    // buffer was sized header + transfer + trailer, so with 4 + 512 + 4 the buffer is 520 bytes
    // and the read lands in bytes 4 to 515.
    WDFMEMORY_OFFSET offset{Reader.HeaderLength, Reader.TransferLength};
    NTSTATUS status = WdfUsbTargetPipeFormatRequestForRead(static_cast<WDFUSBPIPE>(Handle()), slot.Request, slot.Memory,
                                                           &offset);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WdfRequestSetCompletionRoutine(slot.Request, ReaderCompletion, &slot);
    // Out is set before sending because ReaderCompletion clears it and may run before
    // WdfRequestSend returns. If the send is refused, the flag is taken back and the request's own
    // status is reported.
    slot.Out = true;
    if (!WdfRequestSend(slot.Request, static_cast<WDFIOTARGET>(Handle()), nullptr)) {
        slot.Out = false;
        return WdfRequestGetStatus(slot.Request);
    }
    return STATUS_SUCCESS;
}

// Starts the reader. It does nothing when no reader is configured or the reader is already
// running, and it sends every slot not already out. If one send fails, ReaderRunning is cleared
// and that status is returned. Slots sent before the failure stay out.
NTSTATUS UsbPipe::OnStart()
{
    if (!HasReader || ReaderRunning) {
        return STATUS_SUCCESS;
    }
    ReaderRunning = true;
    for (auto& slot : Slots) {
        if (!slot->Out) {
            const NTSTATUS status = Submit(*slot);
            if (!NT_SUCCESS(status)) {
                ReaderRunning = false;
                return status;
            }
        }
    }
    return STATUS_SUCCESS;
}

// A read failed: the reader's other reads are taken back, then the driver
// decides whether the pipe is reset and read again.
void UsbPipe::ReaderFailed(NTSTATUS status, USBD_STATUS usbdStatus)
{
    // Cleared first, so the cancelled reads return early in ReaderCompletion instead of reporting
    // failures of their own.
    ReaderRunning = false;
    // A failure while recovery is already pending only stops the reader; the pending recovery
    // covers it.
    if (ReaderRecovering) {
        return;
    }
    ReaderRecovering = true;
    for (auto& slot : Slots) {
        if (slot->Out) {
            WdfRequestCancelSentRequest(slot->Request);
        }
    }
    // Only the handle is captured. The posted work looks the pipe up again, so a pipe deleted in
    // the meantime simply ends the work.
    const WDFOBJECT handle = Handle();
    Platform::Current().Dispatcher().Post(
        [handle, status, usbdStatus] {
            auto* pipe = dynamic_cast<UsbPipe*>(Platform::Current().Objects().Lookup(handle, ObjectKind::IoTarget));
            if (pipe == nullptr || pipe->IsDeleted()) {
                return;
            }
            // Waits with no time limit until every slot has come back, so the reset and restart
            // never happen while reads are still out.
            Platform::Current().Dispatcher().WaitUntil(
                [pipe] {
                    return std::none_of(pipe->Slots.begin(), pipe->Slots.end(), [](const auto& slot) { return slot->Out; });
                },
                std::nullopt);
            // Cleared before the driver is asked, so a failure after the restart begins a fresh
            // recovery instead of being absorbed.
            pipe->ReaderRecovering = false;
            // Without an EvtUsbTargetPipeReadersFailed callback the pipe is reset and restarted
            // whenever the target is still started.
            BOOLEAN restart = TRUE;
            if (pipe->Reader.EvtUsbTargetPipeReadersFailed != nullptr) {
                const auto callback = pipe->Reader.EvtUsbTargetPipeReadersFailed;
                InvokeDriverCallback(*pipe, [&] { restart = callback(static_cast<WDFUSBPIPE>(handle), status, usbdStatus); });
            }
            if (restart && pipe->TargetState == IoTarget::State::Started) {
                WDF_REQUEST_SEND_OPTIONS options;
                WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_TIMEOUT);
                options.Timeout = WDF_REL_TIMEOUT_IN_SEC(1);
                // The reset waits at most one relative second. OnStart then sends every slot
                // again.
                WdfUsbTargetPipeResetSynchronously(static_cast<WDFUSBPIPE>(handle), nullptr, &options);
                pipe->OnStart();
            }
        },
        "continuous reader recovery");
}

} // namespace platform::wdf

using platform::Platform;
using platform::wdf::UsbPipe;

// Configures the reader without starting it. It rejects a null or wrongly sized config, a missing
// read callback, a zero TransferLength or a pipe whose endpoint is not IN. A second configuration
// on the same pipe gets STATUS_INVALID_DEVICE_STATE.
NTSTATUS WdfUsbTargetPipeConfigContinuousReader(WDFUSBPIPE PipeHandle, PWDF_USB_CONTINUOUS_READER_CONFIG Config)
{
    UsbPipe* pipe = platform::wdf::ResolvePipe(PipeHandle, "WdfUsbTargetPipeConfigContinuousReader");
    if (pipe == nullptr || Config == nullptr || Config->Size != sizeof(WDF_USB_CONTINUOUS_READER_CONFIG) ||
        Config->EvtUsbTargetPipeReadComplete == nullptr || Config->TransferLength == 0 ||
        !USB_ENDPOINT_DIRECTION_IN(pipe->Information.EndpointAddress)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (pipe->HasReader) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // A status queued in the platform's Faults table under this operation's name is returned
    // before any slot is built.
    if (auto failure = Platform::Current().Faults().Take("WdfUsbTargetPipeConfigContinuousReader")) {
        return *failure;
    }
    // Zero pending reads means two slots. Each slot gets its own request and buffer.
    const std::size_t reads = Config->NumPendingReads != 0 ? Config->NumPendingReads : 2;
    // Each buffer holds header, transfer and trailer, for example 8 + 64 + 0 = 72 bytes.
    const std::size_t size = Config->HeaderLength + Config->TransferLength + Config->TrailerLength;
    for (std::size_t i = 0; i < reads; ++i) {
        auto slot = std::make_unique<UsbPipe::ReaderSlot>(UsbPipe::ReaderSlot{pipe, nullptr, nullptr, false});
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        // The request is parented to the pipe, and its memory is parented to the request.
        attributes.ParentObject = PipeHandle;
        NTSTATUS status = WdfRequestCreate(&attributes, static_cast<WDFIOTARGET>(pipe->Handle()), &slot->Request);
        if (NT_SUCCESS(status)) {
            WDF_OBJECT_ATTRIBUTES memoryAttributes;
            // The driver's BufferAttributes are copied, but their ParentObject is always replaced
            // by the slot's request.
            if (Config->BufferAttributes != nullptr) {
                memoryAttributes = *Config->BufferAttributes;
            } else {
                WDF_OBJECT_ATTRIBUTES_INIT(&memoryAttributes);
            }
            memoryAttributes.ParentObject = slot->Request;
            status = WdfMemoryCreate(&memoryAttributes, NonPagedPool, 0, size, &slot->Memory, nullptr);
        }
        // Any creation failure drops every slot built so far and leaves HasReader false, so the
        // configuration can be tried again.
        if (!NT_SUCCESS(status)) {
            pipe->Slots.clear();
            return status;
        }
        pipe->Slots.push_back(std::move(slot));
    }
    // The config is kept and HasReader set only after every slot exists. OnStart relies on
    // HasReader to decide whether there is anything to run.
    pipe->Reader = *Config;
    pipe->HasReader = true;
    return STATUS_SUCCESS;
}
