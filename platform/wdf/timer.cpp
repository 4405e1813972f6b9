// Framework timers and work items on the dispatcher.
#include "platform/platform.h"
#include "platform/wdf/device.h"
#include "platform/wdf/wdf_timer.h"

#include <utility>

namespace platform::wdf {

namespace {

// The device whose synchronisation an object's callbacks share, if any.
Device* SerializingDevice(Object& object)
{
    // Walks from the object itself up through its parents and stops at the first Device it meets,
    // so a device higher up is never asked. SerializesCallbacks is given the starting object, not
    // the device, so each device decides per object whether it shares its lock.
    for (Object* at = &object; at != nullptr; at = at->Parent()) {
        if (at->Kind() == ObjectKind::Device) {
            auto* device = static_cast<Device*>(at);
            return device->SerializesCallbacks(object) ? device : nullptr;
        }
    }
    // No device among the object and its ancestors, so there is nothing to serialize against.
    return nullptr;
}

// Runs Fn as the object's driver code, under its device's lock when it
// shares it; when the lock is busy the run waits for its release.
void RunSerialized(Object& object, bool serialize, std::function<void()> fn)
{
    // With serialize false the ancestor walk is skipped, and the callback runs at once even if its
    // device would otherwise serialize it.
    Device* device = serialize ? SerializingDevice(object) : nullptr;
    if (device == nullptr) {
        InvokeDriverCallback(object, fn);
        return;
    }
    // A false EnterCallback means another callback holds the device's lock. The run is not
    // blocked: it is appended to Deferred and this call returns before the driver code has run.
    // LeaveCallback later runs it while still holding the lock.
    if (!device->EnterCallback()) {
        // The object is captured by reference and fn by value. The entry is run from the
        // LeaveCallback loop of whichever context holds the lock.
        device->Deferred.push_back([&object, fn] { InvokeDriverCallback(object, fn); });
        return;
    }
    InvokeDriverCallback(object, fn);
    // Releasing through LeaveCallback rather than clearing a flag lets requests waiting in the
    // device's queues, and deferred runs, go before control returns here.
    device->LeaveCallback();
}

// One-shot or periodic timer. Event holds the dispatcher event of the next fire while one is
// pending. Running counts the fires whose callback is in progress, and WdfTimerStop reads it.
class Timer final : public Object {
public:
    Timer() : Object(ObjectKind::Timer) {}
    WDF_TIMER_CONFIG Config{};
    std::optional<Dispatcher::EventId> Event;
    int Running = 0;

    // Posts Fire at the absolute tick due and keeps the event id so Start, Stop and OnDelete can
    // cancel it. Only the handle is captured, so a fire after the object is gone finds nothing in
    // Lookup and does nothing.
    void Arm(Ticks due)
    {
        auto& dispatcher = Platform::Current().Dispatcher();
        const WDFOBJECT handle = Handle();
        Event = dispatcher.PostAt(due, [handle] { Fire(handle); }, "timer");
    }

    static void Fire(WDFOBJECT handle)
    {
        auto* timer = static_cast<Timer*>(Platform::Current().Objects().Lookup(handle, ObjectKind::Timer));
        if (timer == nullptr || timer->IsDeleted()) {
            return;
        }
        // The event now firing is no longer pending. Clearing it first means a re-arm below, or a
        // WdfTimerStart or WdfTimerStop from the callback, sees only events that are still to
        // come.
        timer->Event.reset();
        // A periodic timer is re-armed before its callback runs, so the period counts from this
        // fire and not from the callback's end. With Period 10, the next fire is due at Now() + 10
        // * kTicksPerMillisecond. A WdfTimerStop inside the callback cancels that new event.
        if (timer->Config.Period != 0) {
            timer->Arm(Platform::Current().Dispatcher().Now() + timer->Config.Period * kTicksPerMillisecond);
        }
        // The callback may delete its own timer: a reference keeps the
        // object until the run is over.
        auto& objects = Platform::Current().Objects();
        objects.Reference(*timer);
        // Running is raised around the run so a WdfTimerStop with Wait from another context can
        // tell that a callback is in progress.
        ++timer->Running;
        const auto callback = timer->Config.EvtTimerFunc;
        // AutomaticSerialization decides whether the callback is queued behind the device's other
        // callbacks. The handle, not the object, is captured for the callback's argument.
        RunSerialized(*timer, timer->Config.AutomaticSerialization != FALSE,
                      [callback, handle] { callback(static_cast<WDFTIMER>(handle)); });
        --timer->Running;
        objects.Dereference(*timer, "the timer's run");
    }

    // Cancelling the pending fire keeps a deleted timer from running again. Fire also checks
    // IsDeleted for a fire that was already under way.
    void OnDelete() override
    {
        if (Event) {
            Platform::Current().Dispatcher().Cancel(*Event);
            Event.reset();
        }
    }
};

// Work item run once per enqueue. Queued is true from WdfWorkItemEnqueue until the run starts, and
// Running is true while its callback runs. WdfWorkItemFlush waits until both are false.
class WorkItem final : public Object {
public:
    WorkItem() : Object(ObjectKind::WorkItem) {}
    WDF_WORKITEM_CONFIG Config{};
    bool Queued = false;
    bool Running = false;
    std::optional<Dispatcher::EventId> Event;

    static void Run(WDFOBJECT handle)
    {
        auto* item = static_cast<WorkItem*>(Platform::Current().Objects().Lookup(handle, ObjectKind::WorkItem));
        if (item == nullptr || item->IsDeleted()) {
            return;
        }
        item->Event.reset();
        // Queued is cleared before the callback, so the callback may enqueue its own item again
        // and that new post is kept, not ignored.
        item->Queued = false;
        // The callback may delete its own work item, as drivers that make
        // one for each job do: a reference keeps the object until the run is over.
        auto& objects = Platform::Current().Objects();
        objects.Reference(*item);
        item->Running = true;
        const auto callback = item->Config.EvtWorkItemFunc;
        RunSerialized(*item, item->Config.AutomaticSerialization != FALSE,
                      [callback, handle] { callback(static_cast<WDFWORKITEM>(handle)); });
        item->Running = false;
        objects.Dereference(*item, "the work item's run");
    }

    // Cancelling the posted run means a work item deleted while still queued never runs.
    void OnDelete() override
    {
        if (Event) {
            Platform::Current().Dispatcher().Cancel(*Event);
            Event.reset();
        }
    }
};

// Shared tail of timer and work item creation. A parent is required. An injected fault is returned
// before insertion, and the object is then destroyed with its unique_ptr. The handle is written
// only on success, so on failure the caller's earlier nulling stands.
template <class T>
NTSTATUS CreateWithParent(std::unique_ptr<T> object, PWDF_OBJECT_ATTRIBUTES attributes, const char* operation,
                          WDFOBJECT* handle)
{
    if (attributes == nullptr || attributes->ParentObject == nullptr) {
        GetVerifier().Report(VerifierRule::InvalidParameter, std::string(operation) + " needs a parent object");
        return STATUS_INVALID_PARAMETER;
    }
    if (auto failure = Platform::Current().Faults().Take(operation)) {
        return *failure;
    }
    // The raw pointer is taken before the move, since object is empty once Insert owns it.
    T* raw = object.get();
    const NTSTATUS status = Platform::Current().Objects().Insert(std::move(object), attributes);
    if (NT_SUCCESS(status)) {
        *handle = raw->Handle();
    }
    return status;
}

} // namespace

void Device::LeaveCallback()
{
    // The flag is cleared first so DispatchQueue can hand queued requests to callbacks, which take
    // the lock again through EnterCallback.
    CallbackBusy = false;
    for (;;) {
        // Each queue in turn gets to present what waits in it. If a dispatch leaves the lock held,
        // this loop stops and the holder's own LeaveCallback continues the work.
        for (Object* queue : Queues) {
            if (CallbackBusy) {
                return;
            }
            DispatchQueue(*queue);
        }
        // Timer and work item callbacks that waited for the lock, one at a
        // time: one may complete a request, and the queues then present what
        // waited behind it before the next runs.
        if (CallbackBusy || Deferred.empty()) {
            return;
        }
        // Deferred runs go in order of arrival. The entry is taken out before it runs, so a run
        // that defers more work appends behind the rest, not in front of itself.
        auto run = std::move(Deferred.front());
        Deferred.erase(Deferred.begin());
        // The lock is held around the deferred run so other serialized callbacks defer in turn.
        // The loop then goes back to the queues before taking the next entry.
        CallbackBusy = true;
        run();
        CallbackBusy = false;
    }
}

// The lock is taken only when it is free. device_ is assigned only on success, so Release leaves a
// lock this holder never took alone.
DeviceLockHold::DeviceLockHold(WDFDEVICE device)
{
    Device* resolved = ResolveDevice(device, "DeviceLockHold");
    if (resolved != nullptr && resolved->EnterCallback()) {
        device_ = device;
    }
}

void DeviceLockHold::Release()
{
    // The device may have gone while the lock was held.
    const WDFDEVICE handle = std::exchange(device_, nullptr);
    if (handle == nullptr) {
        return;
    }
    // The device is looked up by handle again, not kept as a pointer, so a device deleted while
    // the lock was held is simply skipped.
    if (auto* device = static_cast<Device*>(Platform::Current().Objects().Lookup(handle, ObjectKind::Device))) {
        device->LeaveCallback();
    }
}

} // namespace platform::wdf

using platform::Platform;
using platform::wdf::Timer;
using platform::wdf::WorkItem;

NTSTATUS WdfTimerCreate(PWDF_TIMER_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes, WDFTIMER* TimerHandle)
{
    // The Size check rejects a config of another layout. A timer with no callback is refused here,
    // so Fire can call EvtTimerFunc without checking it.
    if (TimerHandle == nullptr || Config == nullptr || Config->Size != sizeof(WDF_TIMER_CONFIG) ||
        Config->EvtTimerFunc == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *TimerHandle = nullptr;
    auto timer = std::make_unique<Timer>();
    // The config is copied, so the caller's structure need not outlive the call.
    timer->Config = *Config;
    WDFOBJECT handle = nullptr;
    const NTSTATUS status = platform::wdf::CreateWithParent(std::move(timer), Attributes, "WdfTimerCreate", &handle);
    if (NT_SUCCESS(status)) {
        *TimerHandle = static_cast<WDFTIMER>(handle);
    }
    return status;
}

BOOLEAN WdfTimerStart(WDFTIMER TimerHandle, LONGLONG DueTime)
{
    Timer* timer = Platform::Current().Objects().ResolveAs<Timer>(TimerHandle, platform::wdf::ObjectKind::Timer,
                                                                  "WdfTimerStart");
    if (timer == nullptr) {
        return FALSE;
    }
    auto& dispatcher = Platform::Current().Dispatcher();
    // The return value tells whether a pending fire was replaced: TRUE only when an earlier start
    // had not yet fired.
    const bool waiting = timer->Event.has_value();
    if (waiting) {
        dispatcher.Cancel(*timer->Event);
        timer->Event.reset();
    }
    // A negative DueTime is relative to now, and any other value is an absolute tick. With Now()
    // at 1000 and DueTime -500, the fire is due at 1500. A DueTime of 0 is absolute tick 0, which
    // is already due.
    timer->Arm(DueTime < 0 ? dispatcher.Now() - DueTime : DueTime);
    return waiting ? TRUE : FALSE;
}

BOOLEAN WdfTimerStop(WDFTIMER TimerHandle, BOOLEAN Wait)
{
    Timer* timer = Platform::Current().Objects().ResolveAs<Timer>(TimerHandle, platform::wdf::ObjectKind::Timer,
                                                                  "WdfTimerStop");
    if (timer == nullptr) {
        return FALSE;
    }
    bool waiting = false;
    if (timer->Event) {
        // The dispatcher's answer, not Event alone, decides the result, so a fire that the
        // dispatcher no longer holds as pending reports FALSE.
        waiting = Platform::Current().Dispatcher().Cancel(*timer->Event);
        timer->Event.reset();
    }
    // Wait matters only while a fire of this timer is running; the check below reports waiting
    // while a spin lock is held.
    if (Wait && timer->Running > 0) {
        // Only another context can be running it; this one cannot wait for itself.
        if (platform::ExecutionContext::Current().SpinLocksHeld > 0) {
            platform::GetVerifier().Report(platform::VerifierRule::WaitAtRaisedLevel,
                                           "WdfTimerStop with Wait while a spin lock is held");
        }
    }
    return waiting ? TRUE : FALSE;
}

WDFOBJECT WdfTimerGetParentObject(WDFTIMER TimerHandle)
{
    Timer* timer = Platform::Current().Objects().ResolveAs<Timer>(TimerHandle, platform::wdf::ObjectKind::Timer,
                                                                  "WdfTimerGetParentObject");
    // A timer with no parent, or an unresolved handle, yields nullptr.
    return timer != nullptr && timer->Parent() != nullptr ? timer->Parent()->Handle() : nullptr;
}

NTSTATUS WdfWorkItemCreate(PWDF_WORKITEM_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes, WDFWORKITEM* WorkItemHandle)
{
    // Same checks as timer creation: the size must match and a callback is required, so Run can
    // call EvtWorkItemFunc without checking it.
    if (WorkItemHandle == nullptr || Config == nullptr || Config->Size != sizeof(WDF_WORKITEM_CONFIG) ||
        Config->EvtWorkItemFunc == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *WorkItemHandle = nullptr;
    auto item = std::make_unique<WorkItem>();
    item->Config = *Config;
    WDFOBJECT handle = nullptr;
    const NTSTATUS status = platform::wdf::CreateWithParent(std::move(item), Attributes, "WdfWorkItemCreate", &handle);
    if (NT_SUCCESS(status)) {
        *WorkItemHandle = static_cast<WDFWORKITEM>(handle);
    }
    return status;
}

void WdfWorkItemEnqueue(WDFWORKITEM WorkItemHandle)
{
    WorkItem* item = Platform::Current().Objects().ResolveAs<WorkItem>(WorkItemHandle, platform::wdf::ObjectKind::WorkItem,
                                                                       "WdfWorkItemEnqueue");
    // Enqueueing an item that is already queued does nothing. One post serves every enqueue made
    // before its run starts.
    if (item == nullptr || item->Queued) {
        return;
    }
    item->Queued = true;
    const WDFOBJECT handle = item->Handle();
    // The run is posted at the dispatcher's next turn, and its id is kept so deletion can cancel
    // it.
    item->Event = Platform::Current().Dispatcher().Post([handle] { WorkItem::Run(handle); }, "work item");
}

void WdfWorkItemFlush(WDFWORKITEM WorkItemHandle)
{
    WorkItem* item = Platform::Current().Objects().ResolveAs<WorkItem>(WorkItemHandle, platform::wdf::ObjectKind::WorkItem,
                                                                       "WdfWorkItemFlush");
    if (item == nullptr) {
        return;
    }
    // No deadline is given. The wait ends once the item is neither queued nor running, so a run
    // enqueued again by its callback is waited for too.
    Platform::Current().Dispatcher().WaitUntil([item] { return !item->Queued && !item->Running; }, std::nullopt);
}

WDFOBJECT WdfWorkItemGetParentObject(WDFWORKITEM WorkItemHandle)
{
    WorkItem* item = Platform::Current().Objects().ResolveAs<WorkItem>(WorkItemHandle, platform::wdf::ObjectKind::WorkItem,
                                                                       "WdfWorkItemGetParentObject");
    // A work item with no parent, or an unresolved handle, yields nullptr.
    return item != nullptr && item->Parent() != nullptr ? item->Parent()->Handle() : nullptr;
}
