// The miniport's plain resources: the version, spin locks, memory with pool
// tags, I/O work items and timer objects. Work items and timers run from the
// dispatcher as the driver's code; one whose owner halted or unloaded never
// runs again.
#include "platform/ndis/ndis_core.h"

#include "platform/platform.h"
#include "platform/verifier/verifier.h"
#include "platform/wdf/wdf_driver.h"

#include <atomic>
#include <cstring>

namespace platform::ndis {
namespace {

using Kind = Ndis::Resource::Kind;

// Storage behind a work item handle. Queued holds the dispatcher event while the item is posted.
// Running, cancelling or freeing clears it, so at most one post is outstanding.
struct WorkItem {
    void* Owner = nullptr;
    // Resolved once at allocation. The routine runs under RunAsDriver as this driver's code.
    MiniportDriver* Driver = nullptr;
    std::optional<Dispatcher::EventId> Queued;
};

// Storage behind a timer handle. Event is present while a firing is posted. A PeriodMs above zero
// makes FireTimer re-arm the timer.
struct TimerObject {
    void* Owner = nullptr;
    MiniportDriver* Driver = nullptr;
    NDIS_TIMER_CHARACTERISTICS Characteristics{};
    std::optional<Dispatcher::EventId> Event;
    LONG PeriodMs = 0;
    // Starts as the characteristics' FunctionContext. Only a non-null context passed to
    // NdisSetTimerObject replaces it.
    PVOID Context = nullptr;
};

// The driver whose code an owner's callbacks are.
MiniportDriver* DriverOfOwner(void* owner)
{
    auto& ndis = Current();
    if (ndis.IsDriverHandle(owner)) {
        return static_cast<MiniportDriver*>(owner);
    }
    // Any owner that is not a driver handle is taken to be an adapter, and its driver is used.
    return &static_cast<Adapter*>(owner)->Driver();
}

// Treats OwnerContext as atomic so that contexts contend on it. Zero means free; any other value
// is the holder's ExecutionContext Id.
std::atomic_ref<std::uint64_t> OwnerOf(PNDIS_SPIN_LOCK lock) { return std::atomic_ref<std::uint64_t>(lock->OwnerContext); }

// An uninitialized lock, or one the calling context already holds, is reported and not taken.
// Otherwise the lock is spun on until it goes from 0 to this context's Id, and the context's
// SpinLocksHeld count is raised.
void Acquire(PNDIS_SPIN_LOCK lock, const char* operation)
{
    if (lock == nullptr || lock->Initialized == 0) {
        GetVerifier().Report(VerifierRule::InvalidParameter, std::string(operation) + " on a spin lock never allocated");
        return;
    }
    const std::uint64_t self = ExecutionContext::Current().Id;
    auto owner = OwnerOf(lock);
    if (owner.load() == self) {
        GetVerifier().Report(VerifierRule::LockRecursion, std::string(operation) + " on a spin lock this context holds");
        return;
    }
    std::uint64_t expected = 0;
    while (!owner.compare_exchange_weak(expected, self)) {
        // A failed exchange overwrites expected with the current holder, so it is reset to 0 for
        // each try.
        expected = 0;
    }
    ++ExecutionContext::Current().SpinLocksHeld;
}

// Only the holding context may release. Storing 0 frees the lock, and SpinLocksHeld is lowered to
// match Acquire.
void Release(PNDIS_SPIN_LOCK lock, const char* operation)
{
    const std::uint64_t self = ExecutionContext::Current().Id;
    if (lock == nullptr || lock->Initialized == 0 || OwnerOf(lock).load() != self) {
        GetVerifier().Report(VerifierRule::LockNotOwned, std::string(operation) + " on a spin lock this context does not hold");
        return;
    }
    OwnerOf(lock).store(0);
    --ExecutionContext::Current().SpinLocksHeld;
}

// Same lookup as FindPool, restricted to work items; FindTimer below does the same for timers.
std::shared_ptr<WorkItem> FindWorkItem(NDIS_HANDLE handle, const char* operation)
{
    const auto resource = Current().Find(handle);
    if (!resource || resource->What != Kind::WorkItem) {
        GetVerifier().Report(VerifierRule::InvalidHandle, std::string(operation) + " with a handle that is no work item");
        return nullptr;
    }
    return std::static_pointer_cast<WorkItem>(resource->Storage);
}

std::shared_ptr<TimerObject> FindTimer(NDIS_HANDLE handle, const char* operation)
{
    const auto resource = Current().Find(handle);
    if (!resource || resource->What != Kind::Timer) {
        GetVerifier().Report(VerifierRule::InvalidHandle, std::string(operation) + " with a handle that is no timer object");
        return nullptr;
    }
    return std::static_pointer_cast<TimerObject>(resource->Storage);
}

// Declared ahead because FireTimer re-arms periodic timers, and ArmTimer's posted callbacks call
// FireTimer.
void ArmTimer(const std::shared_ptr<TimerObject>& timer, Ticks due);

void FireTimer(const std::weak_ptr<TimerObject>& weak)
{
    // The post holds only a weak pointer, so a timer freed since posting does not fire. An empty
    // Event means it was cancelled after this post.
    const auto timer = weak.lock();
    if (timer == nullptr || !timer->Event) {
        return;
    }
    // Cleared first so the timer reads as unset during the callback, and a set made from inside
    // the callback arms it afresh.
    timer->Event.reset();
    // A halted owner is reported, and even a periodic timer is not re-armed.
    if (Current().IsHalted(timer->Owner)) {
        GetVerifier().Report(VerifierRule::UseAfterHalt, "an NDIS timer fired after its owner halted");
        return;
    }
    if (timer->PeriodMs > 0) {
        // Re-armed before the callback, with the period counted from this firing: at time T with a
        // period of 50 ms, the next is due at T + 50 * kTicksPerMillisecond. A cancel or set
        // inside the callback then acts on this new event.
        ArmTimer(timer, Platform::Current().Dispatcher().Now() + timer->PeriodMs * kTicksPerMillisecond);
    }
    // Read into locals before the call so the callback runs with the values the timer had when it
    // fired.
    const auto function = timer->Characteristics.TimerFunction;
    const PVOID context = timer->Context;
    // Only the context is passed; the callback's other three arguments are null.
    RunAsDriver(*timer->Driver, [&] { function(nullptr, context, nullptr, nullptr); });
}

void ArmTimer(const std::shared_ptr<TimerObject>& timer, Ticks due)
{
    std::weak_ptr<TimerObject> weak = timer;
    auto& dispatcher = Platform::Current().Dispatcher();
    // A periodic timer keeps going by itself; the machine is idle when only it is left.
    timer->Event = timer->PeriodMs > 0 ? dispatcher.PostBackgroundAt(due, [weak] { FireTimer(weak); }, "NDIS timer")
                                       : dispatcher.PostAt(due, [weak] { FireTimer(weak); }, "NDIS timer");
}

} // namespace

// Cancels the pending timer firings and queued work items of one owner without freeing them. Their
// handles stay tracked, so later free calls still find them. Other resource kinds are untouched.
void CancelCallbacksOf(void* owner)
{
    auto& dispatcher = Platform::Current().Dispatcher();
    for (const auto& [key, resource] : Current().OwnedBy(owner)) {
        if (resource.What == Kind::Timer) {
            auto timer = std::static_pointer_cast<TimerObject>(resource.Storage);
            if (timer->Event) {
                dispatcher.Cancel(*timer->Event);
                timer->Event.reset();
            }
        } else if (resource.What == Kind::WorkItem) {
            auto item = std::static_pointer_cast<WorkItem>(resource.Storage);
            if (item->Queued) {
                dispatcher.Cancel(*item->Queued);
                item->Queued.reset();
            }
        }
    }
}

// Untracks every resource the owner still has. Control devices go through NdisDeregisterDeviceEx
// instead of a plain untrack.
void ReleaseLeftovers(void* owner)
{
    auto& ndis = Current();
    for (const auto& [key, resource] : ndis.OwnedBy(owner)) {
        if (resource.What == Kind::ControlDevice) {
            NdisDeregisterDeviceEx(const_cast<void*>(key)); // its names go too
        } else {
            ndis.Untrack(key, resource.What);
        }
    }
}

} // namespace platform::ndis

using platform::GetVerifier;
using platform::VerifierRule;
using platform::ndis::Current;
using Kind = platform::ndis::Ndis::Resource::Kind;

UINT NdisGetVersion() { return Current().Version(); }

// Marks the lock initialized and free. Acquire and Release refuse a lock whose Initialized is 0.
void NdisAllocateSpinLock(PNDIS_SPIN_LOCK SpinLock)
{
    SpinLock->OwnerContext = 0;
    SpinLock->Initialized = 1;
}

// Only checks for a holder and reports one. Nothing is changed on the lock.
void NdisFreeSpinLock(PNDIS_SPIN_LOCK SpinLock)
{
    if (SpinLock != nullptr && SpinLock->OwnerContext != 0) {
        GetVerifier().Report(VerifierRule::InvalidParameter, "NdisFreeSpinLock on a spin lock that is held");
    }
}

// The plain and Dpr variants share Acquire and Release; only the operation name in reports
// differs.
void NdisAcquireSpinLock(PNDIS_SPIN_LOCK SpinLock) { platform::ndis::Acquire(SpinLock, "NdisAcquireSpinLock"); }
void NdisReleaseSpinLock(PNDIS_SPIN_LOCK SpinLock) { platform::ndis::Release(SpinLock, "NdisReleaseSpinLock"); }
void NdisDprAcquireSpinLock(PNDIS_SPIN_LOCK SpinLock) { platform::ndis::Acquire(SpinLock, "NdisDprAcquireSpinLock"); }
void NdisDprReleaseSpinLock(PNDIS_SPIN_LOCK SpinLock) { platform::ndis::Release(SpinLock, "NdisDprReleaseSpinLock"); }

namespace {

PVOID AllocateTracked(void* owner, UINT length)
{
    // A zero length still gets a one-byte block, so each allocation has its own address to key on.
    // The tracked size stays the requested length, and the bytes start as 0xA5, not zero.
    std::shared_ptr<std::byte[]> block(new std::byte[length == 0 ? 1 : length]);
    std::memset(block.get(), 0xA5, length == 0 ? 1 : length);
    PVOID address = block.get();
    Current().Track(address, {Kind::Memory, owner, length, block});
    return address;
}

} // namespace

// The tag is ignored. The output is set to null before any failure path, and an injected fault
// returns its own status.
NDIS_STATUS NdisAllocateMemoryWithTag(PVOID* VirtualAddress, UINT Length, ULONG)
{
    *VirtualAddress = nullptr;
    if (auto failure = platform::Platform::Current().Faults().Take("NdisAllocateMemoryWithTag")) {
        return *failure;
    }
    // Driver-wide memory belongs to the driver running; its unload frees it.
    *VirtualAddress = AllocateTracked(platform::wdf::RunningLoadedDriver(), Length);
    return NDIS_STATUS_SUCCESS;
}

// The tag and priority are ignored. An owner that does not resolve, or an injected fault, gives
// null.
PVOID NdisAllocateMemoryWithTagPriority(NDIS_HANDLE NdisHandle, UINT Length, ULONG, EX_POOL_PRIORITY)
{
    void* owner = Current().ResolveOwner(NdisHandle, "NdisAllocateMemoryWithTagPriority");
    if (owner == nullptr) {
        return nullptr;
    }
    if (platform::Platform::Current().Faults().Take("NdisAllocateMemoryWithTagPriority")) {
        return nullptr;
    }
    return AllocateTracked(owner, Length);
}

// Only the address matters; length and flags are ignored.
void NdisFreeMemory(PVOID VirtualAddress, UINT, UINT)
{
    if (!Current().Untrack(VirtualAddress, Kind::Memory)) {
        GetVerifier().Report(VerifierRule::InvalidParameter, "NdisFreeMemory of memory NDIS did not allocate (or freed twice)");
    }
}

void NdisZeroMemory(PVOID Destination, SIZE_T Length)
{
    // Zero lengths skip the call, so a null destination with length 0 never reaches memset.
    if (Length != 0) {
        std::memset(Destination, 0, Length);
    }
}

void NdisMoveMemory(PVOID Destination, const void* Source, SIZE_T Length)
{
    if (Length != 0) {
        // memmove, so overlapping source and destination are copied correctly.
        std::memmove(Destination, Source, Length);
    }
}

NDIS_HANDLE NdisAllocateIoWorkItem(NDIS_HANDLE NdisObjectHandle)
{
    void* owner = Current().ResolveOwner(NdisObjectHandle, "NdisAllocateIoWorkItem");
    if (owner == nullptr || platform::Platform::Current().Faults().Take("NdisAllocateIoWorkItem")) {
        return nullptr;
    }
    auto item = std::make_shared<platform::ndis::WorkItem>();
    item->Owner = owner;
    item->Driver = platform::ndis::DriverOfOwner(owner);
    NDIS_HANDLE handle = item.get();
    Current().Track(handle, {Kind::WorkItem, owner, 0, item});
    return handle;
}

// Queuing an item that is already queued is reported and ignored, and the first post stays. The
// posted closure holds the item weakly, with the routine, context and handle it will pass.
void NdisQueueIoWorkItem(NDIS_HANDLE NdisIoWorkItemHandle, NDIS_IO_WORKITEM_FUNCTION Routine, PVOID WorkItemContext)
{
    auto item = platform::ndis::FindWorkItem(NdisIoWorkItemHandle, "NdisQueueIoWorkItem");
    if (item == nullptr) {
        return;
    }
    if (item->Queued) {
        GetVerifier().Report(VerifierRule::InvalidParameter, "NdisQueueIoWorkItem on a work item that is already queued");
        return;
    }
    std::weak_ptr<platform::ndis::WorkItem> weak = item;
    item->Queued = platform::Platform::Current().Dispatcher().Post(
        [weak, Routine, WorkItemContext, NdisIoWorkItemHandle] {
            const auto running = weak.lock();
            // A freed item, or one whose Queued was cleared by a cancel or free, does nothing.
            if (running == nullptr || !running->Queued) {
                return;
            }
            // Cleared before the routine runs, so the routine may queue the same item again.
            running->Queued.reset();
            if (Current().IsHalted(running->Owner)) {
                GetVerifier().Report(VerifierRule::UseAfterHalt, "an NDIS work item ran after its owner halted");
                return;
            }
            platform::ndis::RunAsDriver(*running->Driver, [&] { Routine(WorkItemContext, NdisIoWorkItemHandle); });
        },
        "NDIS work item");
}

void NdisFreeIoWorkItem(NDIS_HANDLE NdisIoWorkItemHandle)
{
    auto item = platform::ndis::FindWorkItem(NdisIoWorkItemHandle, "NdisFreeIoWorkItem");
    if (item == nullptr) {
        return;
    }
    // The pending post is cancelled before the item is untracked.
    if (item->Queued) {
        // It would run on freed memory: it never runs.
        GetVerifier().Report(VerifierRule::InvalidParameter, "NdisFreeIoWorkItem on a work item that is still queued");
        platform::Platform::Current().Dispatcher().Cancel(*item->Queued);
        item->Queued.reset();
    }
    Current().Untrack(NdisIoWorkItemHandle, Kind::WorkItem);
}

NDIS_STATUS NdisAllocateTimerObject(NDIS_HANDLE NdisHandle, PNDIS_TIMER_CHARACTERISTICS TimerCharacteristics,
                                    PNDIS_HANDLE pTimerObject)
{
    *pTimerObject = nullptr;
    // Needs an exact revision-1 header, a large enough size and a timer function. The output
    // handle was already nulled for this and every other failure.
    if (TimerCharacteristics == nullptr || TimerCharacteristics->Header.Type != NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS ||
        TimerCharacteristics->Header.Revision != NDIS_TIMER_CHARACTERISTICS_REVISION_1 ||
        TimerCharacteristics->Header.Size < NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1 ||
        TimerCharacteristics->TimerFunction == nullptr) {
        GetVerifier().Report(VerifierRule::InvalidParameter, "NdisAllocateTimerObject with malformed timer characteristics");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    void* owner = Current().ResolveOwner(NdisHandle, "NdisAllocateTimerObject");
    if (owner == nullptr) {
        return NDIS_STATUS_FAILURE;
    }
    // An injected fault returns its own status, leaving the handle null.
    if (auto failure = platform::Platform::Current().Faults().Take("NdisAllocateTimerObject")) {
        return *failure;
    }
    auto timer = std::make_shared<platform::ndis::TimerObject>();
    timer->Owner = owner;
    timer->Driver = platform::ndis::DriverOfOwner(owner);
    timer->Characteristics = *TimerCharacteristics;
    timer->Context = TimerCharacteristics->FunctionContext;
    *pTimerObject = timer.get();
    Current().Track(*pTimerObject, {Kind::Timer, owner, 0, timer});
    return NDIS_STATUS_SUCCESS;
}

// Cancels any pending firing and returns TRUE only if one was pending. A negative DueTime is
// relative to now; any other value is an absolute dispatcher time, raised to now if already past.
// With now 1000, DueTime -250 is due at 1250, and DueTime 500 at 1000. A period of 0 or less makes
// the timer one-shot.
BOOLEAN NdisSetTimerObject(NDIS_HANDLE TimerObject, LARGE_INTEGER DueTime, LONG MillisecondsPeriod, PVOID FunctionContext)
{
    auto timer = platform::ndis::FindTimer(TimerObject, "NdisSetTimerObject");
    if (timer == nullptr) {
        return FALSE;
    }
    auto& dispatcher = platform::Platform::Current().Dispatcher();
    const bool wasSet = timer->Event.has_value();
    if (wasSet) {
        dispatcher.Cancel(*timer->Event);
        timer->Event.reset();
    }
    timer->PeriodMs = MillisecondsPeriod;
    if (FunctionContext != nullptr) {
        timer->Context = FunctionContext;
    }
    const platform::Ticks due = DueTime.QuadPart < 0 ? dispatcher.Now() - DueTime.QuadPart : DueTime.QuadPart;
    platform::ndis::ArmTimer(timer, std::max(due, dispatcher.Now()));
    return wasSet ? TRUE : FALSE;
}

// An unset timer gives FALSE. Otherwise the firing is cancelled, the period is dropped so a later
// firing cannot re-arm, and the dispatcher's Cancel result is returned.
BOOLEAN NdisCancelTimerObject(NDIS_HANDLE TimerObject)
{
    auto timer = platform::ndis::FindTimer(TimerObject, "NdisCancelTimerObject");
    if (timer == nullptr || !timer->Event) {
        return FALSE;
    }
    const bool cancelled = platform::Platform::Current().Dispatcher().Cancel(*timer->Event);
    timer->Event.reset();
    timer->PeriodMs = 0;
    return cancelled ? TRUE : FALSE;
}

void NdisFreeTimerObject(NDIS_HANDLE TimerObject)
{
    auto timer = platform::ndis::FindTimer(TimerObject, "NdisFreeTimerObject");
    if (timer == nullptr) {
        return;
    }
    // A pending firing is cancelled before the timer is untracked.
    if (timer->Event) {
        platform::Platform::Current().Dispatcher().Cancel(*timer->Event);
        timer->Event.reset();
    }
    Current().Untrack(TimerObject, Kind::Timer);
}
