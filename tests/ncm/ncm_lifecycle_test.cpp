// The network adapter's life as the network stack sees it: driver entry on
// each NDIS version, adapters taken from the pool of 127 records, the
// debug-level switch that keeps to the first record, power down and back,
// surprise removal in each state, a halt while the stack holds frames, and
// the control device.
#include "tests/ncm/ncm_world.h"

#include "platform/ndis/ndis_core.h"
#include "platform/pnp/application.h"
#include "platform/verifier/verifier.h"
#include "platform/wdf/device.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

namespace x9tr::test {
namespace {

using platform::ndis::Adapter;

// Each case builds its own NcmWorld, so a refused load in one case leaves nothing for the next.
// Versions that load are then checked for the general attributes, the OID list and the
// capabilities the adapter registered.
TEST(NcmDriverEntry, LoadsOnNdis60To620AndDescribesItselfByRevision)
{
    struct Case {
        const char* Name;
        std::uint32_t Version;
        bool Loads;
        UCHAR GeneralRevision;
        bool PmCapabilities; // NDIS_PM_CAPABILITIES (6.20) rather than NDIS_PNP_CAPABILITIES
    };
    // The versions bracket the accepted range. 6.0 and 6.1 expect general revision 1 with PnP
    // capabilities, 6.20 expects revision 2 with PM capabilities, and both 6.30 above and 5.1
    // below are refused.
    const Case cases[] = {
        {"NDIS 6.0", 0x00060000, true, 1, false},
        {"NDIS 6.1", 0x00060001, true, 1, false},
        {"NDIS 6.20", 0x00060014, true, 2, true},
        {"NDIS 6.30 is refused", 0x0006001E, false, 0, false},
        {"NDIS 5.1 is refused", 0x00050001, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        MachineOptions options;
        // The version reaches the machine only through the options, so it is set before the world
        // is constructed from them.
        options.NdisVersion = c.Version;
        NcmWorld world(options);
        const std::size_t handset = world.PlugDefault();
        platform::pnp::DeviceNode* child = world.NcmChild(handset);
        ASSERT_NE(child, nullptr);
        // A refused version still yields the NCM child node, asserted just above, but no driver is
        // found by its service name, so the child's start is expected to fail.
        if (!c.Loads) {
            EXPECT_EQ(world.World().FindDriverByService(u"X9TRzvncm"), nullptr) << "driver entry failed";
            EXPECT_EQ(child->NodeState, platform::pnp::DeviceNode::State::StartFailed);
            // Nothing was registered in this case, so the adapter checks below are skipped.
            continue;
        }
        Adapter* adapter = world.Adapter(handset);
        ASSERT_NE(adapter, nullptr);
        EXPECT_EQ(adapter->CurrentState(), Adapter::State::Running);
        const auto& general = adapter->General();
        EXPECT_EQ(general.Header.Revision, c.GeneralRevision);
        EXPECT_EQ(general.MtuSize, 1500u);
        EXPECT_EQ(general.MacOptions, 0x0Du);
        EXPECT_EQ(general.SupportedPacketFilters, 0x2Fu);
        EXPECT_EQ(general.SupportedStatistics, 0x0018104Cu);
        EXPECT_EQ(adapter->SupportedOids().size(), 40u);
        // Exactly one of the two capability sets has a value, chosen by the version: for 6.20 the
        // PM set is present and the PnP set absent, and for 6.0 and 6.1 the reverse.
        EXPECT_EQ(adapter->PmCapabilities().has_value(), c.PmCapabilities);
        EXPECT_EQ(adapter->PnpCapabilities().has_value(), !c.PmCapabilities);
        EXPECT_EQ(adapter->Registration().AttributeFlags, 0x6u);
        EXPECT_EQ(adapter->Registration().CheckForHangTimeInSeconds, 10u);
    }
}

// Fills every record, shows that the next adapter is refused, then frees one record and checks
// that the next adapter reuses it from scratch.
TEST(NcmAdapterPool, HoldsOneHundredAndTwentySevenAdaptersAndReusesAHaltedRecordZeroFilled)
{
    NcmWorld world;
    // Records are handed out in order, so the i-th plug lands in SlotIndex i. The serials N000 to
    // N126 keep the handsets distinct.
    for (int i = 0; i < 127; ++i) {
        char serial[16];
        // "N%03d" for i up to 126 writes four characters plus the terminator, well within the
        // 16-byte buffer.
        std::snprintf(serial, sizeof(serial), "N%03d", i);
        const std::size_t handset = world.Plug(NetworkOnlyProfile(serial));
        ASSERT_NE(world.Adapter(handset), nullptr);
        ASSERT_EQ(world.Adapter(handset)->InitStatus(), NDIS_STATUS_SUCCESS) << "adapter " << i;
        EXPECT_EQ(world.Record(handset).SlotIndex, static_cast<ULONG>(i));
    }
    // All 127 records are now taken, so this adapter's initialisation fails with the status below
    // and its child ends in StartFailed.
    const std::size_t refused = world.Plug(NetworkOnlyProfile("N127"));
    EXPECT_EQ(world.Adapter(refused)->InitStatus(), static_cast<NDIS_STATUS>(0xC0000001)) << "the 128th has no record";
    EXPECT_EQ(world.NcmChild(refused)->NodeState, platform::pnp::DeviceNode::State::StartFailed);

    // Record 5 goes with its handset; the next adapter takes it, zero-filled,
    // and with it the control device's number.
    auto& old = world.Record(5);
    old.RxErrors = 77; // a trace of the old adapter that a fresh record must not keep
    // Unplugging handset 5 halts its adapter and frees record slot 5. It is the only free slot, so
    // the next plug must land there.
    world.Unplug(5);
    const std::size_t again = world.Plug(NetworkOnlyProfile("N200"));
    ASSERT_EQ(world.Adapter(again)->InitStatus(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(world.Record(again).SlotIndex, 5u);
    EXPECT_EQ(world.Record(again).RxErrors, 0u);
    // The control device's number is one more than the slot index: slot 5 gives CdcNcm6, just as
    // slot 0 gives CdcNcm1 in the control device test.
    EXPECT_EQ(world.Adapter(again)->ControlDeviceNames(), std::vector<std::u16string>{u"\\Device\\CdcNcm6"});
}

// Writes the debug-level value before either plug, so it is in place when both adapters come up.
TEST(NcmAdapterPool, DebugLevelBit31KeepsToTheFirstRecord)
{
    NcmWorld world;
    auto& registry = world.World().Registry();
    registry.OpenKey(u"\\Registry\\Machine\\Software\\ostrelTest", true);
    // 0x80000000 sets only bit 31. With it set, the second adapter is refused even though 126
    // records are still free, so only record 0 is handed out.
    registry.SetValue(u"\\Registry\\Machine\\Software\\ostrelTest", u"ZvNcmDbgLvl", platform::RegistryValue::Dword(0x80000000));
    const std::size_t first = world.Plug(NetworkOnlyProfile("N001"));
    const std::size_t second = world.Plug(NetworkOnlyProfile("N002"));
    EXPECT_EQ(world.Adapter(first)->InitStatus(), NDIS_STATUS_SUCCESS);
    // Same failure status as the 128th adapter in the pool test.
    EXPECT_EQ(world.Adapter(second)->InitStatus(), static_cast<NDIS_STATUS>(0xC0000001));
    // Freeing record 0 is enough for the third handset to come up, which shows the limit is the
    // record and not a count of adapters ever made.
    world.Unplug(first);
    const std::size_t third = world.Plug(NetworkOnlyProfile("N003"));
    EXPECT_EQ(world.Adapter(third)->InitStatus(), NDIS_STATUS_SUCCESS) << "the first record is free again";
}

TEST(NcmPower, D3StopsUsbIoAndThePowerProfileEventBringsItBack)
{
    NcmWorld world;
    const std::size_t handset = world.PlugDefault();
    auto& bound = world.Bound(handset);
    auto& device = world.Device(handset);
    const UCHAR bulkIn = world.BulkIn(handset);
    // With the link up, all eight bulk-in reads are outstanding. That is the baseline for the
    // checks below.
    ASSERT_EQ(device.PendingTransfers(bulkIn), 8u) << "link up: every read carrier in flight";

    // A D0 request while already in D0 completes at once with success and is not pended.
    const auto toD0 = bound.SetPower(NdisDeviceStateD0);
    EXPECT_EQ(toD0.Status, NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(toD0.Pended);

    // Going to D3 pends the request. By the time SetPower returns, every bulk-in read has been
    // cancelled, the record is marked D3 and NcmIsReady is false.
    const auto toD3 = bound.SetPower(NdisDeviceStateD3);
    EXPECT_TRUE(toD3.Pended);
    EXPECT_EQ(toD3.Status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(device.PendingTransfers(bulkIn), 0u) << "reads cancelled and aborted";
    EXPECT_EQ(world.Record(handset).PowerState, NdisDeviceStateD3);
    EXPECT_FALSE(x9trzvncm::NcmIsReady(&world.Record(handset)));

    // A second D3 request in D3 still pends and succeeds, with nothing left to stop.
    const auto again = bound.SetPower(NdisDeviceStateD3);
    EXPECT_TRUE(again.Pended);
    EXPECT_EQ(again.Status, NDIS_STATUS_SUCCESS) << "the state it is in: nothing stopped";

    // Here the adapter leaves D3 through the power profile event, not a D0 request. Settle runs
    // the queued work, after which the record is in D0 again with eight reads out.
    bound.PowerProfileChanged();
    world.Box().Settle();
    EXPECT_EQ(world.Record(handset).PowerState, NdisDeviceStateD0);
    EXPECT_EQ(device.PendingTransfers(bulkIn), 8u) << "back from D3: reads submitted again";
    EXPECT_TRUE(x9trzvncm::NcmIsReady(&world.Record(handset)));
}

TEST(NcmPower, APowerProfileEventOfAnotherSizeIsIgnored)
{
    NcmWorld world;
    const std::size_t handset = world.PlugDefault();
    auto& bound = world.Bound(handset);
    // The adapter is put in D3 first, so an event that was taken would visibly bring it back, as
    // in the previous test.
    ASSERT_EQ(bound.SetPower(NdisDeviceStateD3).Status, NDIS_STATUS_SUCCESS);
    std::byte eight[8]{};
    // An eight-byte payload and an empty one both count as other sizes. After settling, the record
    // stays in D3 with no reads.
    bound.PnpEvent(NdisDevicePnPEventPowerProfileChanged, eight);
    bound.PnpEvent(NdisDevicePnPEventPowerProfileChanged, {});
    world.Box().Settle();
    EXPECT_EQ(world.Record(handset).PowerState, NdisDeviceStateD3);
    EXPECT_EQ(world.Device(handset).PendingTransfers(world.BulkIn(handset)), 0u);
}

// Calls Seen as the network child's device leaves D0 and as it comes back,
// before its own callbacks run.
struct ChildPowerWatch {
    // Both wrappers call this unconditionally, so the test sets it before swapping the wrappers
    // in.
    static inline std::function<void()> Seen;
    // Holds the child's own D0 exit callback, saved by std::exchange when WatchedExit is installed
    // and put back after the resume.
    static inline EVT_WDF_DEVICE_D0_EXIT* Exit = nullptr;
    static inline EVT_WDF_DEVICE_D0_ENTRY* Entry = nullptr;
    // Takes the snapshot first, then forwards the same arguments to the saved callback and returns
    // its status. The snapshot therefore shows the state before the child's own exit work.
    static NTSTATUS WatchedExit(WDFDEVICE device, WDF_POWER_DEVICE_STATE target)
    {
        Seen();
        return Exit(device, target);
    }
    // Same order as WatchedExit: snapshot first, then the saved D0 entry callback with its status
    // passed through.
    static NTSTATUS WatchedEntry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previous)
    {
        Seen();
        return Entry(device, previous);
    }
};

// A system sleep of the handset with the adapter up and the link connected:
// NDIS pauses the adapter and powers it down before the device below leaves
// D0, and powers it up, reports the power profile and restarts it only
// after the device is back.
TEST(NcmPower, ASystemSleepGoesThroughNdisAndTheAdapterComesBackUp)
{
    struct Case {
        const char* Name;
        WDF_POWER_DEVICE_STATE Target;
        bool PausedBefore; // by the stack, before the sleep
    };
    // Sleeps to D3 and to D2 both go through the same path. The third case checks that a resume
    // does not restart an adapter the stack had paused on its own.
    const Case cases[] = {
        {"to D3", WdfPowerDeviceD3, false},
        {"to D2", WdfPowerDeviceD2, false},
        {"paused before: stays paused until the stack restarts it", WdfPowerDeviceD3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        NcmWorld world;
        const std::size_t handset = world.PlugDefault();
        auto& bound = world.Bound(handset);
        auto& device = world.Device(handset);
        const UCHAR bulkIn = world.BulkIn(handset);
        ASSERT_EQ(device.PendingTransfers(bulkIn), 8u);
        ASSERT_EQ(bound.LastLinkState()->MediaConnectState, MediaConnectStateConnected);
        if (c.PausedBefore) {
            ASSERT_EQ(bound.Pause(), NDIS_STATUS_SUCCESS);
        }
        // The adapter's power state and reads in flight when the child's
        // device left D0 and when it came back.
        struct Seen {
            NDIS_DEVICE_POWER_STATE PowerState;
            std::size_t Reads;
        };
        std::vector<Seen> seen;
        // The child's WDF device object is looked up from its PDO so its D0 callbacks can be
        // swapped for the watchers.
        auto* child = static_cast<platform::wdf::Device*>(
            world.World().Objects().Lookup(world.NcmChild(handset)->PdoDevice, platform::wdf::ObjectKind::Device));
        ASSERT_NE(child, nullptr);
        ChildPowerWatch::Seen = [&] { seen.push_back({world.Record(handset).PowerState, device.PendingTransfers(bulkIn)}); };
        // std::exchange installs the wrapper and returns the original, which the wrapper forwards
        // to.
        ChildPowerWatch::Exit = std::exchange(child->PnpPower.EvtDeviceD0Exit, ChildPowerWatch::WatchedExit);
        ChildPowerWatch::Entry = std::exchange(child->PnpPower.EvtDeviceD0Entry, ChildPowerWatch::WatchedEntry);
        // The expected record state is the sleep target, converted from the WDF enum to the NDIS
        // one.
        const auto target = static_cast<NDIS_DEVICE_POWER_STATE>(c.Target);

        // Only the Suspend call is timed. Staying under two seconds shows USB I/O was stopped
        // without waiting out a timeout; Settle runs afterwards.
        const auto asleep = world.Dispatcher().Now();
        ASSERT_EQ(world.Box().Pnp().Suspend(world.Node(handset), c.Target), STATUS_SUCCESS);
        EXPECT_LT(world.Dispatcher().Now() - asleep, 2 * platform::kTicksPerSecond) << "USB I/O stopped at once";
        world.Box().Settle();
        EXPECT_EQ(world.Adapter(handset)->CurrentState(), Adapter::State::Paused);
        EXPECT_EQ(world.Record(handset).PowerState, target);
        EXPECT_EQ(device.PendingTransfers(bulkIn), 0u) << "no read left on the sleeping device";

        ASSERT_EQ(world.Box().Pnp().Resume(world.Node(handset)), STATUS_SUCCESS);
        world.Box().Settle();
        // The originals are restored before the size assertion, so a failing ASSERT does not
        // return with the wrappers still installed.
        child->PnpPower.EvtDeviceD0Exit = ChildPowerWatch::Exit;
        child->PnpPower.EvtDeviceD0Entry = ChildPowerWatch::Entry;
        // Exactly two snapshots: one at D0 exit and one at D0 entry.
        ASSERT_EQ(seen.size(), 2u);
        // Both snapshots show the target state with no reads. NDIS powered the adapter down before
        // the device left D0 and had not powered it up yet when the device came back.
        EXPECT_EQ(seen[0].PowerState, target) << "the adapter was powered down before its device";
        EXPECT_EQ(seen[0].Reads, 0u);
        EXPECT_EQ(seen[1].PowerState, target) << "the adapter was powered up after its device";
        EXPECT_EQ(seen[1].Reads, 0u);

        EXPECT_EQ(world.Record(handset).PowerState, NdisDeviceStateD0);
        EXPECT_EQ(device.PendingTransfers(bulkIn), 8u) << "reads in flight again";
        EXPECT_TRUE(x9trzvncm::NcmIsReady(&world.Record(handset))) << "the link is up";
        EXPECT_EQ(bound.LastLinkState()->MediaConnectState, MediaConnectStateConnected);
        // Resume alone never restarts an adapter the stack paused, so the paused case needs the
        // explicit Restart below.
        EXPECT_EQ(world.Adapter(handset)->CurrentState(), c.PausedBefore ? Adapter::State::Paused : Adapter::State::Running);
        if (c.PausedBefore) {
            EXPECT_EQ(bound.Restart(), NDIS_STATUS_SUCCESS);
        }

        // Frames arrive again, and so do the handset's link reports.
        device.Feed(bulkIn, MakeNtb({Frame(60, 1)}));
        world.Box().Settle();
        // A fresh world has received nothing before, so exactly one frame means the bulk-in path
        // works again.
        ASSERT_EQ(bound.Received().size(), 1u);
        EXPECT_EQ(bound.Received().back().Bytes, Frame(60, 1));
        // A disconnection that is still indicated shows the interrupt pipe is being read again as
        // well.
        device.NotifyConnection(false);
        world.Box().Settle();
        EXPECT_EQ(bound.LastLinkState()->MediaConnectState, MediaConnectStateDisconnected);
        world.Unplug(handset);
    }
}

TEST(NcmPause, GivesUpOnHeldFramesAfterTwoSecondsAndCompletesQueuedSendsAsPaused)
{
    NcmWorld world;
    const std::size_t handset = world.PlugDefault();
    auto& bound = world.Bound(handset);
    // HoldReceives makes the stack keep the indicated frames, so the pause below has them
    // outstanding and must wait for them.
    bound.HoldReceives(true);
    world.Device(handset).Feed(world.BulkIn(handset), MakeNtb({Frame(60, 1), Frame(60, 2)}));
    world.Box().Settle();
    ASSERT_EQ(bound.HeldCount(), 2u);
    // Every write carrier busy with a block the handset does not take yet,
    // so the next sends stay queued.
    const UCHAR bulkOut = world.BulkOut(handset);
    // With bulk-out held, the NCM_WRITE_CARRIERS single-frame sends occupy every write carrier, so
    // the next send has to queue.
    world.Device(handset).Hold(bulkOut);
    for (unsigned i = 0; i < x9trzvncm::NCM_WRITE_CARRIERS; ++i) {
        bound.Send({ListOf({Frame(60, 10 + i)})});
        world.Box().Settle();
    }
    const std::size_t sentBefore = bound.Completions().size();
    const std::size_t send = bound.Send({ListOf({Frame(60, 3)}), ListOf({Frame(60, 4)})});
    world.Box().Settle();
    ASSERT_EQ(bound.Outstanding(send), 2u) << "queued";

    const auto before = world.Dispatcher().Now();
    // Pause waits at least two seconds, and under three, for the two held frames, then gives up.
    // Only the two queued lists complete as PAUSED; the carrier sends are still held.
    EXPECT_EQ(bound.Pause(), NDIS_STATUS_SUCCESS);
    const auto waited = world.Dispatcher().Now() - before;
    EXPECT_GE(waited, 2 * platform::kTicksPerSecond) << "it waited for the held frames";
    EXPECT_LT(waited, 3 * platform::kTicksPerSecond) << "and no longer";
    EXPECT_EQ(bound.Outstanding(send), 0u);
    ASSERT_EQ(bound.Completions().size(), sentBefore + 2);
    for (std::size_t i = sentBefore; i < bound.Completions().size(); ++i) {
        EXPECT_EQ(bound.Completions()[i].Status, NDIS_STATUS_PAUSED);
    }
    // A send while paused completes at once with PAUSED, without any Settle.
    bound.Send({ListOf({Frame(60, 5)})});
    EXPECT_EQ(bound.Completions().back().Status, NDIS_STATUS_PAUSED) << "a send while paused";

    // The frames come back while paused; after the restart the adapter receives again.
    world.Device(handset).Release(bulkOut);
    EXPECT_EQ(bound.ReturnHeld(), 2u);
    EXPECT_EQ(bound.Restart(), NDIS_STATUS_SUCCESS);
    world.Device(handset).Feed(world.BulkIn(handset), MakeNtb({Frame(70, 6)}));
    world.Box().Settle();
    // Three frames: the two held earlier plus the new one.
    ASSERT_EQ(bound.Received().size(), 3u);
    EXPECT_EQ(bound.Received().back().Bytes, Frame(70, 6));
}

TEST(NcmSurpriseRemoval, InEachStateStopsEverythingAndHaltsCleanly)
{
    struct Case {
        const char* Name;
        // Puts the freshly plugged adapter into the case's state before the unplug.
        void (*Before)(NcmWorld& world, std::size_t handset);
    };
    const Case cases[] = {
        {"link up", [](NcmWorld&, std::size_t) {}},
        {"link down", [](NcmWorld& world, std::size_t handset) {
             world.Device(handset).NotifyConnection(false);
             world.Box().Settle();
         }},
        {"paused", [](NcmWorld& world, std::size_t handset) { world.Bound(handset).Pause(); }},
        {"in D3", [](NcmWorld& world, std::size_t handset) { world.Bound(handset).SetPower(NdisDeviceStateD3); }},
        {"with sends queued", [](NcmWorld& world, std::size_t handset) {
             world.Bound(handset).Send({ListOf({Frame(60, 1)}), ListOf({Frame(60, 2)})});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        NcmWorld world;
        const std::size_t handset = world.PlugDefault();
        auto& bound = world.Bound(handset);
        c.Before(world, handset);
        auto& device = world.Device(handset);
        // Surprise removal halts the adapter whatever state Before left it in.
        world.Unplug(handset);
        EXPECT_TRUE(bound.Halted());
        EXPECT_EQ(device.PendingTransfers(world.BulkIn(handset)), 0u);
        // Any send still pending at removal, as in the queued case, must complete as aborted.
        for (const auto& completion : bound.Completions()) {
            EXPECT_EQ(completion.Status, NDIS_STATUS_SEND_ABORTED);
        }
        EXPECT_EQ(bound.Outstanding(0), 0u);
    }
}

TEST(NcmHalt, WithFramesHeldByTheStackGivesUpAfterTwoSecondsAndTouchesNothingAfter)
{
    NcmWorld world;
    const std::size_t handset = world.PlugDefault();
    auto& bound = world.Bound(handset);
    bound.HoldReceives(true);
    // Three frames of different sizes, up to the full 1514 bytes, are all kept by the stack.
    world.Device(handset).Feed(world.BulkIn(handset), MakeNtb({Frame(60, 1), Frame(100, 2), Frame(1514, 3)}));
    world.Box().Settle();
    ASSERT_EQ(bound.HeldCount(), 3u);
    // Received records every indication even though all three are still held.
    ASSERT_EQ(bound.Received().size(), 3u);
    EXPECT_EQ(bound.Received()[1].Bytes, Frame(100, 2));

    const auto before = world.Dispatcher().Now();
    // The halt waits at least two seconds for the held frames before going on without them.
    world.Unplug(handset);
    EXPECT_GE(world.Dispatcher().Now() - before, 2 * platform::kTicksPerSecond) << "the quiescence waited for the frames";
    EXPECT_TRUE(bound.Halted());
    // The stack revoked all three lists at halt, so ReturnHeld finds nothing and the driver is
    // never called for them.
    EXPECT_EQ(bound.RevokedCount(), 3u) << "NDIS took the held lists back at halt";
    EXPECT_EQ(bound.ReturnHeld(), 0u) << "nothing left to return: the driver never hears of them";
    // The record went back to the pool: a new handset takes it and comes up.
    const std::size_t next = world.PlugDefault();
    EXPECT_EQ(world.Adapter(next)->CurrentState(), Adapter::State::Running);
}

// The counterpart to the previous test: with nothing held at halt, the unplug takes under two
// seconds and nothing is revoked.
TEST(NcmHalt, FramesReturnedBeforeTheHaltLetItFinishAtOnce)
{
    NcmWorld world;
    const std::size_t handset = world.PlugDefault();
    auto& bound = world.Bound(handset);
    bound.HoldReceives(true);
    world.Device(handset).Feed(world.BulkIn(handset), MakeNtb({Frame(60, 1), Frame(60, 2)}));
    world.Box().Settle();
    ASSERT_EQ(bound.HeldCount(), 2u);
    EXPECT_EQ(bound.ReturnHeld(), 2u);
    // Settling after the return lets the adapter take the frames back before the unplug starts.
    world.Box().Settle();
    const auto before = world.Dispatcher().Now();
    world.Unplug(handset);
    EXPECT_LT(world.Dispatcher().Now() - before, 2 * platform::kTicksPerSecond);
    EXPECT_EQ(bound.RevokedCount(), 0u);
}

TEST(NcmControlDevice, OpensAndClosesByItsLinkAndGoesWithTheAdapter)
{
    NcmWorld world;
    const std::size_t handset = world.PlugDefault();
    // The first adapter sits in slot 0, so it gets CdcNcm1 and a DosDevices link to that name.
    EXPECT_EQ(world.Adapter(handset)->ControlDeviceNames(), std::vector<std::u16string>{u"\\Device\\CdcNcm1"});
    EXPECT_EQ(world.World().Names().LinkTarget(u"\\DosDevices\\CdcNcm1"), std::u16string(u"\\Device\\CdcNcm1"));
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    auto handle = platform::pnp::FileHandle::Open(u"\\DosDevices\\CdcNcm1", &status);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(status, STATUS_SUCCESS);
    // The handle only supports open and close; a device control request is refused.
    EXPECT_EQ(handle->DeviceControl(0x00220000, {}, 0).Status, STATUS_INVALID_DEVICE_REQUEST)
        << "only open and close are handled";
    handle.reset();
    // A handle still open when the adapter goes keeps working as a handle:
    // its requests fail, and closing it later is harmless.
    auto kept = platform::pnp::FileHandle::Open(u"\\Device\\CdcNcm1", &status);
    ASSERT_NE(kept, nullptr);
    world.Unplug(handset);
    // After the unplug the link is gone, so opening through it fails.
    EXPECT_EQ(platform::pnp::FileHandle::Open(u"\\DosDevices\\CdcNcm1", &status), nullptr);
    EXPECT_FALSE(world.World().Names().LinkTarget(u"\\DosDevices\\CdcNcm1").has_value());
    // The surviving handle still works as a handle, but its requests now fail with
    // STATUS_NO_SUCH_DEVICE.
    EXPECT_EQ(kept->DeviceControl(0x00220000, {}, 0).Status, STATUS_NO_SUCH_DEVICE);
    kept.reset();
    // The name is free again for the next adapter in the same record.
    world.PlugDefault();
    EXPECT_NE(platform::pnp::FileHandle::Open(u"\\DosDevices\\CdcNcm1", &status), nullptr);
}

} // namespace
} // namespace x9tr::test
