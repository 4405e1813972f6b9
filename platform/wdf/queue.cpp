// Framework I/O queues: dispatch types, presentation of requests to the
// driver's callbacks under the device's synchronisation, stop, start, purge
// and drain, and the device's routing of request types to queues.
#include "platform/wdf/queue.h"

#include "platform/platform.h"
#include "platform/wdf/request.h"

#include <algorithm>
#include <functional>
#include <memory>

namespace platform::wdf {

// Looks the handle up in the platform's object table as a queue, passing the calling operation's
// name; callers treat a null result as an unknown handle.
Queue* ResolveQueue(WDFQUEUE handle, const char* operation)
{
    return Platform::Current().Objects().ResolveAs<Queue>(handle, ObjectKind::Queue, operation);
}

// Routes from WdfDeviceConfigureRequestDispatching are checked first, and that call allows only
// one route per request type. A type with no route goes to the default queue, which is null if
// none was created or the default queue has been deleted.
Queue* QueueFor(Device& device, WDF_REQUEST_TYPE type)
{
    for (const auto& [routed, queue] : device.DispatchQueues) {
        if (routed == type) {
            return static_cast<Queue*>(queue);
        }
    }
    return static_cast<Queue*>(device.DefaultQueue);
}

// Queues whose scope is the device all share the device's single CallbackBusy flag, so at most one
// of their callbacks runs at a time.
bool Device::SerializesCallbacks(const Object& object) const
{
    return object.SynchronizationScope() == WdfSynchronizationScopeDevice;
}

// The lock is a plain flag, not a count, so a nested attempt fails instead of re-entering. The
// caller clears CallbackBusy itself when its callback returns.
bool Device::EnterCallback()
{
    if (CallbackBusy) {
        return false;
    }
    CallbackBusy = true;
    return true;
}

// Lets code that holds only a plain Object restart presentation on a queue.
void DispatchQueue(Object& queue) { static_cast<Queue&>(queue).DispatchPending(); }

// The request is marked queued to this queue before any check, so even a rejected request names
// the queue. A queue that is purged, draining or deleted refuses new requests with
// STATUS_INVALID_DEVICE_STATE.
void Queue::Enqueue(Request& request)
{
    request.CurrentQueue = this;
    request.RequestState = Request::State::Queued;
    if (!Accepting) {
        FinishIncoming(request, STATUS_INVALID_DEVICE_STATE, 0);
        return;
    }
    // Zero-length reads and writes end here unless the queue takes them.
    if (!Config.AllowZeroLengthRequests) {
        // Example: a read of length 0 on a queue without AllowZeroLengthRequests is finished with
        // STATUS_SUCCESS and 0 bytes, and no callback sees it.
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(request.Irp);
        const bool read = stack->MajorFunction == IRP_MJ_READ && stack->Parameters.Read.Length == 0;
        const bool write = stack->MajorFunction == IRP_MJ_WRITE && stack->Parameters.Write.Length == 0;
        if (read || write) {
            FinishIncoming(request, STATUS_SUCCESS, 0);
            return;
        }
    }
    // Dispatch is tried at once, so the driver's callback may run before Enqueue returns.
    Pending.push_back(&request);
    DispatchPending();
}

// Presents waiting requests oldest first until a limit stops it. Manual queues never present; the
// driver pulls with WdfIoQueueRetrieveNextRequest. A sequential queue stops while one request is
// out. A parallel queue stops at its configured count: with NumberOfPresentedRequests 2 and two
// out, it returns, and Released calls back in when one comes back.
void Queue::DispatchPending()
{
    if (IsDeleted()) {
        return;
    }
    const bool serialize = Owner->SerializesCallbacks(*this);
    while (Dispatching && !Pending.empty()) {
        if (Config.DispatchType == WdfIoQueueDispatchManual) {
            return;
        }
        if (Config.DispatchType == WdfIoQueueDispatchSequential && Presented != 0) {
            return;
        }
        if (Config.DispatchType == WdfIoQueueDispatchParallel &&
            Presented >= Config.Settings.Parallel.NumberOfPresentedRequests) {
            return;
        }
        // The request stays at the front of Pending. The queue that holds the device's lock walks
        // the other queues when it finishes.
        if (serialize && !Owner->EnterCallback()) {
            return; // presented when the callback holding the device lets go
        }
        Request* request = Pending.front();
        Pending.pop_front();
        Present(*request);
        // The device lock covers only the callback made by Present, not the whole loop, so a
        // callback that completes its request can trigger further presentation.
        if (serialize) {
            Owner->CallbackBusy = false;
        }
    }
    // This walk recurses through DispatchPending of each other queue that is dispatching and has
    // work. In that way, requests left waiting on the lock are picked up without a separate
    // wake-up.
    if (serialize && !Owner->CallbackBusy) {
        // Other queues of the device may have waited for the lock.
        for (Object* other : Owner->Queues) {
            auto* queue = static_cast<Queue*>(other);
            if (queue != this && !queue->Pending.empty() && queue->Dispatching) {
                queue->DispatchPending();
            }
        }
    }
}

// The request is counted and added to Held before the callback runs, so it is already the driver's
// while the callback works on it. The callback is chosen by the IRP's major function. Any function
// without its own callback falls to EvtIoDefault. Without EvtIoDefault, the request is finished
// with STATUS_INVALID_DEVICE_REQUEST.
void Queue::Present(Request& request)
{
    request.RequestState = Request::State::Presented;
    request.CurrentQueue = this;
    ++Presented;
    Held.push_back(&request);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(request.Irp);
    const auto queue = static_cast<WDFQUEUE>(Handle());
    const WDFREQUEST handle = request.AsHandle();
    const auto& c = Config;
    InvokeDriverCallback(*this, [&] {
        switch (stack->MajorFunction) {
        case IRP_MJ_READ:
            if (c.EvtIoRead != nullptr) {
                return c.EvtIoRead(queue, handle, stack->Parameters.Read.Length);
            }
            break;
        case IRP_MJ_WRITE:
            if (c.EvtIoWrite != nullptr) {
                return c.EvtIoWrite(queue, handle, stack->Parameters.Write.Length);
            }
            break;
        case IRP_MJ_DEVICE_CONTROL:
            if (c.EvtIoDeviceControl != nullptr) {
                return c.EvtIoDeviceControl(queue, handle, stack->Parameters.DeviceIoControl.OutputBufferLength,
                                            stack->Parameters.DeviceIoControl.InputBufferLength,
                                            stack->Parameters.DeviceIoControl.IoControlCode);
            }
            break;
        case IRP_MJ_INTERNAL_DEVICE_CONTROL:
            if (c.EvtIoInternalDeviceControl != nullptr) {
                // The lengths mean something only for internal controls that
                // carry buffers; those that carry arguments share the slots.
                return c.EvtIoInternalDeviceControl(queue, handle, stack->Parameters.DeviceIoControl.OutputBufferLength,
                                                    stack->Parameters.DeviceIoControl.InputBufferLength,
                                                    stack->Parameters.DeviceIoControl.IoControlCode);
            }
            break;
        default:
            break;
        }
        if (c.EvtIoDefault != nullptr) {
            return c.EvtIoDefault(queue, handle);
        }
        FinishIncoming(request, STATUS_INVALID_DEVICE_REQUEST, 0);
    });
}

// Undoes the bookkeeping of Present; the count never goes below zero. Dropping the request from
// Suspended keeps PowerResume from resuming a request the driver has already let go. Stop and
// purge waiters are told once nothing is held, then the next waiting request is presented.
void Queue::Released(Request& request)
{
    if (Presented > 0) {
        --Presented;
    }
    Held.erase(std::remove(Held.begin(), Held.end(), &request), Held.end());
    Suspended.erase(std::remove(Suspended.begin(), Suspended.end(), &request), Suspended.end());
    NotifyIfIdle();
    if (!Pending.empty()) {
        DispatchPending();
    }
}

// Pending is moved out first, so finishing a request cannot change the container being walked; the
// clear puts the moved-from deque in a known empty state. Only waiting requests are cancelled;
// those the driver holds stay with it.
void Queue::CancelWaiting()
{
    auto pending = std::move(Pending);
    Pending.clear();
    for (Request* request : pending) {
        request->CurrentQueue = nullptr;
        FinishIncoming(*request, STATUS_CANCELLED, 0);
    }
}

// Waiters fire only when the driver holds nothing. They are taken out before posting, so a
// callback that registers a new waiter is not run in this pass. Each callback runs later on the
// dispatcher and looks the queue up by handle again, skipping it if the queue has gone or is being
// deleted.
void Queue::NotifyIfIdle()
{
    if (!Held.empty() || WhenIdle.empty()) {
        return;
    }
    auto waiting = std::move(WhenIdle);
    WhenIdle.clear();
    const WDFOBJECT handle = Handle();
    for (const auto& [done, context] : waiting) {
        Platform::Current().Dispatcher().Post(
            [handle, done = done, context = context] {
                auto* queue = static_cast<Queue*>(Platform::Current().Objects().Lookup(handle, ObjectKind::Queue));
                if (queue != nullptr && !queue->IsDeleted()) {
                    InvokeDriverCallback(*queue, [&] { done(static_cast<WDFQUEUE>(handle), context); });
                }
            },
            "queue state callback");
    }
}

// WdfUseDefault means power-managed on every device except a PDO.
bool Queue::PowerManaged() const
{
    return Config.PowerManaged == WdfTrue || (Config.PowerManaged == WdfUseDefault && !Owner->IsPdo);
}

// A suspend (purge false) stops presentation and sets PowerStopped so PowerResume can restart. A
// purge also refuses new requests, cancels waiting ones, and leaves PowerStopped false. Each held
// request is then passed to EvtIoStop. Example: suspending a request with a cancel routine passes
// WdfRequestStopActionSuspend | WdfRequestStopRequestCancelable.
void Queue::PowerStop(bool purge)
{
    Dispatching = false;
    PowerStopped = !purge;
    if (purge) {
        Accepting = false;
        CancelWaiting();
    }
    if (Config.EvtIoStop == nullptr) {
        return;
    }
    const auto queue = static_cast<WDFQUEUE>(Handle());
    // Iterates over a copy, because the callbacks can change Held.
    const auto held = Held;
    for (Request* request : held) {
        // The driver may complete or requeue requests as it is told of them.
        if (std::find(Held.begin(), Held.end(), request) == Held.end()) {
            continue;
        }
        ULONG action = purge ? WdfRequestStopActionPurge : WdfRequestStopActionSuspend;
        if (request->CancelRoutine != nullptr) {
            action |= WdfRequestStopRequestCancelable;
        }
        const WDFREQUEST handle = request->AsHandle();
        InvokeDriverCallback(*this, [&] { Config.EvtIoStop(queue, handle, action); });
    }
}

// Only a suspended queue resumes; after a purge this does nothing. Suspended holds the requests
// the driver acknowledged without requeueing. EvtIoResume is called only for those it still holds,
// then presentation restarts, including any requests requeued to the front.
void Queue::PowerResume()
{
    if (!PowerStopped) {
        return;
    }
    PowerStopped = false;
    Dispatching = true;
    const auto queue = static_cast<WDFQUEUE>(Handle());
    auto suspended = std::move(Suspended);
    Suspended.clear();
    for (Request* request : suspended) {
        if (Config.EvtIoResume != nullptr && std::find(Held.begin(), Held.end(), request) != Held.end()) {
            const WDFREQUEST handle = request->AsHandle();
            InvokeDriverCallback(*this, [&] { Config.EvtIoResume(queue, handle); });
        }
    }
    DispatchPending();
}

// Besides cancelling waiting requests, the queue unlinks itself from every device list, so
// QueueFor and the other queues' lock hand-off can no longer reach it. Requests the driver holds
// are left as they are.
void Queue::OnDelete()
{
    Accepting = false;
    Dispatching = false;
    CancelWaiting();
    auto& queues = Owner->Queues;
    queues.erase(std::remove(queues.begin(), queues.end(), this), queues.end());
    if (Owner->DefaultQueue == this) {
        Owner->DefaultQueue = nullptr;
    }
    auto& routes = Owner->DispatchQueues;
    routes.erase(std::remove_if(routes.begin(), routes.end(), [this](const auto& route) { return route.second == this; }),
                 routes.end());
}

} // namespace platform::wdf

using platform::Platform;
using platform::wdf::Device;
using platform::wdf::Queue;
using platform::wdf::Request;

// The config must be exactly the current size, and its dispatch type must lie strictly between
// Invalid and Max. A second default queue fails with STATUS_OBJECT_NAME_COLLISION. The device's
// lists are changed only after Insert succeeds, so a failed create leaves the device untouched.
NTSTATUS WdfIoQueueCreate(WDFDEVICE DeviceHandle, PWDF_IO_QUEUE_CONFIG Config, PWDF_OBJECT_ATTRIBUTES QueueAttributes,
                          WDFQUEUE* QueueHandle)
{
    if (QueueHandle != nullptr) {
        *QueueHandle = nullptr;
    }
    Device* device = platform::wdf::ResolveDevice(DeviceHandle, "WdfIoQueueCreate");
    if (device == nullptr || Config == nullptr || Config->Size != sizeof(WDF_IO_QUEUE_CONFIG) ||
        Config->DispatchType <= WdfIoQueueDispatchInvalid || Config->DispatchType >= WdfIoQueueDispatchMax) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Config->DefaultQueue && device->DefaultQueue != nullptr) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    if (auto failure = Platform::Current().Faults().Take("WdfIoQueueCreate")) {
        return *failure;
    }
    auto queue = std::make_unique<Queue>();
    queue->Config = *Config;
    queue->Owner = device;
    Queue* raw = queue.get();
    // A queue belongs to its device unless its attributes name another parent.
    const NTSTATUS status = Platform::Current().Objects().Insert(std::move(queue), QueueAttributes, device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    device->Queues.push_back(raw);
    if (Config->DefaultQueue) {
        device->DefaultQueue = raw;
    }
    if (QueueHandle != nullptr) {
        *QueueHandle = static_cast<WDFQUEUE>(raw->Handle());
    }
    return STATUS_SUCCESS;
}

// The queue must belong to this device. Each request type can be routed once; a second route for
// the same type returns STATUS_WDF_BUSY, even when it names the same queue.
NTSTATUS WdfDeviceConfigureRequestDispatching(WDFDEVICE DeviceHandle, WDFQUEUE QueueHandle, WDF_REQUEST_TYPE RequestType)
{
    Device* device = platform::wdf::ResolveDevice(DeviceHandle, "WdfDeviceConfigureRequestDispatching");
    Queue* queue = platform::wdf::ResolveQueue(QueueHandle, "WdfDeviceConfigureRequestDispatching");
    if (device == nullptr || queue == nullptr || queue->Owner != device) {
        return STATUS_INVALID_PARAMETER;
    }
    for (const auto& route : device->DispatchQueues) {
        if (route.first == RequestType) {
            return STATUS_WDF_BUSY;
        }
    }
    device->DispatchQueues.emplace_back(RequestType, queue);
    return STATUS_SUCCESS;
}

WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE QueueHandle)
{
    Queue* queue = platform::wdf::ResolveQueue(QueueHandle, "WdfIoQueueGetDevice");
    return queue != nullptr ? static_cast<WDFDEVICE>(queue->Owner->Handle()) : nullptr;
}

WDFQUEUE WdfDeviceGetDefaultQueue(WDFDEVICE DeviceHandle)
{
    Device* device = platform::wdf::ResolveDevice(DeviceHandle, "WdfDeviceGetDefaultQueue");
    if (device == nullptr || device->DefaultQueue == nullptr) {
        return nullptr;
    }
    return static_cast<WDFQUEUE>(device->DefaultQueue->Handle());
}

// Takes the front waiting request whatever the dispatch type or Dispatching state, with the same
// bookkeeping as Present but no callback and no device lock. An empty queue returns
// STATUS_NO_MORE_ENTRIES.
NTSTATUS WdfIoQueueRetrieveNextRequest(WDFQUEUE QueueHandle, WDFREQUEST* OutRequest)
{
    if (OutRequest != nullptr) {
        *OutRequest = nullptr;
    }
    Queue* queue = platform::wdf::ResolveQueue(QueueHandle, "WdfIoQueueRetrieveNextRequest");
    if (queue == nullptr || OutRequest == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (queue->Pending.empty()) {
        return STATUS_NO_MORE_ENTRIES;
    }
    Request* request = queue->Pending.front();
    queue->Pending.pop_front();
    request->RequestState = Request::State::Presented;
    ++queue->Presented;
    queue->Held.push_back(request);
    *OutRequest = request->AsHandle();
    return STATUS_SUCCESS;
}

// Reopens both intake and presentation and presents what is waiting. PowerStopped is left as it
// is.
void WdfIoQueueStart(WDFQUEUE QueueHandle)
{
    if (Queue* queue = platform::wdf::ResolveQueue(QueueHandle, "WdfIoQueueStart")) {
        queue->Accepting = true;
        queue->Dispatching = true;
        queue->DispatchPending();
    }
}

// Intake stays open, and waiting requests stay queued. The dispatcher runs, with no time-out,
// until every presented request is back.
void WdfIoQueueStopSynchronously(WDFQUEUE QueueHandle)
{
    Queue* queue = platform::wdf::ResolveQueue(QueueHandle, "WdfIoQueueStopSynchronously");
    if (queue == nullptr) {
        return;
    }
    queue->Dispatching = false;
    Platform::Current().Dispatcher().WaitUntil([queue] { return queue->Presented == 0; }, std::nullopt);
}

// Like a stop, but new requests are refused and waiting ones are cancelled before the wait.
void WdfIoQueuePurgeSynchronously(WDFQUEUE QueueHandle)
{
    Queue* queue = platform::wdf::ResolveQueue(QueueHandle, "WdfIoQueuePurgeSynchronously");
    if (queue == nullptr) {
        return;
    }
    queue->Accepting = false;
    queue->Dispatching = false;
    queue->CancelWaiting();
    Platform::Current().Dispatcher().WaitUntil([queue] { return queue->Presented == 0; }, std::nullopt);
}

// Valid for a presented request, or one sent on to a target when not requeued; anything else is
// reported to the verifier. Without requeue, the request stays held and counted and goes to
// Suspended for PowerResume. With requeue, it leaves Held and goes to the front of Pending. It is
// presented only when dispatch next runs, from Start, Released or PowerResume.
void WdfRequestStopAcknowledge(WDFREQUEST RequestHandle, BOOLEAN Requeue)
{
    Request* request = platform::wdf::ResolveRequest(RequestHandle, "WdfRequestStopAcknowledge");
    if (request == nullptr) {
        return;
    }
    Queue* queue = request->CurrentQueue;
    // A request the driver sent on to an I/O target is still the driver's:
    // its stop is acknowledged with the transfer left where it is, never requeued.
    const bool held = request->RequestState == Request::State::Presented ||
                      (request->RequestState == Request::State::Sent && request->Incoming && !Requeue);
    if (queue == nullptr || !held) {
        platform::GetVerifier().Report(platform::VerifierRule::RequestOwnership,
                                       "WdfRequestStopAcknowledge of a request the driver does not hold from a queue");
        return;
    }
    if (!Requeue) {
        queue->Suspended.push_back(request);
        return;
    }
    // Back to the front of its queue, presented again when the queue runs.
    queue->Held.erase(std::remove(queue->Held.begin(), queue->Held.end(), request), queue->Held.end());
    if (queue->Presented > 0) {
        --queue->Presented;
    }
    request->RequestState = Request::State::Queued;
    queue->Pending.push_front(request);
}

// An unresolved handle gives 0. Example: a queue that accepts and dispatches, with nothing waiting
// and two requests held, reports AcceptRequests | DispatchRequests | NoRequests, and
// DriverRequests is 2. PnpHeld appears only after a power suspend.
WDF_IO_QUEUE_STATE WdfIoQueueGetState(WDFQUEUE QueueHandle, PULONG QueueRequests, PULONG DriverRequests)
{
    Queue* queue = platform::wdf::ResolveQueue(QueueHandle, "WdfIoQueueGetState");
    if (queue == nullptr) {
        return 0;
    }
    if (QueueRequests != nullptr) {
        *QueueRequests = static_cast<ULONG>(queue->Pending.size());
    }
    if (DriverRequests != nullptr) {
        *DriverRequests = static_cast<ULONG>(queue->Held.size());
    }
    ULONG state = 0;
    state |= queue->Accepting ? WdfIoQueueAcceptRequests : 0;
    state |= queue->Dispatching ? WdfIoQueueDispatchRequests : 0;
    state |= queue->Pending.empty() ? WdfIoQueueNoRequests : 0;
    state |= queue->Held.empty() ? WdfIoQueueDriverNoRequests : 0;
    state |= queue->PowerStopped ? WdfIoQueuePnpHeld : 0;
    return state;
}

void WdfIoQueueDrainSynchronously(WDFQUEUE QueueHandle)
{
    Queue* queue = platform::wdf::ResolveQueue(QueueHandle, "WdfIoQueueDrainSynchronously");
    if (queue == nullptr) {
        return;
    }
    // Intake closes while presentation goes on, so requests already waiting still reach the
    // driver. The wait ends when nothing is waiting and nothing is held.
    queue->Accepting = false;
    queue->DispatchPending();
    Platform::Current().Dispatcher().WaitUntil([queue] { return queue->Pending.empty() && queue->Held.empty(); },
                                               std::nullopt);
}

namespace {

// Runs Done from the dispatcher once the driver holds none of the queue's requests.
void WhenDriverHoldsNone(Queue* queue, PFN_WDF_IO_QUEUE_STATE done, WDFCONTEXT context)
{
    // A null callback registers nothing. Checking at once means a queue that is already idle posts
    // its callback straight away.
    if (done == nullptr) {
        return;
    }
    queue->WhenIdle.emplace_back(done, context);
    queue->NotifyIfIdle();
}

} // namespace

// Returns without waiting; waiting requests stay queued.
void WdfIoQueueStop(WDFQUEUE QueueHandle, PFN_WDF_IO_QUEUE_STATE StopComplete, WDFCONTEXT Context)
{
    Queue* queue = platform::wdf::ResolveQueue(QueueHandle, "WdfIoQueueStop");
    if (queue == nullptr) {
        return;
    }
    queue->Dispatching = false;
    WhenDriverHoldsNone(queue, StopComplete, Context);
}

// Returns without waiting; waiting requests are cancelled now, and held ones are left to the
// driver.
void WdfIoQueuePurge(WDFQUEUE QueueHandle, PFN_WDF_IO_QUEUE_STATE PurgeComplete, WDFCONTEXT Context)
{
    Queue* queue = platform::wdf::ResolveQueue(QueueHandle, "WdfIoQueuePurge");
    if (queue == nullptr) {
        return;
    }
    queue->Accepting = false;
    queue->Dispatching = false;
    queue->CancelWaiting();
    WhenDriverHoldsNone(queue, PurgeComplete, Context);
}
