// The dispatcher runs every asynchronous callback of the platform: request
// completions, timers, work items, continuous readers, NDIS work items. Driver
// code never sees it; the framework operations post to it.
//
// VirtualDispatcher is the deterministic form used by tests and scenarios: a
// virtual clock in 100 ns units (the kernel's time unit) that moves only when
// the queue is run, so a 2-second time-out costs no real time. Events due at
// the same moment run in the order they were posted, or, with a shuffle
// value, in an order drawn from it; the same value replays the same run.
// Posting never runs the event inside the call that posted it.
// RealTimeDispatcher (real_time_dispatcher.h) is the form on the wall clock.
#pragma once

#include "platform/dispatch/event_queue.h"
#include "platform/kernel/ntdef.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace platform {
inline constexpr Ticks kTicksPerMicrosecond = 10;
inline constexpr Ticks kTicksPerMillisecond = 10'000;
inline constexpr Ticks kTicksPerSecond = 10'000'000;

// The code running now: the test's own thread or one dispatched event. Locks
// record their owner by context, and a wait checks that its context holds no
// spin lock.
struct ExecutionContext {
    std::uint64_t Id = 0;
    int SpinLocksHeld = 0;

    static ExecutionContext& Current();
};

// Makes a fresh context current for its life (one per dispatched event).
class ExecutionScope {
public:
    ExecutionScope();
    ~ExecutionScope();
    ExecutionScope(const ExecutionScope&) = delete;
    ExecutionScope& operator=(const ExecutionScope&) = delete;

private:
    ExecutionContext context_;
    ExecutionContext* previous_;
};

class Dispatcher {
public:
    using Callback = std::function<void()>;
    using EventId = std::uint64_t;

    virtual ~Dispatcher() = default;

    virtual Ticks Now() const = 0;
    // Runs Callback once, at Due or as soon after as the dispatcher gets to it.
    // What names the event for a reader of the queue; it is kept as given, not
    // copied (a post is on every data path), so it is a literal or text that
    // outlives the event.
    virtual EventId PostAt(Ticks due, Callback callback, const char* what) = 0;
    EventId Post(Callback callback, const char* what) { return PostAt(Now(), std::move(callback), what); }
    EventId PostAfter(Ticks delay, Callback callback, const char* what)
    {
        return PostAt(Now() + delay, std::move(callback), what);
    }
    // A periodic event that keeps itself going (a periodic timer): it runs
    // as any other, but the queue counts as idle when only such events are
    // left in it.
    virtual EventId PostBackgroundAt(Ticks due, Callback callback, const char* what)
    {
        return PostAt(due, std::move(callback), what);
    }
    // True when the event had not yet started; it will then never run.
    virtual bool Cancel(EventId id) = 0;
    // A synchronous wait: returns when Done() holds (true) or when the
    // deadline passes (false). Events due meanwhile run; in the virtual form
    // the clock advances as far as they need.
    virtual bool WaitUntil(const std::function<bool()>& done, std::optional<Ticks> deadline) = 0;

    // Running the queue, for whoever drives the machine (a test, a scenario,
    // the program's loop). In the virtual form time moves as the queue needs;
    // on the wall clock these wait for events to fall due.
    // Runs the next event once it is due; false when none is queued but
    // background ones.
    virtual bool RunOne() = 0;
    // Runs every event due up to Now() + Delay, and returns then.
    virtual void AdvanceBy(Ticks delay) = 0;
    // Runs events until none is queued but background ones, at most
    // MaxEvents of them; returns how many ran.
    std::size_t RunUntilIdle(std::size_t maxEvents = 1'000'000);
    // Events queued, and when the first is due, background ones left out.
    virtual std::size_t Pending() const = 0;
    virtual std::optional<Ticks> NextDue() const = 0;

    // A wait with no deadline gives up, with a verifier report, after this much time.
    static constexpr Ticks kLongestWait = 3600 * kTicksPerSecond;

protected:
    // Runs an event in an execution context of its own. What a background
    // event sets going is background work too: a periodic timer's tick that
    // kicks idle workers does not keep the queue busy.
    static void RunEvent(EventQueue::Event& event);
    // True while the calling thread runs a background event.
    static bool RunningBackground();
    // The report of an unbounded wait that gave up.
    static void ReportEndlessWait(bool nothingQueued);
};

class VirtualDispatcher final : public Dispatcher {
public:
    // Shuffle 0 keeps same-time events in posting order.
    explicit VirtualDispatcher(std::uint64_t shuffle = 0);

    Ticks Now() const override;
    EventId PostAt(Ticks due, Callback callback, const char* what) override;
    EventId PostBackgroundAt(Ticks due, Callback callback, const char* what) override;
    bool Cancel(EventId id) override;
    bool WaitUntil(const std::function<bool()>& done, std::optional<Ticks> deadline) override;

    // Runs the next event, moving the clock to its time; false when none is
    // queued but background ones (AdvanceBy runs those as time passes).
    bool RunOne() override;
    // Runs every event due up to Now() + Delay, then leaves the clock there.
    void AdvanceBy(Ticks delay) override;
    std::size_t Pending() const override;
    std::optional<Ticks> NextDue() const override;
    std::uint64_t Shuffle() const { return shuffle_; }

private:
    EventId Insert(Ticks due, Callback callback, const char* what, bool background);
    // Takes the first event if it is due by Limit, moving the clock to it.
    std::optional<EventQueue::Taken> TakeNext(std::optional<Ticks> limit);

    mutable std::mutex mutex_; // guards the clock and the queue
    Ticks now_ = 0;
    std::uint64_t shuffle_;
    EventQueue queue_;
};

} // namespace platform
