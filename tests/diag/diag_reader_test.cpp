// The diagnostic port's reader stops while its buffer is full: the handset
// sends more than the buffer holds while the application reads nothing,
// nothing is lost, a SERIAL_EV_RX80FULL waiter wakes when the last memory
// fills, and reading from the handset goes on once the application reads.
#include "tests/diag/diag_port.h"

namespace x9tr::test {
namespace {

constexpr std::size_t kMemories = 1024; // the receive buffer's memories
constexpr std::size_t kTransfer = 16;   // bytes of each of the handset's transfers

SERIAL_STATUS CommStatus(OpenDiagPort& open)
{
    return ValueOf<SERIAL_STATUS>(DataOf(open.Ioctl(IOCTL_SERIAL_GET_COMMSTATUS, {}, sizeof(SERIAL_STATUS))));
}

TEST(DiagReader, AFullBufferStopsReadingAndLosesNothing)
{
    // With and without receive flow control: the reader stops either way.
    for (const bool flowControl : {false, true}) {
        SCOPED_TRACE(flowControl ? "with receive flow control" : "without flow control");
        OpenDiagPort open;
        DiagPortWorld& port = open.port;
        if (flowControl) {
            const SERIAL_HANDFLOW handFlow{SERIAL_DTR_HANDSHAKE, SERIAL_RTS_CONTROL, 0, 0};
            ASSERT_EQ(open.Ioctl(IOCTL_SERIAL_SET_HANDFLOW, BytesOf(handFlow)).Status, STATUS_SUCCESS);
        }
        ASSERT_EQ(open.Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, BytesOf(ULONG{SERIAL_EV_RX80FULL})).Status, STATUS_SUCCESS);
        auto wait = open.handle->StartDeviceControl(IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG));

        // A hundred transfers more than the buffer has memories.
        const std::size_t transfers = kMemories + 100;
        const Bytes stream = Stream(transfers * kTransfer);
        port.Send(stream, kTransfer);
        port.Dispatcher().RunUntilIdle();

        ASSERT_TRUE(wait->Done()) << "SERIAL_EV_RX80FULL when the buffer became full";
        EXPECT_EQ(DataOf(wait->Wait()), BytesOf(ULONG{SERIAL_EV_RX80FULL}));
        EXPECT_EQ(port.Handset().PendingTransfers(port.BulkIn()), 0u) << "no bulk-in read left with the handset";
        EXPECT_EQ(WdfCollectionGetCount(port.Context()->Usb.ReadMemoryCollection), kMemories);
        SERIAL_STATUS status = CommStatus(open);
        EXPECT_EQ(status.AmountInInQueue, kMemories * kTransfer);
        EXPECT_EQ(status.Errors, 0u);
        EXPECT_EQ(status.HoldReasons, 0u) << "the DTR handshake's hold is not a hold reason the status reports";
        EXPECT_EQ(port.Context()->RXHolding, flowControl ? x9trmdlm::SERIAL_RX_DTR : 0u);

        // Still full a while later: nothing more is read, nothing is dropped.
        port.Dispatcher().AdvanceBy(Ms(1000));
        EXPECT_EQ(CommStatus(open).AmountInInQueue, kMemories * kTransfer);

        // The application reads a little: the reader takes up again, and the
        // buffer fills once more with what the handset still had.
        open.SetTimeouts(MAXULONG, 0, 0);
        EXPECT_EQ(DataOf(open.handle->Read(kTransfer * 3)), Bytes(stream.begin(), stream.begin() + kTransfer * 3));
        port.Dispatcher().RunUntilIdle();
        EXPECT_EQ(CommStatus(open).AmountInInQueue, kMemories * kTransfer);
        EXPECT_EQ(port.Context()->RXHolding, flowControl ? x9trmdlm::SERIAL_RX_DTR : 0u);

        // Everything, once and in order.
        const Bytes rest = ReadEverything(port, *open.handle);
        EXPECT_EQ(rest, Bytes(stream.begin() + kTransfer * 3, stream.end()));
        EXPECT_EQ(port.Context()->RXHolding, 0u);
        const auto stats = ValueOf<SERIALPERF_STATS>(DataOf(open.Ioctl(IOCTL_SERIAL_GET_STATS, {}, sizeof(SERIALPERF_STATS))));
        EXPECT_EQ(stats.BufferOverrunErrorCount, 0u);
        EXPECT_EQ(stats.ReceivedCount, stream.size());
    }
}

// A larger receive buffer asked for while the buffer is full: reading from
// the handset takes up again at once, without waiting for the application
// to read, and an application waiting for SERIAL_EV_RXCHAR is woken by what
// comes. Nothing is lost, nothing comes twice.
TEST(DiagReader, GrowingAFullBufferLetsReadingGoOn)
{
    OpenDiagPort open;
    DiagPortWorld& port = open.port;
    const std::size_t transfers = kMemories + 100;
    const Bytes stream = Stream(transfers * kTransfer);
    port.Send(stream, kTransfer);
    port.Dispatcher().RunUntilIdle();
    ASSERT_EQ(CommStatus(open).AmountInInQueue, kMemories * kTransfer) << "full";

    ASSERT_EQ(open.Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, BytesOf(ULONG{SERIAL_EV_RXCHAR})).Status, STATUS_SUCCESS);
    auto wait = open.handle->StartDeviceControl(IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG));
    port.Dispatcher().RunUntilIdle();
    ASSERT_FALSE(wait->Done());

    // Room for 200 more memories than the buffer has.
    const ULONG readSize = port.Context()->Usb.ReadSize;
    const SERIAL_QUEUE_SIZE size{static_cast<ULONG>((kMemories + 200) * readSize), 0};
    ASSERT_EQ(open.Ioctl(IOCTL_SERIAL_SET_QUEUE_SIZE, BytesOf(size)).Status, STATUS_SUCCESS);
    port.Dispatcher().RunUntilIdle();

    ASSERT_TRUE(wait->Done()) << "the handset's data comes in once there is room for it";
    EXPECT_EQ(DataOf(wait->Wait()), BytesOf(ULONG{SERIAL_EV_RXCHAR}));
    EXPECT_EQ(CommStatus(open).AmountInInQueue, stream.size());
    EXPECT_EQ(port.Handset().PendingTransfers(port.BulkIn()), 2u) << "both reads with the handset again";
    open.SetTimeouts(MAXULONG, 0, 0);
    EXPECT_EQ(ReadEverything(port, *open.handle), stream);
}

} // namespace
} // namespace x9tr::test
