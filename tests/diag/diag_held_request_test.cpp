// The notification requests a service tool leaves with the diagnostic port:
// one of each kind held, a second refused, and every way a held one ends
// (cancel, close, the default queue's purge at an unplug, a power-down and
// up, a purge meeting a cancel). Each is completed exactly once: the verifier
// reports a second completion or one never made.
#include "tests/diag/diag_port.h"

namespace x9tr::test {
namespace {

using namespace x9trmdlm;

using Pending = std::unique_ptr<platform::pnp::PendingIo>;

struct HeldPort : OpenDiagPort {
    HeldPort() : OpenDiagPort(ExtraIO(1)) {}

    Pending Hold(ULONG code)
    {
        Pending request = handle->StartDeviceControl(code, {}, sizeof(ULONG));
        port.Dispatcher().RunUntilIdle();
        EXPECT_FALSE(request->Done()) << "held";
        return request;
    }
    void Run() { port.Dispatcher().RunUntilIdle(); }
};

struct Ended {
    NTSTATUS Status;
    ULONG_PTR Information;
    Bytes Data;
};

Ended EndOf(Pending& request)
{
    EXPECT_TRUE(request->Done());
    if (!request->Done()) {
        return {STATUS_PENDING, 0, {}};
    }
    const auto result = request->Wait();
    return {result.Status, result.Information, DataOf(result)};
}

void ExpectEnded(Pending& request, const Ended& expected)
{
    const Ended ended = EndOf(request);
    EXPECT_EQ(ended.Status, expected.Status);
    EXPECT_EQ(ended.Information, expected.Information);
    EXPECT_EQ(ended.Data, expected.Data);
}

const Ended kCancelled{STATUS_CANCELLED, 0, {}};

// A second request of a kind while one is held is refused at once (the
// wait-notify reports 4 bytes, the value 2, though a failure brings no bytes
// back to the tool); the first stays
// held, ends when cancelled, and a new one is then held.
TEST(DiagHeldRequests, OneOfEachKindIsHeldASecondIsRefused)
{
    struct Case {
        const char* Name;
        ULONG Code;
        Ended Refused;
    };
    const Case cases[] = {
        {"wait-notify", IOCTL_X9TRSER_WAIT_NOTIFY, {STATUS_UNSUCCESSFUL, 4, {}}},
        {"device notify", IOCTL_X9TRUSB_DEVICE_NOTIFY, {STATUS_UNSUCCESSFUL, 0, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        HeldPort held;
        Pending first = held.Hold(c.Code);
        Pending second = held.handle->StartDeviceControl(c.Code, {}, sizeof(ULONG));
        held.Run();
        ExpectEnded(second, c.Refused);
        EXPECT_FALSE(first->Done());
        // The other kind is held beside it.
        Pending other = held.Hold(c.Code == IOCTL_X9TRSER_WAIT_NOTIFY ? IOCTL_X9TRUSB_DEVICE_NOTIFY
                                                                     : IOCTL_X9TRSER_WAIT_NOTIFY);
        first->Cancel();
        held.Run();
        ExpectEnded(first, kCancelled);
        EXPECT_FALSE(other->Done());
        Pending third = held.Hold(c.Code);
        third->Cancel();
        other->Cancel();
        held.Run();
        ExpectEnded(third, kCancelled);
        ExpectEnded(other, kCancelled);
    }
}

// Closing the tool's handle cancels both.
TEST(DiagHeldRequests, ClosingTheHandleEndsBoth)
{
    HeldPort held;
    Pending wait = held.Hold(IOCTL_X9TRSER_WAIT_NOTIFY);
    Pending device = held.Hold(IOCTL_X9TRUSB_DEVICE_NOTIFY);
    held.handle->CancelIo();
    held.Run();
    ExpectEnded(wait, kCancelled);
    ExpectEnded(device, kCancelled);
    // The port takes new ones after.
    Pending again = held.Hold(IOCTL_X9TRSER_WAIT_NOTIFY);
    again->Cancel();
    held.Run();
    ExpectEnded(again, kCancelled);
}

// An unplug purges the default queue: the wait-notify ends with the value
// 1; the device notification stays until the tool cancels it or closes its
// handle, and the device's removal waits for it.
TEST(DiagHeldRequests, APurgeEndsTheWaitNotifyAndLeavesTheDeviceNotify)
{
    for (const bool byClose : {false, true}) {
        SCOPED_TRACE(byClose ? "the tool closes its handle" : "the tool cancels it");
        HeldPort held;
        Pending wait = held.Hold(IOCTL_X9TRSER_WAIT_NOTIFY);
        Pending device = held.Hold(IOCTL_X9TRUSB_DEVICE_NOTIFY);
        held.port.Pnp().Unplug(held.port.Parent(), true);
        held.Run();
        ExpectEnded(wait, {STATUS_SUCCESS, 4, BytesOf(ULONG{kNotifyPurged})});
        EXPECT_FALSE(device->Done());
        if (byClose) {
            held.handle.reset();
        } else {
            device->Cancel();
        }
        held.Run();
        ExpectEnded(device, kCancelled);
        held.handle.reset();
        held.port.Pnp().FinishRemoval(held.port.Parent());
        held.Run();
    }
}

// A power-down suspends the default queue: both stay held with no cancel
// routine, and the power-up arms it again. A cancel that came while the
// port was down takes effect at the power-up.
TEST(DiagHeldRequests, APowerDownKeepsBothForAfter)
{
    for (const bool cancelWhileDown : {false, true}) {
        SCOPED_TRACE(cancelWhileDown ? "cancelled while down" : "cancelled after the power-up");
        HeldPort held;
        Pending wait = held.Hold(IOCTL_X9TRSER_WAIT_NOTIFY);
        Pending device = held.Hold(IOCTL_X9TRUSB_DEVICE_NOTIFY);
        ASSERT_EQ(held.port.Pnp().Suspend(held.port.Parent(), WdfPowerDeviceD3, PowerActionHibernate), STATUS_SUCCESS);
        held.port.Dispatcher().AdvanceBy(Ms(500));
        if (cancelWhileDown) {
            wait->Cancel();
            device->Cancel();
            held.Run();
        }
        EXPECT_FALSE(wait->Done());
        EXPECT_FALSE(device->Done());
        ASSERT_EQ(held.port.Pnp().Resume(held.port.Parent()), STATUS_SUCCESS);
        held.Run();
        if (!cancelWhileDown) {
            EXPECT_FALSE(wait->Done());
            EXPECT_FALSE(device->Done());
            wait->Cancel();
            device->Cancel();
            held.Run();
        }
        ExpectEnded(wait, kCancelled);
        ExpectEnded(device, kCancelled);
    }
}

// A purge and a cancel of the same held wait-notify at the same moment: the
// one that takes it first ends it, once. The tool cancels it just as the
// purge takes its cancel routine back (the cancel's callback is then still to
// run), or the cancel has run before the unplug.
TEST(DiagHeldRequests, APurgeMeetingACancelEndsTheWaitOnce)
{
    struct Case {
        const char* Name;
        bool CancelRunsFirst;
        Ended Expected;
    };
    const Case cases[] = {
        {"the cancel meets the purge", false, {STATUS_SUCCESS, 4, BytesOf(ULONG{kNotifyPurged})}},
        {"the cancel first", true, kCancelled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        HeldPort held;
        Pending wait = held.Hold(IOCTL_X9TRSER_WAIT_NOTIFY);
        bool met = false;
        if (c.CancelRunsFirst) {
            wait->Cancel();
            held.Run();
        } else {
            held.port.World().Faults().ArmCall("WdfRequestUnmarkCancelable", [&] {
                met = true;
                wait->Cancel();
            });
        }
        held.port.Pnp().Unplug(held.port.Parent(), true);
        held.Run();
        EXPECT_EQ(met, !c.CancelRunsFirst) << "the cancel came where it was armed";
        ExpectEnded(wait, c.Expected);
        held.handle.reset();
        held.port.Pnp().FinishRemoval(held.port.Parent());
        held.Run();
    }
}

} // namespace
} // namespace x9tr::test
