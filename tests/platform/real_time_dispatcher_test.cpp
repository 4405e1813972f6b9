// The dispatcher on the wall clock: events at their real times and in order,
// posts and input from other threads waking it, watched descriptors' handlers
// on the machine thread, waits and their deadlines. Every wait here has a
// deadline of seconds that only a broken dispatcher reaches; nothing asserts
// on how long anything took.
#include "platform/kernel/event.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::kTicksPerMillisecond;
using platform::kTicksPerSecond;
using platform::RealTimeDispatcher;
using platform::Ticks;
using platform::VerifierCapture;
using platform::VerifierRule;

constexpr Ticks kGenerous = 10 * kTicksPerSecond;

// A pipe whose ends close with it.
struct Pipe {
    std::array<int, 2> Ends{-1, -1};
    Pipe() { EXPECT_EQ(pipe2(Ends.data(), O_NONBLOCK | O_CLOEXEC), 0); }
    ~Pipe()
    {
        close(Ends[0]);
        close(Ends[1]);
    }
    int Read() const { return Ends[0]; }
    int Write() const { return Ends[1]; }
};

TEST(RealTimeDispatcher, EventsRunInTimeOrderAndNeverEarly)
{
    RealTimeDispatcher dispatcher;
    struct Ran {
        std::string What;
        Ticks Due;
        Ticks At;
    };
    std::vector<Ran> ran;
    const Ticks start = dispatcher.Now();
    struct Case {
        const char* What;
        Ticks Delay;
    };
    const Case cases[] = {{"c", 30 * kTicksPerMillisecond}, {"a", 5 * kTicksPerMillisecond},
                          {"b", 5 * kTicksPerMillisecond}, {"now", 0}};
    for (const Case& c : cases) {
        const Ticks due = start + c.Delay;
        dispatcher.PostAt(due, [&ran, &dispatcher, c, due] { ran.push_back({c.What, due, dispatcher.Now()}); }, c.What);
    }
    EXPECT_TRUE(ran.empty()); // posting never runs anything
    EXPECT_EQ(dispatcher.RunUntilIdle(), 4u);
    ASSERT_EQ(ran.size(), 4u);
    const char* order[] = {"now", "a", "b", "c"};
    for (std::size_t i = 0; i < ran.size(); ++i) {
        EXPECT_EQ(ran[i].What, order[i]);
        EXPECT_GE(ran[i].At, ran[i].Due) << ran[i].What << " ran before it was due";
    }
    EXPECT_EQ(dispatcher.Pending(), 0u);
}

TEST(RealTimeDispatcher, CancelledEventsNeverRun)
{
    RealTimeDispatcher dispatcher;
    int ran = 0;
    const auto id = dispatcher.PostAfter(kTicksPerMillisecond, [&] { ++ran; }, "timer");
    EXPECT_TRUE(dispatcher.Cancel(id));
    EXPECT_FALSE(dispatcher.Cancel(id));
    dispatcher.AdvanceBy(3 * kTicksPerMillisecond);
    EXPECT_EQ(ran, 0);
}

TEST(RealTimeDispatcher, WaitsEndAtTheirDeadlineOrWhenDone)
{
    RealTimeDispatcher dispatcher;
    bool signalled = false;
    dispatcher.PostAfter(kGenerous, [&] { signalled = true; }, "late completion");
    const Ticks deadline = dispatcher.Now() + 2 * kTicksPerMillisecond;
    EXPECT_FALSE(dispatcher.WaitUntil([&] { return signalled; }, deadline));
    EXPECT_GE(dispatcher.Now(), deadline);

    dispatcher.PostAfter(kTicksPerMillisecond, [&] { signalled = true; }, "completion");
    EXPECT_TRUE(dispatcher.WaitUntil([&] { return signalled; }, dispatcher.Now() + kGenerous));
}

TEST(RealTimeDispatcher, PostsFromAnotherThreadWakeTheMachineThread)
{
    RealTimeDispatcher dispatcher;
    // Something far off keeps the loop asleep until the other thread posts.
    dispatcher.PostAfter(kGenerous, [] {}, "far off");
    const auto machineThread = std::this_thread::get_id();
    std::thread::id ranOn;
    bool ran = false;
    std::thread poster([&] { dispatcher.Post([&] { ranOn = std::this_thread::get_id(); ran = true; }, "from outside"); });
    EXPECT_TRUE(dispatcher.WaitUntil([&] { return ran; }, dispatcher.Now() + kGenerous));
    poster.join();
    EXPECT_EQ(ranOn, machineThread);
}

TEST(RealTimeDispatcher, InputRunsOnTheMachineThreadInAContextOfItsOwn)
{
    RealTimeDispatcher dispatcher;
    Pipe pipe;
    const auto outer = platform::ExecutionContext::Current().Id;
    std::string received;
    std::vector<std::uint64_t> contexts;
    std::thread::id ranOn;
    int nested = 0;
    int depth = 0;
    const auto watch = dispatcher.Watch(pipe.Read(), POLLIN, [&](short revents) {
        EXPECT_TRUE(revents & POLLIN);
        ++depth;
        nested = std::max(nested, depth);
        ranOn = std::this_thread::get_id();
        contexts.push_back(platform::ExecutionContext::Current().Id);
        // A handler that waits with its input still unread is not run again inside itself.
        dispatcher.WaitUntil([] { return false; }, dispatcher.Now() + kTicksPerMillisecond);
        char bytes[16];
        const auto got = read(pipe.Read(), bytes, sizeof(bytes));
        if (got > 0) {
            received.append(bytes, static_cast<std::size_t>(got));
        }
        --depth;
    }, "pipe");
    std::thread writer([&] { EXPECT_EQ(write(pipe.Write(), "ping", 4), 4); });
    EXPECT_TRUE(dispatcher.WaitUntil([&] { return received == "ping"; }, dispatcher.Now() + kGenerous));
    writer.join();
    EXPECT_EQ(nested, 1);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    ASSERT_FALSE(contexts.empty());
    EXPECT_NE(contexts[0], outer);

    // Unwatched, the descriptor's input is left alone.
    dispatcher.Unwatch(watch);
    ASSERT_EQ(write(pipe.Write(), "more", 4), 4);
    dispatcher.AdvanceBy(2 * kTicksPerMillisecond);
    EXPECT_EQ(received, "ping");
}

TEST(RealTimeDispatcher, ABusyQueueStillLetsInputIn)
{
    RealTimeDispatcher dispatcher;
    Pipe pipe;
    bool seen = false;
    bool stop = false;
    // An event that posts itself again at once keeps the queue never empty.
    std::function<void()> spin = [&] {
        if (!stop) {
            dispatcher.Post(spin, "spin");
        }
    };
    dispatcher.Post(spin, "spin");
    dispatcher.Watch(pipe.Read(), POLLIN, [&](short) {
        char byte;
        seen = read(pipe.Read(), &byte, 1) == 1;
    }, "pipe");
    ASSERT_EQ(write(pipe.Write(), "x", 1), 1);
    EXPECT_TRUE(dispatcher.WaitUntil([&] { return seen; }, dispatcher.Now() + kGenerous));
    stop = true;
    dispatcher.RunUntilIdle();
}

TEST(RealTimeDispatcher, IdleLeavesBackgroundEventsAndTheyKeepTheirTimes)
{
    RealTimeDispatcher dispatcher;
    int ticks = 0;
    std::function<void()> tick = [&] {
        ++ticks;
        dispatcher.PostBackgroundAt(dispatcher.Now() + kTicksPerMillisecond, tick, "tick");
    };
    dispatcher.PostBackgroundAt(dispatcher.Now(), tick, "tick");
    bool done = false;
    dispatcher.PostAfter(5 * kTicksPerMillisecond, [&] { done = true; }, "work");
    EXPECT_EQ(dispatcher.RunUntilIdle(), 1u);
    EXPECT_TRUE(done);
    EXPECT_GE(ticks, 1); // the ticks ran while the work waited for its time
    EXPECT_EQ(dispatcher.Pending(), 0u);
    EXPECT_FALSE(dispatcher.NextDue().has_value());
}

TEST(RealTimeDispatcher, WaitThatNothingCanEndIsADeadlock)
{
    RealTimeDispatcher dispatcher;
    VerifierCapture capture;
    EXPECT_FALSE(dispatcher.WaitUntil([] { return false; }, std::nullopt));
    EXPECT_TRUE(capture.Saw(VerifierRule::Deadlock));
}

// The kernel's waits on a platform on the wall clock: an event set from a
// timer ends the wait, a time-out ends it with STATUS_TIMEOUT, and the time
// the kernel reports is the wall clock's.
TEST(RealTimeDispatcher, KernelWaitsOnAPlatformOnTheWallClock)
{
    platform::Platform world(platform::Platform::Options{.RealTime = true});
    ASSERT_NE(world.RealTime(), nullptr);
    auto& dispatcher = world.Dispatcher();
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    dispatcher.PostAfter(2 * kTicksPerMillisecond, [&] { KeSetEvent(&event, 0, FALSE); }, "set");
    LARGE_INTEGER timeout{-kGenerous};
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);

    KeClearEvent(&event);
    LARGE_INTEGER before;
    KeQuerySystemTime(&before);
    LARGE_INTEGER shortTimeout{-2 * kTicksPerMillisecond};
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &shortTimeout), STATUS_TIMEOUT);
    LARGE_INTEGER after;
    KeQuerySystemTime(&after);
    EXPECT_GE(after.QuadPart - before.QuadPart, 2 * kTicksPerMillisecond);
}

} // namespace
