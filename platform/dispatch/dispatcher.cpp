// The deterministic dispatcher on its virtual clock.
#include "platform/dispatch/dispatcher.h"

#include "platform/verifier/verifier.h"

#include <algorithm>
#include <atomic>

namespace platform {

namespace {

// Shared by every thread, so each context, root or scoped, gets an id no other context has; the
// first one handed out is 1.
std::atomic<std::uint64_t> nextContextId{1};

ExecutionContext& ThreadRootContext()
{
    // Created on a thread's first call, so code running outside any dispatched event, such as the
    // test's own thread, still has a context that lasts as long as the thread.
    thread_local ExecutionContext root{nextContextId.fetch_add(1), 0};
    return root;
}

thread_local ExecutionContext* currentContext = nullptr;

} // namespace

ExecutionContext& ExecutionContext::Current()
{
    return currentContext != nullptr ? *currentContext : ThreadRootContext();
}

// Scopes nest: the destructor restores the previous pointer, so a wait that runs events inside an
// event gets its own context back after each one.
ExecutionScope::ExecutionScope() : context_{nextContextId.fetch_add(1), 0}, previous_(currentContext)
{
    currentContext = &context_;
}

ExecutionScope::~ExecutionScope() { currentContext = previous_; }

namespace {

thread_local bool runningBackground = false;

} // namespace

void Dispatcher::RunEvent(EventQueue::Event& event)
{
    ExecutionScope scope;
    // Saved and restored rather than cleared, because an event can wait and so run other events
    // inside itself; the outer event's flag must hold again once they return.
    const bool outer = runningBackground;
    runningBackground = event.Background;
    event.Run();
    runningBackground = outer;
}

bool Dispatcher::RunningBackground() { return runningBackground; }

void Dispatcher::ReportEndlessWait(bool nothingQueued)
{
    GetVerifier().Report(VerifierRule::Deadlock, nothingQueued
                                                     ? "a wait without time-out that nothing can satisfy"
                                                     : "a wait without time-out did not end within an hour");
}

std::size_t Dispatcher::RunUntilIdle(std::size_t maxEvents)
{
    std::size_t ran = 0;
    while (ran < maxEvents && RunOne()) {
        ++ran;
    }
    return ran;
}

VirtualDispatcher::VirtualDispatcher(std::uint64_t shuffle) : shuffle_(shuffle), queue_(shuffle) {}

Ticks VirtualDispatcher::Now() const
{
    std::lock_guard lock(mutex_);
    return now_;
}

Dispatcher::EventId VirtualDispatcher::Insert(Ticks due, Callback callback, const char* what, bool background)
{
    std::lock_guard lock(mutex_);
    // Clamping to now_ keeps the clock from going back: with the clock at 500, an event posted for
    // 200 is queued for 500. A post made while a background event runs is background too.
    return queue_.Insert(std::max(due, now_), std::move(callback), what, background || RunningBackground());
}

Dispatcher::EventId VirtualDispatcher::PostAt(Ticks due, Callback callback, const char* what)
{
    return Insert(due, std::move(callback), what, false);
}

Dispatcher::EventId VirtualDispatcher::PostBackgroundAt(Ticks due, Callback callback, const char* what)
{
    return Insert(due, std::move(callback), what, true);
}

bool VirtualDispatcher::Cancel(EventId id)
{
    std::lock_guard lock(mutex_);
    return queue_.Cancel(id);
}

std::optional<EventQueue::Taken> VirtualDispatcher::TakeNext(std::optional<Ticks> limit)
{
    std::lock_guard lock(mutex_);
    auto taken = queue_.TakeFirst(limit);
    if (taken) {
        // The clock jumps to the taken event's due time; no event is queued before now_, so the
        // clock only moves forward.
        now_ = taken->Due;
    }
    return taken;
}

bool VirtualDispatcher::RunOne()
{
    {
        std::lock_guard lock(mutex_);
        // Counts foreground events only, so when just background ones are left this returns false
        // without running any of them.
        if (queue_.Pending() == 0) {
            return false; // only background events: nothing to do
        }
    }
    // Takes the earliest event of any kind, so a background event due before the first foreground
    // one runs here and counts as the one event run.
    auto next = TakeNext(std::nullopt);
    if (!next) {
        return false;
    }
    RunEvent(next->Item);
    return true;
}

void VirtualDispatcher::AdvanceBy(Ticks delay)
{
    const Ticks target = Now() + delay;
    // Events posted during the advance also run if they fall due by the target. Example: clock at
    // 0, AdvanceBy(2 s): a timer due at 5,000,000 runs with the clock there, then the clock ends
    // at 20,000,000.
    while (auto next = TakeNext(target)) {
        RunEvent(next->Item);
    }
    std::lock_guard lock(mutex_);
    if (now_ < target) {
        now_ = target;
    }
}

std::size_t VirtualDispatcher::Pending() const
{
    std::lock_guard lock(mutex_);
    return queue_.Pending();
}

std::optional<Ticks> VirtualDispatcher::NextDue() const
{
    std::lock_guard lock(mutex_);
    return queue_.NextDue(false);
}

bool VirtualDispatcher::WaitUntil(const std::function<bool()>& done, std::optional<Ticks> deadline)
{
    if (ExecutionContext::Current().SpinLocksHeld > 0) {
        GetVerifier().Report(VerifierRule::WaitAtRaisedLevel,
                             "a wait was made while a spin lock is held");
    }
    const bool bounded = deadline.has_value();
    // Without a deadline the wait still stops after kLongestWait of virtual time.
    const Ticks limit = bounded ? *deadline : Now() + kLongestWait;
    while (!done()) {
        auto next = TakeNext(limit);
        if (!next) {
            if (!bounded) {
                // Pending() separates a queue with no foreground event left from one whose events
                // ran for the hour without satisfying Done.
                ReportEndlessWait(Pending() == 0);
                return false;
            }
            std::lock_guard lock(mutex_);
            // A bounded wait that times out leaves the clock at its deadline, as if that time had
            // passed.
            if (now_ < limit) {
                now_ = limit;
            }
            return false;
        }
        RunEvent(next->Item);
    }
    return true;
}

} // namespace platform
