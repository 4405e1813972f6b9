// The dispatcher on the wall clock: the queue, a sleep in ppoll until the
// next event or input, and the watched descriptors' handlers.
#include "platform/dispatch/real_time_dispatcher.h"

#include "platform/verifier/verifier.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace platform {

// The eventfd is non-blocking so that draining it in Poll never blocks; without it the loop cannot
// be woken, so failure ends the process. The constructing thread counts as the machine thread
// until a Turn runs on another.
RealTimeDispatcher::RealTimeDispatcher()
    : start_(std::chrono::steady_clock::now()),
      wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      loopThread_(std::this_thread::get_id())
{
    if (wakeFd_ < 0) {
        std::perror("platform: eventfd for the real-time dispatcher");
        std::abort();
    }
}

RealTimeDispatcher::~RealTimeDispatcher() { close(wakeFd_); }

Ticks RealTimeDispatcher::Now() const
{
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    // Nanoseconds divided by 100 give ticks: 2.5 ms after construction is 2,500,000 ns, or 25,000
    // ticks.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 100;
}

Dispatcher::EventId RealTimeDispatcher::Insert(Ticks due, Callback callback, const char* what, bool background)
{
    // A post from the machine thread needs no wake, since that thread is running rather than
    // sleeping in ppoll; a post from any other thread must wake it so its sleep is recomputed.
    const bool fromLoop = loopThread_.load() == std::this_thread::get_id();
    EventId id;
    {
        std::lock_guard lock(mutex_);
        // Background-ness is inherited only from what the machine thread runs.
        id = queue_.Insert(std::max(due, Now()), std::move(callback), what,
                           background || (fromLoop && RunningBackground()));
    }
    if (!fromLoop) {
        Wake();
    }
    return id;
}

Dispatcher::EventId RealTimeDispatcher::PostAt(Ticks due, Callback callback, const char* what)
{
    return Insert(due, std::move(callback), what, false);
}

Dispatcher::EventId RealTimeDispatcher::PostBackgroundAt(Ticks due, Callback callback, const char* what)
{
    return Insert(due, std::move(callback), what, true);
}

bool RealTimeDispatcher::Cancel(EventId id)
{
    std::lock_guard lock(mutex_);
    return queue_.Cancel(id);
}

std::size_t RealTimeDispatcher::Pending() const
{
    std::lock_guard lock(mutex_);
    return queue_.Pending();
}

std::optional<Ticks> RealTimeDispatcher::NextDue() const
{
    std::lock_guard lock(mutex_);
    return queue_.NextDue(false);
}

void RealTimeDispatcher::Wake()
{
    const std::uint64_t one = 1;
    // A full counter already wakes the loop, so a failed write loses nothing.
    [[maybe_unused]] const auto written = write(wakeFd_, &one, sizeof(one));
}

RealTimeDispatcher::WatchId RealTimeDispatcher::Watch(int fd, short events, InputHandler handler, const char* what)
{
    WatchId id;
    {
        std::lock_guard lock(mutex_);
        id = nextWatch_++;
        // The handler sits in a shared_ptr so Poll can keep a copy running even if Unwatch erases
        // the entry during the call.
        inputs_.emplace(id, Input{fd, events, std::make_shared<InputHandler>(std::move(handler)), what, false});
    }
    // A sleeping ppoll has a fixed descriptor list; waking it makes the next Poll rebuild the list
    // with this watch.
    Wake();
    return id;
}

void RealTimeDispatcher::SetWatchEvents(WatchId id, short events)
{
    {
        std::lock_guard lock(mutex_);
        const auto found = inputs_.find(id);
        if (found == inputs_.end()) {
            return;
        }
        found->second.Events = events;
    }
    Wake();
}

void RealTimeDispatcher::Unwatch(WatchId id)
{
    std::lock_guard lock(mutex_);
    inputs_.erase(id);
}

bool RealTimeDispatcher::RunDue(std::optional<Ticks> limit)
{
    std::optional<EventQueue::Taken> taken;
    {
        std::lock_guard lock(mutex_);
        const Ticks now = Now();
        // Clamping the limit to now keeps an event from running before its real time, even when
        // the caller's limit lies later.
        taken = queue_.TakeFirst(limit ? std::min(*limit, now) : now);
    }
    if (!taken) {
        return false;
    }
    // RunOne compares this count before and after its turns to learn that a foreground event ran.
    if (!taken->Item.Background) {
        ++foregroundRan_;
    }
    RunEvent(taken->Item);
    return true;
}

void RealTimeDispatcher::Poll(std::optional<Ticks> limit, bool immediate)
{
    // Slot 0 is always the wake descriptor, with a placeholder id 0, so ids[i] names the watch
    // behind fds[i].
    std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}};
    std::vector<WatchId> ids{0};
    Ticks wakeAt = 0;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, input] : inputs_) {
            // Watches with no events, or whose handler is still running, are left out, so a
            // handler that waits does not see its own descriptor again.
            if (input.Events != 0 && !input.Running) {
                fds.push_back({input.Fd, input.Events, 0});
                ids.push_back(id);
            }
        }
        // Background events count here: a periodic timer must still end the sleep even though it
        // is not counted as pending.
        std::optional<Ticks> next = queue_.NextDue(true);
        if (limit && (!next || *limit < *next)) {
            next = limit;
        }
        wakeAt = next ? *next : Now() + kLongestWait;
    }
    // Ticks are split into seconds and nanoseconds: 25,000,005 ticks give 2 s and 5,000,005 × 100
    // = 500,000,500 ns.
    const Ticks sleep = immediate ? 0 : std::max<Ticks>(wakeAt - Now(), 0);
    const timespec timeout{static_cast<time_t>(sleep / kTicksPerSecond),
                           static_cast<long>(sleep % kTicksPerSecond * 100)};
    eventsSincePoll_ = 0;
    const int ready = ppoll(fds.data(), fds.size(), &timeout, nullptr);
    if (ready <= 0) {
        return; // the time-out, or a signal: the caller looks at the queue again
    }
    if (fds[0].revents != 0) {
        std::uint64_t count;
        // Reading an eventfd returns its counter and resets it to zero, so any number of wakes is
        // drained at once.
        [[maybe_unused]] const auto got = read(wakeFd_, &count, sizeof(count));
    }
    for (std::size_t index = 1; index < fds.size(); ++index) {
        if (fds[index].revents == 0) {
            continue;
        }
        std::shared_ptr<InputHandler> handler;
        {
            std::lock_guard lock(mutex_);
            const auto found = inputs_.find(ids[index]);
            if (found == inputs_.end() || found->second.Running) {
                continue; // unwatched by a handler that ran before it
            }
            // Set under the lock before the call and cleared after it, so the handler runs outside
            // the lock and may itself watch, unwatch or post.
            found->second.Running = true;
            handler = found->second.Handler;
        }
        // The lambda holds handler by reference, which lives until RunEvent returns; the input
        // runs as a foreground event in a context of its own.
        EventQueue::Event event{[&handler, revents = fds[index].revents] { (*handler)(revents); }, "input", false};
        RunEvent(event);
        std::lock_guard lock(mutex_);
        const auto found = inputs_.find(ids[index]);
        if (found != inputs_.end()) {
            found->second.Running = false;
        }
    }
}

void RealTimeDispatcher::Turn(std::optional<Ticks> limit)
{
    loopThread_.store(std::this_thread::get_id());
    // Up to kEventsBetweenPolls due events run back to back; the turn after that polls even if
    // events are due.
    if (eventsSincePoll_ < kEventsBetweenPolls && RunDue(limit)) {
        ++eventsSincePoll_;
        return;
    }
    // A busy queue still lets input in; an idle one sleeps until it is due.
    bool due;
    {
        std::lock_guard lock(mutex_);
        const auto next = queue_.NextDue(true);
        // When an event is already due, Poll gets a zero timeout: it only lets ready input run and
        // returns, and since it resets the counter, the next 64 turns run events again.
        due = next && *next <= Now() && (!limit || *next <= *limit);
    }
    Poll(limit, due);
}

bool RealTimeDispatcher::WaitUntil(const std::function<bool()>& done, std::optional<Ticks> deadline)
{
    if (ExecutionContext::Current().SpinLocksHeld > 0) {
        GetVerifier().Report(VerifierRule::WaitAtRaisedLevel, "a wait was made while a spin lock is held");
    }
    const bool bounded = deadline.has_value();
    const Ticks limit = bounded ? *deadline : Now() + kLongestWait;
    while (!done()) {
        bool idle;
        {
            std::lock_guard lock(mutex_);
            // With no event queued and no descriptor watched, nothing could ever make Done hold.
            idle = queue_.Empty() && inputs_.empty();
        }
        if (!bounded && idle) {
            ReportEndlessWait(true);
            return false;
        }
        // Past the limit, events due by it still run, one per pass; the wait gives up only when
        // none is left.
        if (Now() >= limit && !RunDue(limit)) {
            if (!bounded) {
                ReportEndlessWait(false);
            }
            return false;
        }
        Turn(limit);
    }
    return true;
}

bool RealTimeDispatcher::RunOne()
{
    const std::uint64_t before = foregroundRan_;
    // Input handlers and background events may run during these turns; only a foreground event
    // ends the loop.
    while (foregroundRan_ == before) {
        if (Pending() == 0) {
            return false;
        }
        Turn(std::nullopt);
    }
    return true;
}

void RealTimeDispatcher::AdvanceBy(Ticks delay)
{
    const Ticks target = Now() + delay;
    // RunDue in the condition runs an event itself; the loop ends once real time has reached the
    // target and no event due by it remains.
    while (Now() < target || RunDue(target)) {
        Turn(target);
    }
}

} // namespace platform
