// Applications' handles on a named device: open by name or link, writes,
// reads, device controls, overlapped requests, cancelling a handle's I/O,
// and closing.
#include "platform/pnp/application.h"
#include "tests/support/world.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

using platform::pnp::FileHandle;
using x9tr::test::DriverWorld;

// Cancel routine that EvtIoRead registers: it ends a waiting read with STATUS_CANCELLED and no
// bytes, which is what the overlapped-read and done-callback tests expect after CancelIo or
// Cancel.
void EvtCancelRead(WDFREQUEST Request) { WdfRequestComplete(Request, STATUS_CANCELLED); }

// The length is ignored and the request is never completed here, so a read stays pending until the
// handle's CancelIo or the PendingIo's own Cancel runs EvtCancelRead.
void EvtIoRead(WDFQUEUE, WDFREQUEST Request, std::size_t)
{
    // Reads wait for data that never comes: only a cancel ends them.
    WdfRequestMarkCancelable(Request, EvtCancelRead);
}

void EvtIoWrite(WDFQUEUE, WDFREQUEST Request, std::size_t Length)
{
    // Every byte counts as written: Length goes back as the information, so a 10-byte write
    // reports Information 10.
    WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, Length);
}

// The control code is ignored. The handler needs at least 1 input byte and an output buffer at
// least as large as the input; if either retrieval fails, its status completes the request with no
// data. With 3 bytes in and room for 2 out, the output retrieval fails, and the test expects
// STATUS_BUFFER_TOO_SMALL.
void EvtIoDeviceControl(WDFQUEUE, WDFREQUEST Request, std::size_t OutputBufferLength, std::size_t InputBufferLength,
                        ULONG)
{
    PVOID in = nullptr;
    PVOID out = nullptr;
    NTSTATUS status = WdfRequestRetrieveInputBuffer(Request, 1, &in, nullptr);
    if (NT_SUCCESS(status)) {
        // The minimum output size is the input length so the whole reversed copy fits.
        status = WdfRequestRetrieveOutputBuffer(Request, InputBufferLength, &out, nullptr);
    }
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(Request, status);
        return;
    }
    // The same bytes back, reversed: the buffer is shared in and out.
    std::vector<UCHAR> copy(static_cast<UCHAR*>(in), static_cast<UCHAR*>(in) + InputBufferLength);
    // The bound on both lengths keeps writes inside the output buffer; {1,2,3} with room for 8
    // gives {3,2,1}.
    for (std::size_t i = 0; i < copy.size() && i < OutputBufferLength; ++i) {
        static_cast<UCHAR*>(out)[i] = copy[copy.size() - 1 - i];
    }
    // Information is the input size, not the output room, so the application gets 3 bytes back,
    // not 8.
    WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, copy.size());
}

// Each test gets a fresh DriverWorld with one device named \Device\X9TRtest0, linked from
// \DosDevices\TEST9, whose default queue runs the handlers above.
class Applications : public testing::Test {
protected:
    void SetUp() override
    {
        world.AsDriver([&] {
            auto init = world.DeviceInit(u"TEST\\NAMED\\0");
            UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\X9TRtest0");
            EXPECT_EQ(WdfDeviceInitAssignName(init.get(), &name), STATUS_SUCCESS);
            // WdfDeviceCreate takes the address of a PWDFDEVICE_INIT, so a local copy of the raw
            // pointer is passed rather than init itself.
            PWDFDEVICE_INIT raw = init.get();
            EXPECT_EQ(WdfDeviceCreate(&raw, WDF_NO_OBJECT_ATTRIBUTES, &device), STATUS_SUCCESS);
            UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\DosDevices\\TEST9");
            EXPECT_EQ(WdfDeviceCreateSymbolicLink(device, &link), STATUS_SUCCESS);
            WDF_IO_QUEUE_CONFIG config;
            // With parallel dispatch the queue hands out each request without waiting for earlier
            // ones to complete, so a read that never completes does not hold back later requests.
            WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
            config.EvtIoRead = EvtIoRead;
            config.EvtIoWrite = EvtIoWrite;
            config.EvtIoDeviceControl = EvtIoDeviceControl;
            EXPECT_EQ(WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, nullptr), STATUS_SUCCESS);
            return 0;
        });
    }

    DriverWorld world;
    // Set by WdfDeviceCreate in SetUp and used to create the link and the queue.
    WDFDEVICE device = nullptr;
};

TEST_F(Applications, OpenByLinkAndMoveBytes)
{
    // Starting from STATUS_PENDING shows that Open really wrote the status it returns.
    NTSTATUS status = STATUS_PENDING;
    auto handle = FileHandle::Open(u"\\DosDevices\\test9", &status); // names ignore case
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(status, STATUS_SUCCESS);

    const std::vector<std::byte> data(10, std::byte{0x5A});
    const auto written = handle->Write(data);
    EXPECT_EQ(written.Status, STATUS_SUCCESS);
    EXPECT_EQ(written.Information, 10u);

    const std::vector<std::byte> input{std::byte{1}, std::byte{2}, std::byte{3}};
    // 8 output bytes leave room for the 3-byte reversed echo.
    const auto control = handle->DeviceControl(0x222000, input, 8);
    EXPECT_EQ(control.Status, STATUS_SUCCESS);
    EXPECT_EQ(control.Data, (std::vector<std::byte>{std::byte{3}, std::byte{2}, std::byte{1}}));
    // 2 output bytes are fewer than the 3 input bytes, so the handler fails the output retrieval.
    const auto tooSmall = handle->DeviceControl(0x222000, input, 2);
    EXPECT_EQ(tooSmall.Status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(tooSmall.Data.empty());
}

TEST_F(Applications, OverlappedReadEndsWhenTheHandleCancelsItsIo)
{
    // Open also takes a null status pointer.
    auto handle = FileHandle::Open(u"\\Device\\X9TRtest0", nullptr);
    ASSERT_NE(handle, nullptr);
    auto read = handle->StartRead(16);
    // Running the dispatcher delivers the read to EvtIoRead, which leaves it pending, so Done must
    // still be false.
    world.World().Dispatcher().RunUntilIdle();
    EXPECT_FALSE(read->Done());
    handle->CancelIo();
    const auto result = read->Wait();
    EXPECT_EQ(result.Status, STATUS_CANCELLED);
    EXPECT_TRUE(result.Data.empty());
}

// The write is already complete when SetOnDone is called, and the read is still pending; in both
// cases the callback must run exactly once.
TEST_F(Applications, TheDoneCallbackRunsOnceWhetherTheRequestEndedBeforeOrAfterItWasSet)
{
    auto handle = FileHandle::Open(u"\\Device\\X9TRtest0", nullptr);
    ASSERT_NE(handle, nullptr);
    const std::vector<std::byte> data(4, std::byte{0x33});
    struct Case {
        const char* Name;
        std::function<std::unique_ptr<platform::pnp::PendingIo>()> Start;
        bool DoneAtOnce; // the driver completes it inside the call that starts it
    };
    const Case cases[] = {
        {"a write the driver completes at once", [&] { return handle->StartWrite(data); }, true},
        {"a read that waits until cancelled", [&] { return handle->StartRead(16); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        auto io = c.Start();
        // ASSERT stops this case if its premise is false, so the later counts mean what the case
        // name says.
        ASSERT_EQ(io->Done(), c.DoneAtOnce);
        int calls = 0;
        // calls is only checked after RunUntilIdle, so the test allows the callback to run either
        // in SetOnDone or on the dispatcher.
        io->SetOnDone([&calls] { ++calls; });
        world.World().Dispatcher().RunUntilIdle();
        if (!c.DoneAtOnce) {
            EXPECT_EQ(calls, 0);
            // Cancel ends only this request, through EvtCancelRead; the second RunUntilIdle
            // delivers its completion.
            io->Cancel();
            world.World().Dispatcher().RunUntilIdle();
        }
        EXPECT_TRUE(io->Done());
        EXPECT_EQ(calls, 1);
    }
}

TEST_F(Applications, UnknownNamesDoNotOpen)
{
    NTSTATUS status = STATUS_SUCCESS;
    // No device or link has this name; status starts at STATUS_SUCCESS to show that Open overwrote
    // it.
    EXPECT_EQ(FileHandle::Open(u"\\DosDevices\\COM99", &status), nullptr);
    EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND);
}

} // namespace
