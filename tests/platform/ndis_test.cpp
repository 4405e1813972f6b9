// NDIS's rules as the verifier enforces them, shown with a small miniport
// that breaks one rule per case: lists completed twice or kept past halt,
// lists returned twice or never indicated, indications under a spin lock or
// after halt, OID requests completed twice or never, resources left at
// halt, and a work item freed while it waits; plus what a well-behaved
// miniport gets: timers, work items, sends and receives on the dispatcher.
#include "platform/ndis.h"
#include "platform/ndis/ndis_core.h"
#include "platform/net/network_stack.h"
#include "platform/platform.h"
#include "platform/verifier/verifier.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using platform::VerifierRule;

// The test miniport: each handler does what the running case asks.
struct TestAdapter {
    // The adapter handle NDIS passes to initialize; every later Ndis call uses it, including the
    // calls the cases make from their Act lambdas.
    NDIS_HANDLE Handle = nullptr;
    // Allocated in TestInitialize; the default halt frees it after the list.
    NDIS_HANDLE ListPool = nullptr;
    NDIS_HANDLE BufferPool = nullptr;
    // One list allocated at initialize and held for the whole run; Indicate and the receive cases
    // use it.
    PNET_BUFFER_LIST Received = nullptr;
    // Set only by the case that keeps a sent list without completing it.
    PNET_BUFFER_LIST Sent = nullptr;
    // Holds a pended OID request so that a posted event can complete it later.
    PNDIS_OID_REQUEST Pending = nullptr;
    NDIS_HANDLE WorkItem = nullptr;
    NDIS_HANDLE Timer = nullptr;
    int WorkRuns = 0;
    int TimerRuns = 0;
    // Counts TestReturn calls; the well-behaved test expects one return after one indication.
    int Returns = 0;
};

// An empty hook means the default: nothing after initialize, each send completed at once, OIDs not
// supported, and halt freeing the list and then the pool.
struct Hooks {
    std::function<void(TestAdapter&)> Initialized = {};
    std::function<void(TestAdapter&, PNET_BUFFER_LIST)> Send = {};
    std::function<NDIS_STATUS(TestAdapter&, PNDIS_OID_REQUEST)> Oid = {};
    std::function<void(TestAdapter&)> Halt = {};
};
// Globals because the NDIS handlers are free functions; NdisWorld sets them in its constructor and
// clears them in its destructor, so a second NdisWorld alive at the same time would replace the
// first one's hooks.
Hooks hooks;
TestAdapter adapterState;

NDIS_STATUS TestInitialize(NDIS_HANDLE handle, NDIS_HANDLE, PNDIS_MINIPORT_INIT_PARAMETERS)
{
    // Reset at each initialize so handles and counters from an earlier case do not carry into the
    // next.
    adapterState = TestAdapter{};
    adapterState.Handle = handle;
    NDIS_MINIPORT_ADAPTER_ATTRIBUTES attributes{};
    attributes.RegistrationAttributes.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES,
                                                NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1,
                                                NDIS_SIZEOF_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1};
    // Registered as the adapter context, but the handlers ignore their context parameter and read
    // the global directly.
    attributes.RegistrationAttributes.MiniportAdapterContext = &adapterState;
    NdisMSetMiniportAttributes(handle, &attributes);
    // Cleared so that the second call sets only the general attributes, with an MTU of 1500.
    attributes = NDIS_MINIPORT_ADAPTER_ATTRIBUTES{};
    attributes.GeneralAttributes.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES,
                                           NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2,
                                           NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2};
    attributes.GeneralAttributes.MtuSize = 1500;
    NdisMSetMiniportAttributes(handle, &attributes);
    NET_BUFFER_LIST_POOL_PARAMETERS lists{};
    lists.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1,
                    NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1};
    adapterState.ListPool = NdisAllocateNetBufferListPool(handle, &lists);
    adapterState.Received = NdisAllocateNetBufferList(adapterState.ListPool, 0, 0);
    // The hook runs after the pool and list exist, so it can add timers and work items against
    // a.Handle; initialize then succeeds whatever the hook did.
    if (hooks.Initialized) {
        hooks.Initialized(adapterState);
    }
    return NDIS_STATUS_SUCCESS;
}

void TestHalt(NDIS_HANDLE, NDIS_HALT_ACTION)
{
    // A Halt hook replaces the default frees entirely; the case that leaves a pool and a timer
    // uses this to free only the list.
    if (hooks.Halt) {
        hooks.Halt(adapterState);
        return;
    }
    NdisFreeNetBufferList(adapterState.Received);
    NdisFreeNetBufferListPool(adapterState.ListPool);
}

NDIS_STATUS TestPause(NDIS_HANDLE, PNDIS_MINIPORT_PAUSE_PARAMETERS) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS TestRestart(NDIS_HANDLE, PNDIS_MINIPORT_RESTART_PARAMETERS) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS TestOid(NDIS_HANDLE, PNDIS_OID_REQUEST request)
{
    return hooks.Oid ? hooks.Oid(adapterState, request) : NDIS_STATUS_NOT_SUPPORTED;
}
void TestSend(NDIS_HANDLE, PNET_BUFFER_LIST lists, NDIS_PORT_NUMBER, ULONG)
{
    if (hooks.Send) {
        hooks.Send(adapterState, lists);
        return;
    }
    // The default completes each sent list at once with no flags, which gives the well-behaved
    // test its single completion.
    NdisMSendNetBufferListsComplete(adapterState.Handle, lists, 0);
}
void TestReturn(NDIS_HANDLE, PNET_BUFFER_LIST, ULONG) { ++adapterState.Returns; }
// Empty handlers that only fill the remaining characteristics for registration.
void TestCancelSend(NDIS_HANDLE, PVOID) {}
void TestPnp(NDIS_HANDLE, PNET_DEVICE_PNP_EVENT) {}
void TestShutdown(NDIS_HANDLE, NDIS_SHUTDOWN_ACTION) {}
void TestCancelOid(NDIS_HANDLE, PVOID) {}
void TestUnload(PDRIVER_OBJECT) {}

NTSTATUS TestEntry(PDRIVER_OBJECT driverObject, PCUNICODE_STRING registryPath)
{
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, nullptr);
    NTSTATUS status = WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS c{};
    c.Header = {NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS, NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2,
                NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2};
    c.MajorNdisVersion = 6;
    c.MinorNdisVersion = 20;
    c.InitializeHandlerEx = TestInitialize;
    c.HaltHandlerEx = TestHalt;
    c.UnloadHandler = TestUnload;
    c.PauseHandler = TestPause;
    c.RestartHandler = TestRestart;
    c.OidRequestHandler = TestOid;
    c.SendNetBufferListsHandler = TestSend;
    c.ReturnNetBufferListsHandler = TestReturn;
    c.CancelSendHandler = TestCancelSend;
    c.DevicePnPEventNotifyHandler = TestPnp;
    c.ShutdownHandlerEx = TestShutdown;
    c.CancelOidRequestHandler = TestCancelOid;
    NDIS_HANDLE handle = nullptr;
    return NdisMRegisterMiniportDriver(driverObject, registryPath, nullptr, &c, &handle);
}

// A machine with the test miniport bound to one adapter.
class NdisWorld {
public:
    // The hooks are installed before the driver loads, so TestInitialize, which runs during
    // StartAdapter, already sees them. Both statuses are checked with EXPECT, so the world is
    // still built when one of them fails.
    explicit NdisWorld(Hooks withHooks)
    {
        hooks = std::move(withHooks);
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        loaded_ = world_.LoadDriver(u"X9TRndistest", TestEntry, &status);
        EXPECT_EQ(status, STATUS_SUCCESS);
        // Starting from failure shows that StartAdapter wrote the success.
        NDIS_STATUS initialized = NDIS_STATUS_FAILURE;
        adapter_ = world_.Ndis().StartAdapter(loaded_, nullptr, u"TEST\\ADAPTER\\0", &initialized);
        EXPECT_EQ(initialized, NDIS_STATUS_SUCCESS);
    }
    // Clears the hooks so a later world without hooks gets the defaults, not this case's handlers.
    ~NdisWorld() { hooks = Hooks{}; }

    platform::Platform& World() { return world_; }
    platform::ndis::Adapter& Adapter() { return *adapter_; }
    // The network stack's side of this adapter, which the tests use to send, query OIDs and hold
    // or return receives.
    platform::net::BoundAdapter& Bound() { return *world_.Network().For(adapter_); }
    void Indicate(PNET_BUFFER_LIST list)
    {
        // Indicates one list on port 0, run as the adapter's driver the way a miniport would make
        // the call.
        platform::ndis::RunAsDriver(adapter_->Driver(), [&] { NdisMIndicateReceiveNetBufferLists(adapterState.Handle, list, 0, 1, 0); });
    }
    // The test loop calls Remove after each Act, so a case that already removed the adapter calls
    // it twice.
    void Remove() { world_.Ndis().RemoveAdapter(adapter_, false); }

private:
    platform::Platform world_;
    platform::LoadedDriver* loaded_ = nullptr;
    platform::ndis::Adapter* adapter_ = nullptr;
};

TEST(NdisRules, EachBreachIsReportedAndNothingIsCorrupted)
{
    struct Case {
        const char* Name;
        Hooks Miniport;
        std::function<void(NdisWorld&)> Act;
        VerifierRule Rule;
    };
    const Case cases[] = {
        {"a sent list completed twice",
         {.Send = [](TestAdapter& a, PNET_BUFFER_LIST lists) {
              // The second completion of the same list is the rule this case breaks.
              NdisMSendNetBufferListsComplete(a.Handle, lists, 0);
              NdisMSendNetBufferListsComplete(a.Handle, lists, 0);
          }},
         [](NdisWorld& w) { w.Bound().Send({platform::net::ListSpec{{platform::net::FrameSpec{{std::vector<std::byte>(60)}}}}}); },
         VerifierRule::NetBufferListOwnership},
        {"a sent list kept past halt",
         {.Send = [](TestAdapter& a, PNET_BUFFER_LIST lists) { a.Sent = lists; }},
         [](NdisWorld& w) {
             // The Send hook keeps the list in a.Sent and never completes it, so the removal that
             // follows halts the adapter with it still outstanding.
             w.Bound().Send({platform::net::ListSpec{{platform::net::FrameSpec{{std::vector<std::byte>(60)}}}}});
             w.Remove();
         },
         VerifierRule::NetBufferListOwnership},
        {"a list the stack returns twice",
         {},
         [](NdisWorld& w) {
             // Holding receives keeps the indicated list with the stack, so ReturnHeld returns it
             // once; the direct Return below is the second return.
             w.Bound().HoldReceives(true);
             w.Indicate(adapterState.Received);
             w.Bound().ReturnHeld();
             w.Adapter().Return(adapterState.Received);
         },
         VerifierRule::NetBufferListOwnership},
        {"a list returned that was never indicated",
         {},
         [](NdisWorld& w) { w.Adapter().Return(adapterState.Received); },
         VerifierRule::NetBufferListOwnership},
        {"a send completed while a spin lock is held",
         {.Send = [](TestAdapter& a, PNET_BUFFER_LIST lists) {
              // Acquiring the spin lock raises the level, and the completion made while holding it
              // is the rule this case breaks.
              NDIS_SPIN_LOCK lock;
              NdisAllocateSpinLock(&lock);
              NdisAcquireSpinLock(&lock);
              NdisMSendNetBufferListsComplete(a.Handle, lists, 0);
              NdisReleaseSpinLock(&lock);
              NdisMSendNetBufferListsComplete(a.Handle, lists, 0);
          }},
         [](NdisWorld& w) { w.Bound().Send({platform::net::ListSpec{{platform::net::FrameSpec{{std::vector<std::byte>(60)}}}}}); },
         VerifierRule::CallAtRaisedLevel},
        {"an indication while a spin lock is held",
         {},
         [](NdisWorld& w) {
             // Run as the driver so the call is attributed to the miniport, then made while the
             // spin lock is held.
             platform::ndis::RunAsDriver(w.Adapter().Driver(), [] {
                 NDIS_SPIN_LOCK lock;
                 NdisAllocateSpinLock(&lock);
                 NdisAcquireSpinLock(&lock);
                 NdisMIndicateReceiveNetBufferLists(adapterState.Handle, adapterState.Received, 0, 1, 0);
                 NdisReleaseSpinLock(&lock);
             });
         },
         VerifierRule::CallAtRaisedLevel},
        {"a status indication after halt",
         {},
         [](NdisWorld& w) {
             // After the removal, adapterState.Handle still holds the halted adapter's handle, and
             // the status indication uses it.
             w.Remove();
             NDIS_STATUS_INDICATION indication{};
             indication.Header = {NDIS_OBJECT_TYPE_STATUS_INDICATION, 1, NDIS_SIZEOF_STATUS_INDICATION_REVISION_1};
             indication.SourceHandle = adapterState.Handle;
             NdisMIndicateStatusEx(adapterState.Handle, &indication);
         },
         VerifierRule::UseAfterHalt},
        {"an OID request completed twice",
         {.Oid = [](TestAdapter& a, PNDIS_OID_REQUEST request) {
              // Keeps the request and pends it, so only the posted event below completes it.
              a.Pending = request;
              return NDIS_STATUS_PENDING;
          }},
         [](NdisWorld& w) {
             // Posted before the query so that the event is already queued while the request is
             // pending; it completes the same request twice.
             const auto started = platform::Platform::Current().Dispatcher().Post(
                 [] {
                     NdisMOidRequestComplete(adapterState.Handle, adapterState.Pending, NDIS_STATUS_SUCCESS);
                     NdisMOidRequestComplete(adapterState.Handle, adapterState.Pending, NDIS_STATUS_SUCCESS);
                 },
                 "test completion");
             (void)started;
             // Queries OID_GEN_XMIT_OK with an 8-byte buffer, which sends the request to the Oid
             // hook.
             w.Bound().Query(OID_GEN_XMIT_OK, 8);
         },
         VerifierRule::OidRequestOwnership},
        {"an OID request never completed",
         {.Oid = [](TestAdapter&, PNDIS_OID_REQUEST) { return NDIS_STATUS_PENDING; }},
         [](NdisWorld& w) { w.Bound().Query(OID_GEN_XMIT_OK, 8); },
         VerifierRule::OidRequestOwnership},
        {"a pool and a timer left at halt",
         {.Initialized = [](TestAdapter& a) {
              // The Halt hook below frees only the list, so this timer and the list pool are still
              // allocated at halt.
              NDIS_TIMER_CHARACTERISTICS timer{};
              timer.Header = {NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS, 1, NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1};
              timer.TimerFunction = [](PVOID, PVOID, PVOID, PVOID) { ++adapterState.TimerRuns; };
              NdisAllocateTimerObject(a.Handle, &timer, &a.Timer);
              // A negative due time is relative, in 100-nanosecond units: -10,000,000 is 1 second,
              // and after that the timer fires every 100 ms.
              LARGE_INTEGER due{-10'000'000};
              NdisSetTimerObject(a.Timer, due, 100, nullptr);
          },
          .Halt = [](TestAdapter& a) { NdisFreeNetBufferList(a.Received); }},
         [](NdisWorld& w) {
             w.Remove();
             const int runs = adapterState.TimerRuns;
             // After ten simulated seconds the timer would have fired many times had it survived
             // halt; the unchanged count shows it did not run.
             static_cast<platform::VirtualDispatcher&>(w.World().Dispatcher()).AdvanceBy(10 * platform::kTicksPerSecond);
             EXPECT_EQ(adapterState.TimerRuns, runs) << "the timer left behind never fires after halt";
         },
         VerifierRule::Leak},
        {"a work item still queued at halt",
         {.Initialized = [](TestAdapter& a) {
              // The item is queued and never freed, and the default halt leaves it behind.
              a.WorkItem = NdisAllocateIoWorkItem(a.Handle);
              NdisQueueIoWorkItem(a.WorkItem, [](PVOID, NDIS_HANDLE) { ++adapterState.WorkRuns; }, nullptr);
          }},
         [](NdisWorld& w) {
             w.Remove();
             // Running the dispatcher to idle after the removal would run the item if it had
             // stayed queued.
             w.World().Dispatcher().RunUntilIdle();
             EXPECT_EQ(adapterState.WorkRuns, 0) << "the work item left behind never runs after halt";
         },
         VerifierRule::Leak},
        {"a work item freed while it waits",
         {.Initialized = [](TestAdapter& a) {
              a.WorkItem = NdisAllocateIoWorkItem(a.Handle);
              NdisQueueIoWorkItem(a.WorkItem, [](PVOID, NDIS_HANDLE) { ++adapterState.WorkRuns; }, nullptr);
              // The item is freed while it is still queued, which is the rule this case breaks.
              NdisFreeIoWorkItem(a.WorkItem);
          }},
         [](NdisWorld& w) {
             w.World().Dispatcher().RunUntilIdle();
             EXPECT_EQ(adapterState.WorkRuns, 0) << "it never runs";
         },
         VerifierRule::InvalidParameter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The capture is created before the world and checked after the block, so it also sees
        // reports made during the removal and while the world is destroyed.
        platform::VerifierCapture capture;
        {
            NdisWorld world(c.Miniport);
            c.Act(world);
            world.Remove();
        }
        EXPECT_TRUE(capture.Saw(c.Rule));
    }
}

TEST(NdisRules, AWellBehavedMiniportIsNotReported)
{
    Hooks miniport{.Initialized = [](TestAdapter& a) {
                       a.WorkItem = NdisAllocateIoWorkItem(a.Handle);
                       NdisQueueIoWorkItem(a.WorkItem, [](PVOID, NDIS_HANDLE) { ++adapterState.WorkRuns; }, nullptr);
                       NDIS_TIMER_CHARACTERISTICS timer{};
                       timer.Header = {NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS, 1, NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1};
                       timer.TimerFunction = [](PVOID, PVOID, PVOID, PVOID) { ++adapterState.TimerRuns; };
                       NdisAllocateTimerObject(a.Handle, &timer, &a.Timer);
                       // -100,000 in 100-nanosecond units is 10 ms relative, repeating every 10
                       // ms, so 100 ms of advance fires it at 10, 20, ... 100 ms: 10 runs.
                       LARGE_INTEGER due{-100'000};
                       NdisSetTimerObject(a.Timer, due, 10, nullptr);
                   },
                   .Halt = [](TestAdapter& a) {
                       // Halt cancels the timer before freeing it, and then frees everything
                       // initialize allocated, ending with the pool after its list.
                       NdisCancelTimerObject(a.Timer);
                       NdisFreeTimerObject(a.Timer);
                       NdisFreeIoWorkItem(a.WorkItem);
                       NdisFreeNetBufferList(a.Received);
                       NdisFreeNetBufferListPool(a.ListPool);
                   }};
    NdisWorld world(miniport);
    auto& dispatcher = static_cast<platform::VirtualDispatcher&>(world.World().Dispatcher());
    EXPECT_EQ(dispatcher.RunUntilIdle(), 1u) << "the work item; the periodic timer does not keep the machine busy";
    EXPECT_EQ(adapterState.WorkRuns, 1);
    dispatcher.AdvanceBy(100 * platform::kTicksPerMillisecond);
    EXPECT_EQ(adapterState.TimerRuns, 10) << "every 10 ms from 10 ms on";

    world.Bound().Send({platform::net::ListSpec{{platform::net::FrameSpec{{std::vector<std::byte>(60)}}}}});
    // The default TestSend completes the list at once, so exactly one completion is recorded.
    ASSERT_EQ(world.Bound().Completions().size(), 1u);
    // The stack returns the indicated list through TestReturn, which counts it.
    world.Indicate(adapterState.Received);
    dispatcher.RunUntilIdle();
    EXPECT_EQ(adapterState.Returns, 1) << "returned right after the indication";
    world.Remove();
    EXPECT_EQ(world.Adapter().CurrentState(), platform::ndis::Adapter::State::Halted);
}

} // namespace
