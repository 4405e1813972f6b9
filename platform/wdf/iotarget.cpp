// I/O targets and synchronous IRP sends.
#include "platform/wdf/iotarget.h"

#include "platform/kernel/failure_record.h"
#include "platform/platform.h"
#include "platform/wdf/request.h"

#include <algorithm>

namespace platform::wdf {

void IoTarget::OnDestroy()
{
    // Every request still out loses its link to this target, so none points at a destroyed target
    // afterwards.
    for (Request* request : Sent) {
        request->SentTo = nullptr;
    }
    Sent.clear();
}

namespace {

struct SyncWait {
    bool Done = false;
};

// Returning STATUS_MORE_PROCESSING_REQUIRED keeps the IRP with the sender after completion, so
// SendIrpSynchronously can still read its IoStatus.
NTSTATUS SyncCompletion(PDEVICE_OBJECT, PIRP, PVOID Context)
{
    static_cast<SyncWait*>(Context)->Done = true;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

std::optional<Ticks> SendTimeout(const WDF_REQUEST_SEND_OPTIONS* options)
{
    // No time-out when the flag is clear or Timeout is zero.
    if (options == nullptr || (options->Flags & WDF_REQUEST_SEND_OPTION_TIMEOUT) == 0 || options->Timeout == 0) {
        return std::nullopt;
    }
    // Negative is relative and positive is absolute: -100 gives 100 ticks; 500 at Now 450 gives
    // 50; 500 at Now 600 gives -100, clamped to 0 below.
    const Ticks timeout =
        options->Timeout < 0 ? -options->Timeout : options->Timeout - Platform::Current().Dispatcher().Now();
    return std::max<Ticks>(timeout, 0);
}

IoTarget* ResolveIoTarget(WDFIOTARGET handle, const char* operation)
{
    return Platform::Current().Objects().ResolveAs<IoTarget>(handle, ObjectKind::IoTarget, operation);
}

NTSTATUS SendIrpSynchronously(PDEVICE_OBJECT device, PIRP irp, std::optional<Ticks> timeout)
{
    SyncWait wait;
    // The routine runs on success, error and cancel, so Done is set however the IRP ends.
    IoSetCompletionRoutine(irp, SyncCompletion, &wait, TRUE, TRUE, TRUE);
    IoCallDriver(device, irp);
    auto& dispatcher = Platform::Current().Dispatcher();
    std::optional<Ticks> deadline;
    if (timeout) {
        deadline = dispatcher.Now() + *timeout;
    }
    if (!dispatcher.WaitUntil([&] { return wait.Done; }, deadline)) {
        // The time-out passed: cancel, then wait for the IRP to come back.
        IoCancelIrp(irp);
        // After the cancel the wait has no deadline, because the IRP must come back before its
        // status is read.
        dispatcher.WaitUntil([&] { return wait.Done; }, std::nullopt);
        if (!wait.Done) {
            return STATUS_IO_TIMEOUT;
        }
        // A cancel caused by the time-out is reported as STATUS_IO_TIMEOUT, not STATUS_CANCELLED.
        if (irp->IoStatus.Status == STATUS_CANCELLED) {
            irp->IoStatus.Status = STATUS_IO_TIMEOUT;
        }
    }
    return irp->IoStatus.Status;
}

} // namespace platform::wdf

using platform::Platform;
using platform::wdf::IoTarget;

NTSTATUS WdfIoTargetStart(WDFIOTARGET TargetHandle)
{
    IoTarget* target = platform::wdf::ResolveIoTarget(TargetHandle, "WdfIoTargetStart");
    if (target == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    // A closed target cannot be restarted; this check comes before any injected fault.
    if (target->TargetState == IoTarget::State::Closed) {
        return platform::NoteIfFailed("WdfIoTargetStart", STATUS_INVALID_DEVICE_STATE);
    }
    if (auto failure = Platform::Current().Faults().Take("WdfIoTargetStart")) {
        return *failure;
    }
    // The state becomes Started before OnStart runs and stays so even when OnStart fails.
    target->TargetState = IoTarget::State::Started;
    return platform::NoteIfFailed("WdfIoTargetStart", target->OnStart());
}

namespace {

void EndSentIo(IoTarget& target, bool cancel, bool wait)
{
    if (cancel) {
        // Each cancel may complete at once; take a copy of what is out.
        const auto sent = target.Sent;
        for (auto* request : sent) {
            if (std::find(target.Sent.begin(), target.Sent.end(), request) != target.Sent.end()) {
                IoCancelIrp(request->Irp);
            }
        }
    }
    if (wait) {
        Platform::Current().Dispatcher().WaitUntil([&target] { return target.Sent.empty(); }, std::nullopt);
    }
}

} // namespace

void WdfIoTargetStop(WDFIOTARGET TargetHandle, WDF_IO_TARGET_SENT_IO_ACTION Action)
{
    IoTarget* target = platform::wdf::ResolveIoTarget(TargetHandle, "WdfIoTargetStop");
    if (target == nullptr) {
        return;
    }
    // Only Started becomes Stopped; Purged and Closed stay. OnStop and the sent-I/O action still
    // run.
    if (target->TargetState == IoTarget::State::Started) {
        target->TargetState = IoTarget::State::Stopped;
    }
    target->OnStop();
    // Cancel means cancel then wait, Wait means wait only, and LeaveSentIoPending means neither.
    EndSentIo(*target, Action == WdfIoTargetCancelSentIo, Action != WdfIoTargetLeaveSentIoPending);
}

void WdfIoTargetPurge(WDFIOTARGET TargetHandle, WDF_IO_TARGET_PURGE_IO_ACTION Action)
{
    IoTarget* target = platform::wdf::ResolveIoTarget(TargetHandle, "WdfIoTargetPurge");
    if (target == nullptr) {
        return;
    }
    target->TargetState = IoTarget::State::Purged;
    target->OnStop();
    // A purge always cancels what was sent and waits only for WdfIoTargetPurgeIoAndWait.
    EndSentIo(*target, true, Action == WdfIoTargetPurgeIoAndWait);
}

WDF_IO_TARGET_STATE WdfIoTargetGetState(WDFIOTARGET TargetHandle)
{
    IoTarget* target = platform::wdf::ResolveIoTarget(TargetHandle, "WdfIoTargetGetState");
    if (target == nullptr) {
        return WdfIoTargetStateUndefined;
    }
    switch (target->TargetState) {
    case IoTarget::State::Started: return WdfIoTargetStarted;
    case IoTarget::State::Stopped: return WdfIoTargetStopped;
    case IoTarget::State::Purged: return WdfIoTargetPurged;
    case IoTarget::State::Closed: return WdfIoTargetClosed;
    }
    // Reached only for a state value outside the four cases.
    return WdfIoTargetStateUndefined;
}

WDFDEVICE WdfIoTargetGetDevice(WDFIOTARGET TargetHandle)
{
    IoTarget* target = platform::wdf::ResolveIoTarget(TargetHandle, "WdfIoTargetGetDevice");
    // Walks from the target up through its parents to the first Device; a null target or a chain
    // with no device gives null.
    for (platform::wdf::Object* at = target; at != nullptr; at = at->Parent()) {
        if (at->Kind() == platform::wdf::ObjectKind::Device) {
            return static_cast<WDFDEVICE>(at->Handle());
        }
    }
    return nullptr;
}
