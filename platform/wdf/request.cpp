// Framework requests: creation, parameters and buffers, completion and its
// ownership rules, cancellation, forwarding, and sending to I/O targets.
#include "platform/wdf/request.h"

#include "platform/kernel/failure_record.h"
#include "platform/platform.h"
#include "platform/wdf/device.h"
#include "platform/wdf/iotarget.h"
#include "platform/wdf/queue.h"
#include "platform/wdf/wdf_memory.h"

#include <algorithm>

namespace platform::wdf {

// Runs when the request object is deleted. The early return lets only one kind of request through:
// an incoming request that still holds its IRP and is neither completed nor out at a target. A
// driver-made request, a sent one or a finished one is left untouched.
void Request::OnDelete()
{
    // A request of the framework's deleted before it was completed: its IRP
    // must still end, or its sender waits for ever.
    if (!Incoming || Irp == nullptr || RequestState == State::Completed || RequestState == State::Sent) {
        return;
    }
    // Presented means a queue handed the request to the driver and the driver never completed it,
    // so only that case is reported. A request still queued ends without a report.
    if (RequestState == State::Presented) {
        GetVerifier().Report(VerifierRule::RequestOwnership, "a request was still held by its driver when its device went");
    }
    // The IRP pointer is taken and cleared, and the state set to Completed, before the IRP is
    // completed. OnDestroy then finds no IRP to free or touch once it is on its way back to its
    // sender.
    PIRP irp = Irp;
    Irp = nullptr;
    RequestState = State::Completed;
    // Clearing the cancel routine and the back-pointer means a late cancel reaches FrameworkCancel
    // with no request and returns at once.
    irp->CancelRoutine = nullptr;
    irp->PlatformRequest = nullptr;
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Final teardown of the object. It unlinks the request from its target's outstanding list, drops
// the IRP's back-pointer if it still names this request, and frees the IRP only when the request
// was made owning it: by WdfRequestCreate, or by WdfRequestCreateFromIrp with RequestFreesIrp set.
void Request::OnDestroy()
{
    // Only a request still out is in its target's list; a completed one's
    // target may be gone already.
    if (SentTo != nullptr && RequestState == State::Sent) {
        auto& sent = SentTo->Sent;
        sent.erase(std::remove(sent.begin(), sent.end(), this), sent.end());
    }
    if (Irp != nullptr && Irp->PlatformRequest == this) {
        Irp->PlatformRequest = nullptr;
    }
    if (FreesIrp && Irp != nullptr) {
        IoFreeIrp(Irp);
    }
    Irp = nullptr;
}

// Turns a handle into the Request it names through the object table, asking for the request kind
// and passing the operation name on to ResolveAs. Every caller here treats nullptr as a bad
// handle.
Request* ResolveRequest(WDFREQUEST handle, const char* operation)
{
    return Platform::Current().Objects().ResolveAs<Request>(handle, ObjectKind::Request, operation);
}

namespace {

ObjectTable& Objects() { return Platform::Current().Objects(); }

// Maps a major function code to the framework's request type. Any code not listed becomes
// WdfRequestTypeOther. ReceiveIrp uses the result to pick a queue, and SendCompletion uses it to
// label completion params.
WDF_REQUEST_TYPE TypeOf(UCHAR majorFunction)
{
    switch (majorFunction) {
    case IRP_MJ_CREATE: return WdfRequestTypeCreate;
    case IRP_MJ_CLOSE: return WdfRequestTypeClose;
    case IRP_MJ_READ: return WdfRequestTypeRead;
    case IRP_MJ_WRITE: return WdfRequestTypeWrite;
    case IRP_MJ_QUERY_INFORMATION: return WdfRequestTypeQueryInformation;
    case IRP_MJ_SET_INFORMATION: return WdfRequestTypeSetInformation;
    case IRP_MJ_FLUSH_BUFFERS: return WdfRequestTypeFlushBuffers;
    case IRP_MJ_DEVICE_CONTROL: return WdfRequestTypeDeviceControl;
    case IRP_MJ_INTERNAL_DEVICE_CONTROL: return WdfRequestTypeDeviceControlInternal;
    case IRP_MJ_CLEANUP: return WdfRequestTypeCleanup;
    case IRP_MJ_PNP: return WdfRequestTypePnp;
    default: return WdfRequestTypeOther;
    }
}

void ReportOwnership(const std::string& message) { GetVerifier().Report(VerifierRule::RequestOwnership, message); }

// The driver may act on a request only while it owns it.
bool DriverOwns(const Request& request, const char* operation)
{
    // Presented is a request a queue handed to the driver. Idle is set on a driver-made request
    // after a send returns or on reuse. Queued, Sent and Completed belong to someone else, so they
    // are reported and refused.
    if (request.RequestState == Request::State::Presented || request.RequestState == Request::State::Idle) {
        return true;
    }
    const char* where = request.RequestState == Request::State::Queued  ? "is in a queue"
                        : request.RequestState == Request::State::Sent ? "is sent to an I/O target"
                                                                       : "is completed";
    ReportOwnership(std::string(operation) + " on a request that " + where);
    return false;
}

// The IRP went back up: the framework hands the request back to its driver.
NTSTATUS SendCompletion(PDEVICE_OBJECT, PIRP Irp, PVOID Context)
{
    // Context is the Request that WdfRequestSend passed to IoSetCompletionRoutine.
    auto* request = static_cast<Request*>(Context);
    auto& dispatcher = Platform::Current().Dispatcher();
    // A pending time-out is cancelled first, so it cannot fire later and cancel an IRP that has
    // already come back.
    if (request->TimeoutEvent) {
        dispatcher.Cancel(*request->TimeoutEvent);
        request->TimeoutEvent.reset();
    }
    if (request->TimedOut && Irp->IoStatus.Status == STATUS_CANCELLED) {
        // The framework cancelled it when its time ran out: the sender learns that.
        Irp->IoStatus.Status = STATUS_IO_TIMEOUT;
    }
    // TimedOut is cleared so a later send of the same request does not turn a plain cancel into a
    // time-out.
    request->TimedOut = false;
    request->Status = Irp->IoStatus.Status;
    request->Done = true;
    // An incoming request goes back to Presented so the driver can complete or resend it. A
    // driver-made one goes back to Idle, ready for WdfRequestReuse.
    request->RequestState = request->Incoming ? Request::State::Presented : Request::State::Idle;
    // The request leaves its target's outstanding list here. After this OnDestroy sees a state
    // other than Sent and never looks at the target again.
    if (request->SentTo != nullptr) {
        auto& sent = request->SentTo->Sent;
        sent.erase(std::remove(sent.begin(), sent.end(), request), sent.end());
    }
    // Restoring the back-pointer lets FrameworkCancel and OnDestroy find the request again, since
    // the send cleared it.
    Irp->PlatformRequest = request;
    // The params are rebuilt from zero on each return. The next stack location is the one this
    // device filled when formatting, so its major function and four raw arguments record what the
    // target was asked to do.
    auto& params = request->CompletionParams;
    params = WDF_REQUEST_COMPLETION_PARAMS{};
    params.Size = sizeof(params);
    params.IoStatus = Irp->IoStatus;
    if (PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp)) {
        params.Type = TypeOf(next->MajorFunction);
        params.Parameters.Others.Argument1 = next->Parameters.Others.Argument1;
        params.Parameters.Others.Argument2 = next->Parameters.Others.Argument2;
        params.Parameters.Others.Argument3 = next->Parameters.Others.Argument3;
        params.Parameters.Others.Argument4 = next->Parameters.Others.Argument4;
    }
    // For a USB send with URB storage, the URB's status and transfer length are copied into
    // UsbCompletion and the params point at it. That struct lives inside the request, so the
    // pointer is good as long as the request is.
    if (request->UsbCompletion.Type != WdfUsbRequestTypeInvalid && request->UrbStorage != nullptr) {
        const auto* urb = reinterpret_cast<const URB*>(request->UrbStorage.get());
        request->UsbCompletion.UsbdStatus = urb->UrbHeader.Status;
        if (request->UsbCompletion.Type == WdfUsbRequestTypePipeRead) {
            request->UsbCompletion.Parameters.PipeRead.Length = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
        } else if (request->UsbCompletion.Type == WdfUsbRequestTypePipeWrite) {
            request->UsbCompletion.Parameters.PipeWrite.Length = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
        } else if (request->UsbCompletion.Type == WdfUsbRequestTypeDeviceControlTransfer) {
            request->UsbCompletion.Parameters.DeviceControlTransfer.Length = urb->UrbControlTransfer.TransferBufferLength;
        }
        params.Parameters.Usb.Completion = &request->UsbCompletion;
    }
    // The routine and target are copied before the call, so the callback may reuse or resend the
    // request without changing what this call passes.
    if (request->CompletionRoutine != nullptr) {
        const auto routine = request->CompletionRoutine;
        const auto target = request->SentTo != nullptr ? static_cast<WDFIOTARGET>(request->SentTo->Handle()) : nullptr;
        InvokeDriverCallback(*request, [&] { routine(request->AsHandle(), target, &params, request->CompletionContext); });
    } else if (request->Incoming) {
        // Sent with no completion routine: the framework completes it.
        FinishIncoming(*request, Irp->IoStatus.Status, Irp->IoStatus.Information);
    }
    // STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager from completing the IRP further up.
    // The IRP stays with the request, either for the driver to reuse or to be completed through
    // FinishIncoming.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Runs from the dispatcher when a send's time-out fires. The event is forgotten first, since it
// has now run. The IRP is cancelled only if it is still out, and TimedOut makes SendCompletion
// report STATUS_IO_TIMEOUT instead of STATUS_CANCELLED.
void CancelOnTimeout(Request& request)
{
    request.TimeoutEvent.reset();
    if (request.RequestState == Request::State::Sent) {
        request.TimedOut = true;
        IoCancelIrp(request.Irp);
    }
}

// Runs a queued or presented request's cancellation for the framework.
void FrameworkCancel(PDEVICE_OBJECT, PIRP Irp)
{
    // A null back-pointer means there is nothing to do here: a send clears it while the request is
    // out, and DetachIncoming clears it once the request is done.
    auto* request = static_cast<Request*>(Irp->PlatformRequest);
    if (request == nullptr) {
        return;
    }
    // Only the handle is captured and the work is posted to the dispatcher, so the driver's
    // callback never runs inside the canceller's call. By the time the work runs the request may
    // be gone, hence the lookup.
    const WDFREQUEST handle = request->AsHandle();
    Platform::Current().Dispatcher().Post(
        [handle] {
            auto* r = static_cast<Request*>(Objects().Lookup(handle, ObjectKind::Request));
            if (r == nullptr || r->IsDeleted()) {
                return;
            }
            // A request still waiting in a queue is pulled out and becomes Presented. The queue's
            // EvtIoCanceledOnQueue callback then owns it; with no callback, the framework
            // completes it as cancelled.
            if (r->RequestState == Request::State::Queued && r->CurrentQueue != nullptr) {
                Queue* queue = r->CurrentQueue;
                auto& pending = queue->Pending;
                pending.erase(std::remove(pending.begin(), pending.end(), r), pending.end());
                r->RequestState = Request::State::Presented;
                if (queue->Config.EvtIoCanceledOnQueue != nullptr) {
                    const auto callback = queue->Config.EvtIoCanceledOnQueue;
                    InvokeDriverCallback(*queue, [&] { callback(static_cast<WDFQUEUE>(queue->Handle()), handle); });
                } else {
                    FinishIncoming(*r, STATUS_CANCELLED, 0);
                }
                return;
            }
            // A presented request is cancelled only if the driver marked it cancelable. The
            // routine is cleared before it runs, so it runs once, and a later
            // WdfRequestUnmarkCancelable returns STATUS_CANCELLED.
            if (r->RequestState == Request::State::Presented && r->CancelRoutine != nullptr) {
                const auto routine = r->CancelRoutine;
                r->CancelRoutine = nullptr;
                InvokeDriverCallback(*r, [&] { routine(handle); });
            }
        },
        "request cancel");
}

} // namespace

// Entry point for an IRP arriving at a device. It decides whether the framework answers the IRP
// itself, hands it to file handling, fails it, or wraps it in a Request and puts it in a queue.
void ReceiveIrp(Device& device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const WDF_REQUEST_TYPE type = TypeOf(stack->MajorFunction);
    const bool fileRequest = type == WdfRequestTypeCreate || type == WdfRequestTypeCleanup || type == WdfRequestTypeClose;
    // The queue is looked up before the file checks because the second check needs to know whether
    // create, cleanup or close has a queue other than the default.
    Queue* queue = QueueFor(device, type);
    // A device with a file object configuration or exclusive access sends create, cleanup and
    // close to HandleFileRequest instead.
    if (fileRequest && (device.HasFileObjectConfig || device.Exclusive)) {
        HandleFileRequest(device, irp);
        return;
    }
    if (fileRequest && (queue == nullptr || queue == device.DefaultQueue) &&
        std::none_of(device.DispatchQueues.begin(), device.DispatchQueues.end(),
                     [type](const auto& route) { return route.first == type; })) {
        // Opening and closing a handle is the framework's business unless a
        // queue is configured for it.
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return;
    }
    if (queue == nullptr) {
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return;
    }
    auto request = std::make_unique<Request>();
    request->Irp = irp;
    request->Incoming = true;
    request->Owner = &device;
    request->SetDriverMayDelete(false);
    Request* raw = request.get();
    if (!NT_SUCCESS(Objects().Insert(std::move(request), device.HasRequestAttributes ? &device.RequestAttributes : nullptr,
                                     &device))) {
        // If the table refuses the request, the IRP is failed here. No back-pointer or cancel
        // routine was set yet, so nothing else refers to the lost request.
        irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return;
    }
    // The back-pointer and cancel routine are set before Enqueue, so a cancel that arrives once
    // the request is queued finds it through FrameworkCancel.
    irp->PlatformRequest = raw;
    irp->CancelRoutine = FrameworkCancel;
    queue->Enqueue(*raw);
}

// Ends the request's hold on an incoming IRP without completing it. It releases the request from
// its queue, marks it Completed, clears the IRP's links and deletes the object, then returns the
// bare IRP for the caller to complete or pass on. Because Irp is null by then, neither OnDelete
// nor OnDestroy touches the IRP.
PIRP DetachIncoming(Request& request)
{
    if (request.CurrentQueue != nullptr) {
        Queue* queue = request.CurrentQueue;
        request.CurrentQueue = nullptr;
        queue->Released(request);
    }
    // The state becomes Completed before Delete, so OnDelete sees the request as finished and does
    // not complete the IRP a second time.
    request.RequestState = Request::State::Completed;
    PIRP irp = request.Irp;
    irp->CancelRoutine = nullptr;
    irp->PlatformRequest = nullptr;
    request.Irp = nullptr;
    Objects().Delete(request);
    return irp;
}

// The common end for incoming requests. A pending file create first learns its result, then the
// IRP is detached and completed with the given status and information.
void FinishIncoming(Request& request, NTSTATUS status, ULONG_PTR information)
{
    if (request.CreatingFile != nullptr) {
        FileCreateFinished(request, status);
    }
    PIRP irp = DetachIncoming(request);
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

} // namespace platform::wdf

using platform::Platform;
using platform::wdf::Device;
using platform::wdf::Queue;
using platform::wdf::Request;

// Wraps a caller's IRP in a request. With RequestFreesIrp set, OnDestroy frees the IRP when the
// request goes. Unlike WdfRequestCreate, it does not set the IRP's back-pointer.
NTSTATUS WdfRequestCreateFromIrp(PWDF_OBJECT_ATTRIBUTES RequestAttributes, PIRP Irp, BOOLEAN RequestFreesIrp,
                                 WDFREQUEST* RequestHandle)
{
    if (RequestHandle == nullptr || Irp == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *RequestHandle = nullptr;
    // If the fault table hands back a status for this name, that status is returned before
    // anything is allocated.
    if (auto failure = Platform::Current().Faults().Take("WdfRequestCreateFromIrp")) {
        return *failure;
    }
    auto request = std::make_unique<Request>();
    request->Irp = Irp;
    request->FreesIrp = RequestFreesIrp != FALSE;
    Request* raw = request.get();
    const NTSTATUS status = platform::wdf::Objects().Insert(std::move(request), RequestAttributes);
    if (NT_SUCCESS(status)) {
        *RequestHandle = raw->AsHandle();
    }
    return status;
}

// Makes a request with a fresh IRP that the request always frees. The IRP is sized to the target's
// device stack, or one location deep when no target is given or the target has no device.
NTSTATUS WdfRequestCreate(PWDF_OBJECT_ATTRIBUTES RequestAttributes, WDFIOTARGET IoTarget, WDFREQUEST* RequestHandle)
{
    if (RequestHandle == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *RequestHandle = nullptr;
    // For example, a target whose device has StackSize 3 gets an IRP with three locations.
    CHAR stackSize = 1;
    if (IoTarget != nullptr) {
        platform::wdf::IoTarget* target = platform::wdf::ResolveIoTarget(IoTarget, "WdfRequestCreate");
        if (target == nullptr) {
            return STATUS_INVALID_HANDLE;
        }
        if (target->Target != nullptr) {
            stackSize = target->Target->StackSize;
        }
    }
    if (auto failure = Platform::Current().Faults().Take("WdfRequestCreate")) {
        return *failure;
    }
    PIRP irp = IoAllocateIrp(stackSize, FALSE);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto request = std::make_unique<Request>();
    request->Irp = irp;
    request->FreesIrp = true;
    Request* raw = request.get();
    const NTSTATUS status = platform::wdf::Objects().Insert(std::move(request), RequestAttributes);
    // The IRP was allocated above, so it is freed here before the failure returns.
    if (!NT_SUCCESS(status)) {
        IoFreeIrp(irp);
        return status;
    }
    irp->PlatformRequest = raw;
    *RequestHandle = raw->AsHandle();
    return STATUS_SUCCESS;
}

// Resets a driver-made request for another send. The IRP is reset with the given status, and every
// result of the last send is cleared: status, target, completion and USB params, and the formatted
// flag. The next send must therefore be formatted again.
NTSTATUS WdfRequestReuse(WDFREQUEST RequestHandle, PWDF_REQUEST_REUSE_PARAMS ReuseParams)
{
    Request* request = platform::wdf::ResolveRequest(RequestHandle, "WdfRequestReuse");
    if (request == nullptr || ReuseParams == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // An incoming IRP belongs to its sender and a sent one to its target, so neither may be reset.
    if (request->Incoming || request->RequestState == Request::State::Sent) {
        platform::wdf::ReportOwnership("WdfRequestReuse of a request that is not the driver's own or is sent");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    IoReuseIrp(request->Irp, ReuseParams->Status);
    // The back-pointer is restored because a send clears it.
    request->Irp->PlatformRequest = request;
    request->RequestState = Request::State::Idle;
    request->Status = ReuseParams->Status;
    request->Formatted = false;
    request->Done = false;
    request->SentTo = nullptr;
    request->CompletionParams = WDF_REQUEST_COMPLETION_PARAMS{};
    request->UsbCompletion = WDF_USB_REQUEST_COMPLETION_PARAMS{};
    return STATUS_SUCCESS;
}

// Copies the caller's location into the IRP's next location, the one the target will see. The
// completion fields are cleared so no routine carried in the caller's location runs, and Formatted
// lets WdfRequestSend go ahead.
void WdfRequestWdmFormatUsingStackLocation(WDFREQUEST RequestHandle, PIO_STACK_LOCATION Stack)
{
    Request* request = platform::wdf::ResolveRequest(RequestHandle, "WdfRequestWdmFormatUsingStackLocation");
    if (request == nullptr || Stack == nullptr || !platform::wdf::DriverOwns(*request, "WdfRequestWdmFormatUsingStackLocation")) {
        return;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(request->Irp);
    if (next == nullptr) {
        platform::GetVerifier().Report(platform::VerifierRule::InvalidParameter,
                                       "WdfRequestWdmFormatUsingStackLocation on an IRP with no location left");
        return;
    }
    *next = *Stack;
    next->CompletionRoutine = nullptr;
    next->Context = nullptr;
    next->Control = 0;
    request->Formatted = true;
}

// Passes the request on unchanged: the current location, as this device received it, is copied to
// the next.
void WdfRequestFormatRequestUsingCurrentType(WDFREQUEST RequestHandle)
{
    Request* request = platform::wdf::ResolveRequest(RequestHandle, "WdfRequestFormatRequestUsingCurrentType");
    if (request == nullptr || !platform::wdf::DriverOwns(*request, "WdfRequestFormatRequestUsingCurrentType")) {
        return;
    }
    if (IoGetCurrentIrpStackLocation(request->Irp) == nullptr || IoGetNextIrpStackLocation(request->Irp) == nullptr) {
        platform::GetVerifier().Report(platform::VerifierRule::InvalidParameter,
                                       "WdfRequestFormatRequestUsingCurrentType on an IRP with no location left");
        return;
    }
    IoCopyCurrentIrpStackLocationToNext(request->Irp);
    request->Formatted = true;
}

// The routine is only stored here. WdfRequestSend installs SendCompletion, which calls it when the
// IRP returns. A synchronous send sets it aside and restores it afterwards, so it does not run for
// that send.
void WdfRequestSetCompletionRoutine(WDFREQUEST RequestHandle, PFN_WDF_REQUEST_COMPLETION_ROUTINE CompletionRoutine,
                                    PVOID CompletionContext)
{
    if (Request* request = platform::wdf::ResolveRequest(RequestHandle, "WdfRequestSetCompletionRoutine")) {
        request->CompletionRoutine = CompletionRoutine;
        request->CompletionContext = CompletionContext;
    }
}

// Returns the params SendCompletion filled on the last return, or zeroed ones after
// WdfRequestReuse.
void WdfRequestGetCompletionParams(WDFREQUEST RequestHandle, PWDF_REQUEST_COMPLETION_PARAMS Params)
{
    Request* request = platform::wdf::ResolveRequest(RequestHandle, "WdfRequestGetCompletionParams");
    if (request != nullptr && Params != nullptr) {
        *Params = request->CompletionParams;
    }
}

// Sends a request in one of three ways. Send-and-forget passes an incoming IRP on and drops the
// request. A synchronous send waits for the IRP and hands the request back at once. Otherwise the
// IRP goes out with SendCompletion and an optional time-out, and TRUE means only that it was sent.
// Most FALSE returns leave the reason in Status.
BOOLEAN WdfRequestSend(WDFREQUEST RequestHandle, WDFIOTARGET TargetHandle, PWDF_REQUEST_SEND_OPTIONS Options)
{
    Request* request = platform::wdf::ResolveRequest(RequestHandle, "WdfRequestSend");
    if (request == nullptr) {
        return FALSE;
    }
    platform::wdf::IoTarget* target = platform::wdf::ResolveIoTarget(TargetHandle, "WdfRequestSend");
    if (target == nullptr) {
        request->Status = STATUS_INVALID_PARAMETER;
        return FALSE;
    }
    if (!platform::wdf::DriverOwns(*request, "WdfRequestSend")) {
        return FALSE;
    }
    // With no options the flags are zero, so the send is asynchronous.
    const ULONG flags = Options != nullptr ? Options->Flags : 0;
    if (target->Target == nullptr || !target->Accepts(flags)) {
        request->Status = STATUS_INVALID_DEVICE_STATE;
        return FALSE;
    }
    if ((flags & WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET) != 0) {
        if (!request->Incoming) {
            platform::GetVerifier().Report(platform::VerifierRule::InvalidParameter,
                                           "send-and-forget of a request that did not come from a queue");
            request->Status = STATUS_INVALID_DEVICE_REQUEST;
            return FALSE;
        }
        // The IRP goes on with the location this device received it in; the
        // request is no longer the driver's, nor the framework's.
        PIRP irp = platform::wdf::DetachIncoming(*request);
        IoSkipCurrentIrpStackLocation(irp);
        IoCallDriver(target->Target, irp);
        return TRUE;
    }
    // Every other kind of send needs a formatted next location; an unformatted IRP would go out
    // with whatever that location held.
    if (!request->Formatted) {
        platform::GetVerifier().Report(platform::VerifierRule::InvalidParameter, "WdfRequestSend of a request never formatted");
        request->Status = STATUS_INVALID_DEVICE_REQUEST;
        return FALSE;
    }
    // Status reads STATUS_PENDING while the request is out. The back-pointer is cleared so
    // FrameworkCancel ignores the request while the target holds the IRP.
    request->SentTo = target;
    request->Done = false;
    request->Status = STATUS_PENDING;
    request->RequestState = Request::State::Sent;
    request->Irp->PlatformRequest = nullptr;
    if ((flags & WDF_REQUEST_SEND_OPTION_SYNCHRONOUS) != 0) {
        // The completion routine stays the driver's business: a synchronous
        // send returns with the request back in the driver's hands.
        const auto routine = request->CompletionRoutine;
        request->CompletionRoutine = nullptr;
        // The returned status becomes the request's status, and the state goes back to Presented
        // or Idle just as SendCompletion would set it. No SendCompletion is installed on this
        // path.
        request->Status = platform::wdf::SendIrpSynchronously(target->Target, request->Irp,
                                                             platform::wdf::SendTimeout(Options));
        request->CompletionRoutine = routine;
        request->Done = true;
        request->RequestState = request->Incoming ? Request::State::Presented : Request::State::Idle;
        request->Irp->PlatformRequest = request;
        return NT_SUCCESS(platform::NoteIfFailed("WdfRequestSend", request->Status)) ? TRUE : FALSE;
    }
    // SendCompletion runs on success, error and cancel alike, so every return hands the request
    // back.
    IoSetCompletionRoutine(request->Irp, platform::wdf::SendCompletion, request, TRUE, TRUE, TRUE);
    // The request joins the target's list before the IRP goes down, because the IRP may come back
    // before IoCallDriver returns, and SendCompletion then removes it.
    target->Sent.push_back(request);
    if (const auto timeout = platform::wdf::SendTimeout(Options)) {
        // The time-out captures only the handle. If the request was deleted, the lookup fails and
        // nothing happens; if the IRP is already back, CancelOnTimeout sees a state other than
        // Sent and does nothing.
        const WDFREQUEST handle = request->AsHandle();
        request->TimeoutEvent = Platform::Current().Dispatcher().PostAfter(
            *timeout,
            [handle] {
                if (auto* r = static_cast<Request*>(
                        platform::wdf::Objects().Lookup(handle, platform::wdf::ObjectKind::Request))) {
                    platform::wdf::CancelOnTimeout(*r);
                }
            },
            "send time-out");
    }
    // The IRP's own result is not returned here; it arrives through SendCompletion.
    IoCallDriver(target->Target, request->Irp);
    return TRUE;
}

// Returns the status stored on the request: STATUS_PENDING while sent, the IRP's final status
// after a send, or the reason a send failed.
NTSTATUS WdfRequestGetStatus(WDFREQUEST RequestHandle)
{
    Request* request = platform::wdf::ResolveRequest(RequestHandle, "WdfRequestGetStatus");
    return request != nullptr ? request->Status : STATUS_INVALID_HANDLE;
}

PIRP WdfRequestWdmGetIrp(WDFREQUEST RequestHandle)
{
    Request* request = platform::wdf::ResolveRequest(RequestHandle, "WdfRequestWdmGetIrp");
    return request != nullptr ? request->Irp : nullptr;
}

// Fills the parameters from the IRP's current location. With no IRP or location, the caller gets
// the initialised, empty parameters.
void WdfRequestGetParameters(WDFREQUEST RequestHandle, PWDF_REQUEST_PARAMETERS Parameters)
{
    Request* request = platform::wdf::ResolveRequest(RequestHandle, "WdfRequestGetParameters");
    if (request == nullptr || Parameters == nullptr) {
        return;
    }
    WDF_REQUEST_PARAMETERS_INIT(Parameters);
    PIO_STACK_LOCATION stack = request->Irp != nullptr ? IoGetCurrentIrpStackLocation(request->Irp) : nullptr;
    if (stack == nullptr) {
        return;
    }
    Parameters->Type = platform::wdf::TypeOf(stack->MajorFunction);
    Parameters->MinorFunction = stack->MinorFunction;
    // Only read, write and device control are unpacked field by field. Any other major function
    // gets the four raw arguments.
    switch (stack->MajorFunction) {
    case IRP_MJ_READ:
        Parameters->Parameters.Read.Length = stack->Parameters.Read.Length;
        Parameters->Parameters.Read.Key = stack->Parameters.Read.Key;
        Parameters->Parameters.Read.DeviceOffset = stack->Parameters.Read.ByteOffset;
        break;
    case IRP_MJ_WRITE:
        Parameters->Parameters.Write.Length = stack->Parameters.Write.Length;
        Parameters->Parameters.Write.Key = stack->Parameters.Write.Key;
        Parameters->Parameters.Write.DeviceOffset = stack->Parameters.Write.ByteOffset;
        break;
    case IRP_MJ_DEVICE_CONTROL:
        Parameters->Parameters.DeviceIoControl.OutputBufferLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
        Parameters->Parameters.DeviceIoControl.InputBufferLength = stack->Parameters.DeviceIoControl.InputBufferLength;
        Parameters->Parameters.DeviceIoControl.IoControlCode = stack->Parameters.DeviceIoControl.IoControlCode;
        Parameters->Parameters.DeviceIoControl.Type3InputBuffer = stack->Parameters.DeviceIoControl.Type3InputBuffer;
        break;
    default:
        // Internal controls carry their arguments in the Others slots; the
        // control code shares the third one.
        Parameters->Parameters.Others.Arg1 = stack->Parameters.Others.Argument1;
        Parameters->Parameters.Others.Arg2 = stack->Parameters.Others.Argument2;
        Parameters->Parameters.Others.Arg3 = stack->Parameters.Others.Argument3;
        Parameters->Parameters.Others.Arg4 = stack->Parameters.Others.Argument4;
        break;
    }
}

// Completes an incoming request the driver holds. A driver-made request, or one not in the
// driver's hands, is reported and left alone.
void WdfRequestCompleteWithInformation(WDFREQUEST RequestHandle, NTSTATUS Status, ULONG_PTR Information)
{
    Request* request = platform::wdf::ResolveRequest(RequestHandle, "WdfRequestComplete");
    if (request == nullptr) {
        return;
    }
    if (!request->Incoming) {
        platform::wdf::ReportOwnership("WdfRequestComplete of a request the driver made itself");
        return;
    }
    if (!platform::wdf::DriverOwns(*request, "WdfRequestComplete")) {
        return;
    }
    platform::wdf::FinishIncoming(*request, Status, Information);
}

// Reads the information already in the IRP before completing, so a value set earlier with
// WdfRequestSetInformation is kept.
void WdfRequestComplete(WDFREQUEST Request, NTSTATUS Status)
{
    ULONG_PTR information = 0;
    if (platform::wdf::Request* request = platform::wdf::ResolveRequest(Request, "WdfRequestComplete")) {
        if (request->Irp != nullptr) {
            information = request->Irp->IoStatus.Information;
        }
    } else {
        return;
    }
    WdfRequestCompleteWithInformation(Request, Status, information);
}

void WdfRequestSetInformation(WDFREQUEST RequestHandle, ULONG_PTR Information)
{
    Request* request = platform::wdf::ResolveRequest(RequestHandle, "WdfRequestSetInformation");
    if (request != nullptr && request->Irp != nullptr) {
        request->Irp->IoStatus.Information = Information;
    }
}

ULONG_PTR WdfRequestGetInformation(WDFREQUEST RequestHandle)
{
    Request* request = platform::wdf::ResolveRequest(RequestHandle, "WdfRequestGetInformation");
    return request != nullptr && request->Irp != nullptr ? request->Irp->IoStatus.Information : 0;
}

namespace {

// Returns the IRP's system buffer and the length the current location gives for the asked
// direction. Read has only an output and write only an input; both control kinds have both. The
// outputs are zeroed first, so every failure leaves null and zero.
NTSTATUS RetrieveBuffer(WDFREQUEST RequestHandle, bool input, std::size_t minimum, PVOID* Buffer, std::size_t* Length,
                        const char* operation)
{
    if (Buffer != nullptr) {
        *Buffer = nullptr;
    }
    if (Length != nullptr) {
        *Length = 0;
    }
    Request* request = platform::wdf::ResolveRequest(RequestHandle, operation);
    if (request == nullptr || request->Irp == nullptr || Buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(request->Irp);
    if (stack == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    std::size_t length = 0;
    switch (stack->MajorFunction) {
    case IRP_MJ_READ:
        if (input) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        length = stack->Parameters.Read.Length;
        break;
    case IRP_MJ_WRITE:
        if (!input) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        length = stack->Parameters.Write.Length;
        break;
    case IRP_MJ_DEVICE_CONTROL:
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        length = input ? stack->Parameters.DeviceIoControl.InputBufferLength
                       : stack->Parameters.DeviceIoControl.OutputBufferLength;
        break;
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Both directions return the same SystemBuffer; only the length differs.
    PVOID buffer = request->Irp->SystemBuffer;
    // For example, an 8-byte input with minimum 16 gives STATUS_BUFFER_TOO_SMALL, while minimum 8
    // or 0 succeeds with length 8. A zero-length buffer fails even when the minimum is 0.
    if (buffer == nullptr || length == 0 || length < minimum) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    *Buffer = buffer;
    if (Length != nullptr) {
        *Length = length;
    }
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST Request, std::size_t MinimumRequiredSize, PVOID* Buffer,
                                       std::size_t* Length)
{
    return RetrieveBuffer(Request, true, MinimumRequiredSize, Buffer, Length, "WdfRequestRetrieveInputBuffer");
}

NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST Request, std::size_t MinimumRequiredSize, PVOID* Buffer,
                                        std::size_t* Length)
{
    return RetrieveBuffer(Request, false, MinimumRequiredSize, Buffer, Length, "WdfRequestRetrieveOutputBuffer");
}

// Lets the driver's cancel routine run for a presented incoming request. If the IRP is cancelled
// already, nothing is set and STATUS_CANCELLED is returned.
NTSTATUS WdfRequestMarkCancelableEx(WDFREQUEST RequestHandle, PFN_WDF_REQUEST_CANCEL EvtRequestCancel)
{
    Request* request = platform::wdf::ResolveRequest(RequestHandle, "WdfRequestMarkCancelableEx");
    if (request == nullptr || EvtRequestCancel == nullptr || !request->Incoming ||
        !platform::wdf::DriverOwns(*request, "WdfRequestMarkCancelableEx")) {
        return STATUS_INVALID_PARAMETER;
    }
    if (request->Irp->Cancel) {
        return STATUS_CANCELLED;
    }
    request->CancelRoutine = EvtRequestCancel;
    // The IRP calls FrameworkCancel, which posts the work and then calls the stored driver
    // routine.
    request->Irp->CancelRoutine = platform::wdf::FrameworkCancel;
    return STATUS_SUCCESS;
}

// Unlike the Ex form, an IRP already cancelled still gets the routine stored and the cancel
// posted, and the driver gets no status back.
void WdfRequestMarkCancelable(WDFREQUEST RequestHandle, PFN_WDF_REQUEST_CANCEL EvtRequestCancel)
{
    Request* request = platform::wdf::ResolveRequest(RequestHandle, "WdfRequestMarkCancelable");
    if (request == nullptr || EvtRequestCancel == nullptr || !request->Incoming ||
        !platform::wdf::DriverOwns(*request, "WdfRequestMarkCancelable")) {
        return;
    }
    request->CancelRoutine = EvtRequestCancel;
    if (request->Irp->Cancel) {
        // Cancelled already: the callback runs later, not on the marking thread.
        platform::wdf::FrameworkCancel(nullptr, request->Irp);
        return;
    }
    request->Irp->CancelRoutine = platform::wdf::FrameworkCancel;
}

// On success, both the driver's routine and the IRP's cancel routine are removed, so no cancel
// reaches the driver afterwards.
NTSTATUS WdfRequestUnmarkCancelable(WDFREQUEST RequestHandle)
{
    Request* request = platform::wdf::ResolveRequest(RequestHandle, "WdfRequestUnmarkCancelable");
    if (request == nullptr || request->Irp == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Where a cancel on another processor may meet the driver taking the request back.
    Platform::Current().Faults().Reach("WdfRequestUnmarkCancelable");
    // Any of three cases clears the stored routine and returns STATUS_CANCELLED: the request was
    // never marked, FrameworkCancel already took the routine, or the IRP is flagged cancelled.
    if (request->CancelRoutine == nullptr || request->Irp->Cancel) {
        request->CancelRoutine = nullptr;
        return STATUS_CANCELLED;
    }
    request->CancelRoutine = nullptr;
    request->Irp->CancelRoutine = nullptr;
    return STATUS_SUCCESS;
}

BOOLEAN WdfRequestIsCanceled(WDFREQUEST RequestHandle)
{
    Request* request = platform::wdf::ResolveRequest(RequestHandle, "WdfRequestIsCanceled");
    return request != nullptr && request->Irp != nullptr && request->Irp->Cancel ? TRUE : FALSE;
}

// Only a request in Sent is cancelled. Its IRP then comes back through SendCompletion, and the
// return value is IoCancelIrp's.
BOOLEAN WdfRequestCancelSentRequest(WDFREQUEST RequestHandle)
{
    Request* request = platform::wdf::ResolveRequest(RequestHandle, "WdfRequestCancelSentRequest");
    if (request == nullptr || request->RequestState != Request::State::Sent) {
        return FALSE;
    }
    return IoCancelIrp(request->Irp);
}

// Returns null for a driver-made request or one that no queue holds right now.
WDFQUEUE WdfRequestGetIoQueue(WDFREQUEST RequestHandle)
{
    Request* request = platform::wdf::ResolveRequest(RequestHandle, "WdfRequestGetIoQueue");
    if (request == nullptr || request->CurrentQueue == nullptr) {
        return nullptr;
    }
    return static_cast<WDFQUEUE>(request->CurrentQueue->Handle());
}

// Moves a presented request to another queue of the same device. The IRP and the request object
// stay as they are.
NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST RequestHandle, WDFQUEUE DestinationQueue)
{
    Request* request = platform::wdf::ResolveRequest(RequestHandle, "WdfRequestForwardToIoQueue");
    Queue* destination = platform::wdf::ResolveQueue(DestinationQueue, "WdfRequestForwardToIoQueue");
    if (request == nullptr || destination == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!request->Incoming || request->RequestState != Request::State::Presented) {
        platform::wdf::ReportOwnership("WdfRequestForwardToIoQueue of a request the driver does not hold from a queue");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (destination->Owner != request->Owner || destination == request->CurrentQueue) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (!destination->Accepting) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (auto failure = Platform::Current().Faults().Take("WdfRequestForwardToIoQueue")) {
        return *failure;
    }
    // The source queue releases the request before the destination enqueues it, so the request is
    // out of one before the other takes it.
    if (request->CurrentQueue != nullptr) {
        Queue* source = request->CurrentQueue;
        request->CurrentQueue = nullptr;
        source->Released(*request);
    }
    destination->Enqueue(*request);
    return STATUS_SUCCESS;
}

// Hands a child device's incoming request to a queue of its parent. The IRP moves down one
// location as if the child had sent it, the child's request is deleted, and a new request for the
// parent wraps the same IRP. The child must allow forwarding, and the queue must belong to its own
// parent.
NTSTATUS WdfRequestForwardToParentDeviceIoQueue(WDFREQUEST RequestHandle, WDFQUEUE ParentDeviceQueue,
                                                PWDF_REQUEST_FORWARD_OPTIONS ForwardOptions)
{
    Request* request = platform::wdf::ResolveRequest(RequestHandle, "WdfRequestForwardToParentDeviceIoQueue");
    Queue* parentQueue = platform::wdf::ResolveQueue(ParentDeviceQueue, "WdfRequestForwardToParentDeviceIoQueue");
    if (request == nullptr || parentQueue == nullptr || ForwardOptions == nullptr ||
        ForwardOptions->Size != sizeof(WDF_REQUEST_FORWARD_OPTIONS)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!request->Incoming || request->RequestState != Request::State::Presented) {
        platform::wdf::ReportOwnership("WdfRequestForwardToParentDeviceIoQueue of a request the driver does not hold");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    Device* child = request->Owner;
    if (child == nullptr || !child->Identity.AllowForwardingToParent || child->ParentDevice == nullptr ||
        parentQueue->Owner != child->ParentDevice) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (!parentQueue->Accepting) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (auto failure = Platform::Current().Faults().Take("WdfRequestForwardToParentDeviceIoQueue")) {
        return *failure;
    }
    PIRP irp = request->Irp;
    // The IRP needs a spare location below the child's. Without one it cannot move down, and the
    // request stays the child's.
    if (IoGetNextIrpStackLocation(irp) == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The IRP moves down to the parent as if sent to it; the child's request
    // is no longer anyone's.
    IoCopyCurrentIrpStackLocationToNext(irp);
    // After the copy, decrementing CurrentLocation makes the copy current, and its DeviceObject is
    // set to the parent's so the parent sees the IRP as its own.
    --irp->CurrentLocation;
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = &parentQueue->Owner->DeviceObject;
    // Detaching after the move deletes the child's request without completing the IRP.
    platform::wdf::DetachIncoming(*request);

    auto forwarded = std::make_unique<Request>();
    forwarded->Irp = irp;
    forwarded->Incoming = true;
    Device* parent = parentQueue->Owner;
    forwarded->Owner = parent;
    forwarded->SetDriverMayDelete(false);
    Request* raw = forwarded.get();
    NTSTATUS status = platform::wdf::Objects().Insert(
        std::move(forwarded), parent->HasRequestAttributes ? &parent->RequestAttributes : nullptr, parent);
    if (!NT_SUCCESS(status)) {
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS; // the IRP left the child: its end is the parent's
    }
    // As in ReceiveIrp, the links are set before Enqueue so a cancel can find the parent's
    // request.
    irp->PlatformRequest = raw;
    irp->CancelRoutine = platform::wdf::FrameworkCancel;
    parentQueue->Enqueue(*raw);
    return STATUS_SUCCESS;
}

// Allocates nothing: it succeeds for any valid handle unless a fault is asked for.
NTSTATUS WdfRequestAllocateTimer(WDFREQUEST RequestHandle)
{
    if (platform::wdf::ResolveRequest(RequestHandle, "WdfRequestAllocateTimer") == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Time-outs run on the dispatcher; a failure can still be asked for.
    if (auto failure = Platform::Current().Faults().Take("WdfRequestAllocateTimer")) {
        return *failure;
    }
    return STATUS_SUCCESS;
}

namespace {

// Wraps the request's buffer in a memory object over the same bytes. A minimum of one byte means
// an empty buffer fails with STATUS_BUFFER_TOO_SMALL.
NTSTATUS RetrieveMemory(WDFREQUEST RequestHandle, bool input, WDFMEMORY* Memory, const char* operation)
{
    if (Memory == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Memory = nullptr;
    PVOID buffer = nullptr;
    std::size_t length = 0;
    const NTSTATUS status = RetrieveBuffer(RequestHandle, input, 1, &buffer, &length, operation);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The memory object describes the request's own buffer and goes with the request.
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = RequestHandle;
    return WdfMemoryCreatePreallocated(&attributes, buffer, length, Memory);
}

} // namespace

// Input direction of RetrieveMemory, under the same rules as WdfRequestRetrieveInputBuffer with a
// one-byte minimum.
NTSTATUS WdfRequestRetrieveInputMemory(WDFREQUEST Request, WDFMEMORY* Memory)
{
    return RetrieveMemory(Request, true, Memory, "WdfRequestRetrieveInputMemory");
}

// Output direction of RetrieveMemory, under the same rules as WdfRequestRetrieveOutputBuffer with
// a one-byte minimum.
NTSTATUS WdfRequestRetrieveOutputMemory(WDFREQUEST Request, WDFMEMORY* Memory)
{
    return RetrieveMemory(Request, false, Memory, "WdfRequestRetrieveOutputMemory");
}
