// The dispatcher on the wall clock, for running the machine with real
// programs at its ports. Time is the monotonic clock since the dispatcher
// was made, in the kernel's 100 ns units; events run when they fall due,
// timers at their real times. One machine thread runs the queue (the thread
// that calls the run and wait operations); any thread may post, cancel or
// wake it. Input from outside (a terminal, a TAP interface, a signal) comes
// in through file descriptors it watches: when one is ready, its handler runs
// on the machine thread as an event of its own, between the queue's events.
#pragma once

#include "platform/dispatch/dispatcher.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

namespace platform {

class RealTimeDispatcher final : public Dispatcher {
public:
    using WatchId = std::uint64_t;
    // Gets the poll events that were reported (POLLIN, POLLHUP, ...).
    using InputHandler = std::function<void(short revents)>;

    RealTimeDispatcher();
    ~RealTimeDispatcher() override;
    RealTimeDispatcher(const RealTimeDispatcher&) = delete;
    RealTimeDispatcher& operator=(const RealTimeDispatcher&) = delete;

    Ticks Now() const override;
    EventId PostAt(Ticks due, Callback callback, const char* what) override;
    EventId PostBackgroundAt(Ticks due, Callback callback, const char* what) override;
    bool Cancel(EventId id) override;
    // Runs events and input until Done() holds or the deadline passes,
    // sleeping while nothing is due.
    bool WaitUntil(const std::function<bool()>& done, std::optional<Ticks> deadline) override;
    bool RunOne() override;
    // Runs events and input for Delay of real time.
    void AdvanceBy(Ticks delay) override;
    std::size_t Pending() const override;
    std::optional<Ticks> NextDue() const override;

    // Watches Fd for the poll Events (0: not for now). The handler runs each
    // time poll reports the descriptor ready, never inside itself (a handler
    // that waits does not see its own descriptor again until it returns).
    // The caller keeps the descriptor open until it unwatches it.
    WatchId Watch(int fd, short events, InputHandler handler, const char* what);
    void SetWatchEvents(WatchId id, short events);
    void Unwatch(WatchId id);
    // Wakes the machine thread from its sleep (any thread).
    void Wake();

    // Events run one after another before the watched descriptors are
    // looked at again, so that a busy queue does not shut input out.
    static constexpr int kEventsBetweenPolls = 64;

private:
    struct Input {
        int Fd = -1;
        short Events = 0;
        std::shared_ptr<InputHandler> Handler;
        const char* What = nullptr;
        bool Running = false;
    };

    EventId Insert(Ticks due, Callback callback, const char* what, bool background);
    // Runs the first event if it is due by Limit and by now: true if one ran.
    bool RunDue(std::optional<Ticks> limit);
    // Sleeps until the next event falls due, Limit passes, input is ready or
    // someone wakes the thread, then runs the handlers of the ready input.
    void Poll(std::optional<Ticks> limit, bool immediate);
    // One step of the loop: a due event, or else a sleep and input.
    void Turn(std::optional<Ticks> limit);

    const std::chrono::steady_clock::time_point start_;
    int wakeFd_ = -1;
    std::atomic<std::thread::id> loopThread_;
    mutable std::mutex mutex_; // guards the queue and the watches
    EventQueue queue_{0};
    std::map<WatchId, Input> inputs_;
    WatchId nextWatch_ = 1;
    // Machine thread only.
    int eventsSincePoll_ = 0;
    std::uint64_t foregroundRan_ = 0;
};

} // namespace platform
