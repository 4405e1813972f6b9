// Kernel events and waits on the dispatcher.
#include "platform/kernel/event.h"

#include "platform/platform.h"

#include <optional>

namespace {
// The state is a plain LONG; atomic_ref lets any thread set or read it while the machine thread
// waits on it.
std::atomic_ref<LONG> StateOf(PKEVENT event) { return std::atomic_ref<LONG>(event->State); }
} // namespace

namespace {

std::optional<platform::Ticks> Deadline(platform::Dispatcher& dispatcher, const LARGE_INTEGER* timeout)
{
    if (timeout == nullptr) {
        return std::nullopt;
    }
    if (timeout->QuadPart < 0) {
        // Negative time-outs are relative: with the clock at 1,000, -20,000,000 (2 s) gives a
        // deadline of 20,001,000. Positive ones are taken as times on the dispatcher's clock.
        return dispatcher.Now() - timeout->QuadPart;
    }
    return timeout->QuadPart;
}

} // namespace

void KeInitializeEvent(PKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    Event->Type = Type;
    StateOf(Event).store(State ? 1 : 0);
}

// Returns the previous state, 1 if the event was already signalled.
LONG KeSetEvent(PKEVENT Event, LONG, BOOLEAN) { return StateOf(Event).exchange(1); }

void KeClearEvent(PKEVENT Event) { StateOf(Event).store(0); }

LONG KeResetEvent(PKEVENT Event) { return StateOf(Event).exchange(0); }

LONG KeReadStateEvent(PKEVENT Event) { return StateOf(Event).load(); }

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Timeout)
{
    auto* event = static_cast<PKEVENT>(Object);
    auto& dispatcher = platform::Platform::Current().Dispatcher();
    auto done = [event] {
        if (event->Type == SynchronizationEvent) {
            LONG expected = 1;
            // A synchronization event is consumed by the wait that finds it signalled: the
            // exchange from 1 to 0 lets one waiter succeed per KeSetEvent. A notification event
            // stays signalled.
            return StateOf(event).compare_exchange_strong(expected, 0);
        }
        return StateOf(event).load() != 0;
    };
    // A zero time-out only tests the event; it is no wait.
    if (Timeout != nullptr && Timeout->QuadPart == 0) {
        return done() ? STATUS_SUCCESS : STATUS_TIMEOUT;
    }
    return dispatcher.WaitUntil(done, Deadline(dispatcher, Timeout)) ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Interval)
{
    auto& dispatcher = platform::Platform::Current().Dispatcher();
    const auto deadline = Deadline(dispatcher, Interval);
    // Done never holds, so this runs every event due up to the deadline; without an interval the
    // deadline is now and only events already due run.
    dispatcher.WaitUntil([] { return false; }, deadline.value_or(dispatcher.Now()));
    return STATUS_SUCCESS;
}

void KeQuerySystemTime(PLARGE_INTEGER CurrentTime)
{
    // Virtual time starts at 0; real time counts from the dispatcher's construction.
    CurrentTime->QuadPart = platform::Platform::Current().Dispatcher().Now();
}
