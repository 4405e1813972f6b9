// Wait locks and spin locks, and the verifier's lock rules.
#include "tests/support/world.h"

#include <gtest/gtest.h>

namespace {

using platform::kTicksPerMillisecond;
using platform::VerifierCapture;
using platform::VerifierRule;
using x9tr::test::DriverWorld;

// Each test gets a fresh DriverWorld and one wait lock and one spin lock, created as driver code
// in SetUp.
class Locks : public testing::Test {
public:
    void SetUp() override
    {
        world.AsDriver([&] {
            EXPECT_EQ(WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &waitLock), STATUS_SUCCESS);
            EXPECT_EQ(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &spinLock), STATUS_SUCCESS);
            return 0;
        });
    }
    // The world's dispatcher runs posted work under named contexts and keeps the virtual clock
    // that Now reads.
    platform::Dispatcher& Dispatcher() { return world.World().Dispatcher(); }

    DriverWorld world;
    WDFWAITLOCK waitLock = nullptr;
    WDFSPINLOCK spinLock = nullptr;
};

TEST_F(Locks, AcquireAndReleaseInTurn)
{
    EXPECT_EQ(WdfWaitLockAcquire(waitLock, nullptr), STATUS_SUCCESS);
    WdfWaitLockRelease(waitLock);
    // A zero timeout means try once without waiting; the lock is free, so this succeeds.
    LONGLONG noWait = 0;
    EXPECT_EQ(WdfWaitLockAcquire(waitLock, &noWait), STATUS_SUCCESS);
    WdfWaitLockRelease(waitLock);
    WdfSpinLockAcquire(spinLock);
    // The current execution context counts the spin locks it holds: 1 while held, back to 0 after
    // release.
    EXPECT_EQ(platform::ExecutionContext::Current().SpinLocksHeld, 1);
    WdfSpinLockRelease(spinLock);
    EXPECT_EQ(platform::ExecutionContext::Current().SpinLocksHeld, 0);
}

// Each case runs inside its own VerifierCapture and must make the verifier report the case's rule.
TEST_F(Locks, VerifierRules)
{
    struct Case {
        const char* Name;
        VerifierRule Rule;
        void (*Run)(Locks& test);
    };
    const Case cases[] = {
        {"release of a wait lock nobody holds", VerifierRule::LockNotOwned,
         [](Locks& t) { WdfWaitLockRelease(t.waitLock); }},
        {"release of a spin lock held by another context", VerifierRule::LockNotOwned,
         [](Locks& t) {
             WdfSpinLockAcquire(t.spinLock);
             // The posted work runs in the context "other", so its release comes from a context
             // that does not hold the lock.
             t.Dispatcher().Post([&t] { WdfSpinLockRelease(t.spinLock); }, "other");
             t.Dispatcher().RunUntilIdle();
             // The owner then releases, so the shared lock is free for the following cases.
             WdfSpinLockRelease(t.spinLock);
         }},
        {"wait lock acquired twice", VerifierRule::LockRecursion,
         [](Locks& t) {
             WdfWaitLockAcquire(t.waitLock, nullptr);
             WdfWaitLockAcquire(t.waitLock, nullptr);
             // Two releases follow the two acquires so the case ends as it began.
             WdfWaitLockRelease(t.waitLock);
             WdfWaitLockRelease(t.waitLock);
         }},
        {"spin lock acquired twice", VerifierRule::LockRecursion,
         [](Locks& t) {
             WdfSpinLockAcquire(t.spinLock);
             WdfSpinLockAcquire(t.spinLock);
             WdfSpinLockRelease(t.spinLock);
             WdfSpinLockRelease(t.spinLock);
         }},
        {"wait lock acquired under a spin lock", VerifierRule::WaitAtRaisedLevel,
         [](Locks& t) {
             WdfSpinLockAcquire(t.spinLock);
             WdfWaitLockAcquire(t.waitLock, nullptr);
             WdfWaitLockRelease(t.waitLock);
             WdfSpinLockRelease(t.spinLock);
         }},
        {"synchronous wait under a spin lock", VerifierRule::WaitAtRaisedLevel,
         [](Locks& t) {
             WdfSpinLockAcquire(t.spinLock);
             // The predicate is never true and the deadline is one tick ahead, which makes this a
             // real wait while a spin lock is held.
             t.Dispatcher().WaitUntil([] { return false; }, t.Dispatcher().Now() + 1);
             WdfSpinLockRelease(t.spinLock);
         }},
        {"wait for a lock its holder cannot release", VerifierRule::Deadlock,
         [](Locks& t) {
             // The test's context holds the lock, and the posted waiter waits with no timeout. The
             // holder can release only after RunUntilIdle returns, so the wait can never end.
             WdfWaitLockAcquire(t.waitLock, nullptr);
             t.Dispatcher().Post([&t] {
                 WdfWaitLockAcquire(t.waitLock, nullptr);
                 WdfWaitLockRelease(t.waitLock);
             }, "waiter");
             t.Dispatcher().RunUntilIdle();
             WdfWaitLockRelease(t.waitLock);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        VerifierCapture capture;
        c.Run(*this);
        EXPECT_TRUE(capture.Saw(c.Rule));
    }
}

// The waiter must give up once its timeout passes on the dispatcher's clock; the clock advances
// exactly that far and no further.
TEST_F(Locks, TimedAcquireOfAnUnreleasableLockTimesOutOnTheVirtualClock)
{
    WdfWaitLockAcquire(waitLock, nullptr);
    NTSTATUS seen = STATUS_PENDING;
    Dispatcher().Post([&] {
        // A negative value is a relative timeout: 250 × kTicksPerMillisecond ticks from now.
        LONGLONG timeout = -250 * kTicksPerMillisecond;
        seen = WdfWaitLockAcquire(waitLock, &timeout);
    }, "waiter");
    const auto start = Dispatcher().Now();
    Dispatcher().RunUntilIdle();
    EXPECT_EQ(seen, STATUS_TIMEOUT);
    // RunUntilIdle moves the clock to the waiter's deadline, so the elapsed time is exactly 250 ms
    // worth of ticks.
    EXPECT_EQ(Dispatcher().Now() - start, 250 * kTicksPerMillisecond);
    // The test's own hold, taken at the start, is released last.
    WdfWaitLockRelease(waitLock);
}

} // namespace
