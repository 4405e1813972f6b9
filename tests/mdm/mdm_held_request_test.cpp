// Requests the modem port holds while the handset has them or while they
// wait for an event: every purge kind, a system power-down and up, and an
// unplug, with each kind of held request. Every request is completed exactly
// once: the verifier reports a second completion or one never made.
#include "tests/mdm/modem_port.h"

namespace x9tr::test {
namespace {

// The kinds of request the port keeps, and how the test makes it wait.
enum class Held { WaitOnMask, ImmediateChar, Read, Write, ClassRequest };

const char* NameOf(Held kind)
{
    switch (kind) {
    case Held::WaitOnMask: return "wait-on-mask";
    case Held::ImmediateChar: return "immediate character";
    case Held::Read: return "read";
    case Held::Write: return "write";
    case Held::ClassRequest: return "class request";
    }
    return "";
}

constexpr Held kEveryKind[] = {Held::WaitOnMask, Held::ImmediateChar, Held::Read, Held::Write, Held::ClassRequest};

class HeldPort {
public:
    HeldPort()
    {
        EXPECT_NE(port.Device(), nullptr);
        handle = OpenPort(port);
        SERIAL_TIMEOUTS waitForAll{0, 0, 0, 0, 0};
        EXPECT_EQ(handle->DeviceControl(IOCTL_SERIAL_SET_TIMEOUTS, BytesOf(waitForAll), 0).Status, STATUS_SUCCESS);
        EXPECT_EQ(handle->DeviceControl(IOCTL_SERIAL_SET_WAIT_MASK, BytesOf(ULONG{SERIAL_EV_RXFLAG}), 0).Status,
                  STATUS_SUCCESS);
        SERIAL_CHARS chars{};
        chars.EventChar = '!';
        EXPECT_EQ(handle->DeviceControl(IOCTL_SERIAL_SET_CHARS, BytesOf(chars), 0).Status, STATUS_SUCCESS);
    }

    // Starts a request of this kind that stays with the port.
    std::unique_ptr<platform::pnp::PendingIo> Start(Held kind)
    {
        switch (kind) {
        case Held::WaitOnMask: return handle->StartDeviceControl(IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG));
        case Held::ImmediateChar:
            port.Handset().Hold(port.BulkOut());
            return handle->StartDeviceControl(IOCTL_SERIAL_IMMEDIATE_CHAR, TextBytes("x"), 0);
        case Held::Read:
            port.Send("ab");
            return handle->StartRead(5);
        case Held::Write:
            port.Handset().Hold(port.BulkOut());
            return handle->StartWrite(TextBytes("hello"));
        case Held::ClassRequest:
            port.Handset().HoldClassRequests(0);
            return handle->StartDeviceControl(IOCTL_SERIAL_SET_DTR, {}, 0);
        }
        return nullptr;
    }
    // What ends it the ordinary way.
    void Finish(Held kind)
    {
        switch (kind) {
        case Held::WaitOnMask: port.Send("!"); break;
        case Held::Read: port.Send("cde"); break;
        case Held::ImmediateChar:
        case Held::Write: port.Handset().Release(port.BulkOut()); break;
        case Held::ClassRequest: port.Handset().ReleaseClassRequests(0); break;
        }
        port.Dispatcher().RunUntilIdle();
    }

    ModemPortWorld port;
    std::unique_ptr<platform::pnp::FileHandle> handle;
};

// A system power-down and up keeps each held request with the port; it
// ends the ordinary way afterwards, with what it would have had.
TEST(ModemHeldRequests, APowerDownKeepsEachKindForAfter)
{
    struct Ending {
        Held Kind;
        ULONG_PTR Information;
        Bytes Data;
    };
    const Ending endings[] = {
        {Held::WaitOnMask, 4, BytesOf(ULONG{SERIAL_EV_RXFLAG})},
        {Held::ImmediateChar, 1, {}},
        {Held::Read, 5, TextBytes("abcde")},
        {Held::Write, 5, {}},
        {Held::ClassRequest, 0, {}},
    };
    for (const Ending& e : endings) {
        SCOPED_TRACE(NameOf(e.Kind));
        HeldPort held;
        auto request = held.Start(e.Kind);
        held.port.Dispatcher().AdvanceBy(Ms(10));
        ASSERT_FALSE(request->Done());
        ASSERT_EQ(held.port.Pnp().Suspend(held.port.Parent()), STATUS_SUCCESS);
        held.port.Dispatcher().AdvanceBy(Ms(500));
        EXPECT_FALSE(request->Done()) << "a power-down does not end it";
        ASSERT_EQ(held.port.Pnp().Resume(held.port.Parent()), STATUS_SUCCESS);
        held.port.Dispatcher().AdvanceBy(Ms(10));
        EXPECT_FALSE(request->Done());
        held.Finish(e.Kind);
        ASSERT_TRUE(request->Done());
        const auto result = request->Wait();
        EXPECT_EQ(result.Status, STATUS_SUCCESS);
        EXPECT_EQ(result.Information, e.Information);
        if (!e.Data.empty()) {
            EXPECT_EQ(DataOf(result), e.Data);
        }
        // The requests ended like this are cancellable again after the power-up.
        auto again = held.Start(e.Kind);
        held.port.Dispatcher().AdvanceBy(0);
        if (!again->Done()) {
            again->Cancel();
            held.port.Dispatcher().RunUntilIdle();
            EXPECT_TRUE(again->Done());
        }
        held.Finish(e.Kind);
    }
}

// An unplug ends every kind of held request, all at once, each once.
TEST(ModemHeldRequests, AnUnplugEndsEveryKindOnce)
{
    HeldPort held;
    std::vector<std::unique_ptr<platform::pnp::PendingIo>> requests;
    for (Held kind : kEveryKind) {
        requests.push_back(held.Start(kind));
        held.port.Dispatcher().AdvanceBy(0);
    }
    for (const auto& request : requests) {
        ASSERT_FALSE(request->Done());
    }
    held.port.Pnp().Unplug(held.port.Parent(), true);
    held.port.Dispatcher().RunUntilIdle();
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(NameOf(kEveryKind[i]));
        ASSERT_TRUE(requests[i]->Done());
        EXPECT_FALSE(NT_SUCCESS(requests[i]->Wait().Status));
    }
    held.handle.reset();
    held.port.Pnp().FinishRemoval(held.port.Parent());
    held.port.Dispatcher().RunUntilIdle();
}

// Each purge kind while requests are with the device or waiting.
TEST(ModemHeldRequests, EachPurgeKindEndsWhatItNames)
{
    struct Case {
        const char* Name;
        ULONG Mask;
        Held Kind;
        NTSTATUS Status;         // how the held request ends (STATUS_PENDING: it goes on)
        ULONG_PTR Information;
    };
    const Case cases[] = {
        {"TXABORT, a write with the device", SERIAL_PURGE_TXABORT, Held::Write, STATUS_CANCELLED, 0},
        {"TXABORT, an immediate character", SERIAL_PURGE_TXABORT, Held::ImmediateChar, STATUS_CANCELLED, 0},
        {"RXABORT, a waiting read with bytes", SERIAL_PURGE_RXABORT, Held::Read, STATUS_CANCELLED, 2},
        {"TXABORT leaves a read", SERIAL_PURGE_TXABORT, Held::Read, STATUS_PENDING, 0},
        {"RXABORT leaves a write", SERIAL_PURGE_RXABORT, Held::Write, STATUS_PENDING, 0},
        {"TXCLEAR changes nothing", SERIAL_PURGE_TXCLEAR, Held::Write, STATUS_PENDING, 0},
        {"RXCLEAR leaves a waiting read", SERIAL_PURGE_RXCLEAR, Held::Read, STATUS_PENDING, 0},
        {"every kind, a class request goes on", 0xF, Held::ClassRequest, STATUS_PENDING, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        HeldPort held;
        auto request = held.Start(c.Kind);
        held.port.Dispatcher().AdvanceBy(0);
        ASSERT_FALSE(request->Done());
        // Something queued behind a held read or write is purged with it.
        std::unique_ptr<platform::pnp::PendingIo> behind;
        if (c.Kind == Held::Read) {
            behind = held.handle->StartRead(3);
        } else if (c.Kind == Held::Write) {
            behind = held.handle->StartWrite(TextBytes("behind"));
        }
        const auto purge = held.handle->DeviceControl(IOCTL_SERIAL_PURGE, BytesOf(c.Mask), 0);
        EXPECT_EQ(purge.Status, STATUS_SUCCESS);
        EXPECT_EQ(purge.Information, 4u);
        held.port.Dispatcher().AdvanceBy(Ms(10));
        if (c.Status == STATUS_PENDING) {
            EXPECT_FALSE(request->Done());
            held.Finish(c.Kind);
            ASSERT_TRUE(request->Done());
            EXPECT_EQ(request->Wait().Status, STATUS_SUCCESS);
        } else {
            ASSERT_TRUE(request->Done());
            EXPECT_EQ(request->Wait().Status, c.Status);
            EXPECT_EQ(request->Wait().Information, c.Information);
            if (behind != nullptr) {
                ASSERT_TRUE(behind->Done());
                EXPECT_EQ(behind->Wait().Status, STATUS_CANCELLED);
            }
            held.Finish(c.Kind);
        }
        // Both queues run after a purge: a read and a write go through.
        held.port.Handset().Release(held.port.BulkOut());
        behind.reset();
        EXPECT_EQ(held.handle->Write(TextBytes("after")).Status, STATUS_SUCCESS);
        held.port.Send("zz");
        EXPECT_EQ(held.handle->DeviceControl(IOCTL_SERIAL_PURGE, BytesOf(ULONG{SERIAL_PURGE_RXCLEAR}), 0).Status,
                  STATUS_SUCCESS);
        held.port.Send("yy");
        EXPECT_EQ(TextOf(ReadEverything(held.port, *held.handle)).substr(0, 2), "yy");
    }
}

} // namespace
} // namespace x9tr::test
