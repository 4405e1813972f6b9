// The modem port's receive flow control as the application and the handset
// see it: while it is on, no byte the handset sends is lost, whatever the
// order of completions, cancellations and reads; a purge of the buffer lets
// a held reader go on.
#include "tests/mdm/modem_port.h"

#include <random>

namespace x9tr::test {
namespace {

constexpr ULONG kBufferedTransfers = 1024;
constexpr std::size_t kSmallTransfer = 10;

// Automatic receive flow control (the XOFF kind): the port stops reading when
// its buffer is full instead of losing data.
SERIAL_HANDFLOW FlowControlOn()
{
    return SERIAL_HANDFLOW{SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | SERIAL_AUTO_RECEIVE, 0, 0};
}

class FlowControlTest : public OpenModemPortTest {
protected:
    UCHAR BulkIn() { return port.BulkIn(); }
    ULONG Buffered() { return WdfCollectionGetCount(port.Context()->Usb.ReadMemoryCollection); }
    ULONG ReadsInFlight() { return WdfCollectionGetCount(port.Context()->Usb.PendingReadRequestCollection); }

    // Count transfers of Size bytes each from the handset, continuing the stream.
    Bytes SendTransfers(std::size_t count, std::size_t size = kSmallTransfer)
    {
        Bytes bytes = Stream(count * size, sent_);
        sent_ += bytes.size();
        port.Send(bytes, size);
        port.Dispatcher().RunUntilIdle();
        return bytes;
    }
    // Bytes the handset has for the host, not sent before the test runs the machine.
    Bytes Offer(std::size_t count)
    {
        Bytes bytes = Stream(count, sent_);
        sent_ += bytes.size();
        port.Handset().Feed(BulkIn(), bytes);
        return bytes;
    }
    // Runs the machine one event at a time until Done holds.
    void RunUntil(const std::function<bool()>& done)
    {
        for (int i = 0; i < 1000 && !done(); ++i) {
            ASSERT_TRUE(port.Dispatcher().RunOne()) << "the machine stopped before it got there";
        }
        ASSERT_TRUE(done());
    }

    SERIAL_STATUS CommStatus()
    {
        return ValueOf<SERIAL_STATUS>(Ioctl(IOCTL_SERIAL_GET_COMMSTATUS, {}, sizeof(SERIAL_STATUS)).Data);
    }
    SERIALPERF_STATS Stats()
    {
        return ValueOf<SERIALPERF_STATS>(Ioctl(IOCTL_SERIAL_GET_STATS, {}, sizeof(SERIALPERF_STATS)).Data);
    }
    NTSTATUS SetHandFlow(const SERIAL_HANDFLOW& handFlow)
    {
        return Ioctl(IOCTL_SERIAL_SET_HANDFLOW, BytesOf(handFlow)).Status;
    }

    std::size_t sent_ = 0;
};

// Flow control turning on with one memory of room cancels the read beyond it.
// That read had already taken whole packets of the handset's data, which are
// kept; the read that was not cancelled then completes too. Both transfers
// are kept: the buffer holds them beyond its limit in the reads' own memories
// and stays held until the application has read it down.
TEST_F(FlowControlTest, ACancelledReadsKeptBytesAndTheOtherReadBothFitTheBuffer)
{
    const Bytes before = SendTransfers(kBufferedTransfers - 2);
    ASSERT_EQ(ReadsInFlight(), 2u);
    const std::size_t packet = port.Context()->Usb.BulkInputMaxPacketSize;
    ASSERT_LT(2 * packet, port.Context()->Usb.ReadSize);

    // The handset ends both reads in flight with a short transfer each, and
    // has two whole packets after them: they go into the next read without
    // ending it.
    const Bytes first = Offer(kSmallTransfer);
    const Bytes second = Offer(kSmallTransfer);
    const Bytes packets = Offer(2 * packet);
    // The first completion is handled and sends the next read, which takes
    // the packets; the second waits to be handled.
    RunUntil([&] { return Buffered() == kBufferedTransfers - 1; });
    ASSERT_EQ(ReadsInFlight(), 2u);
    ASSERT_EQ(port.Handset().PendingTransfers(BulkIn()), 1u);

    // Now flow control goes on: one memory of room, so the newer read is cancelled.
    ASSERT_EQ(SetHandFlow(FlowControlOn()), STATUS_SUCCESS);
    port.Dispatcher().RunUntilIdle();

    const SERIAL_STATUS held = CommStatus();
    EXPECT_EQ(held.Errors, 0u);
    EXPECT_EQ(held.HoldReasons, SERIAL_TX_WAITING_XOFF_SENT);
    EXPECT_EQ(held.AmountInInQueue, before.size() + first.size() + second.size() + packets.size());
    EXPECT_EQ(Stats().BufferOverrunErrorCount, 0u);
    EXPECT_EQ(port.Handset().PendingTransfers(BulkIn()), 0u) << "no read goes out while the buffer is over its limit";

    const Bytes after = Offer(3 * kSmallTransfer);
    EXPECT_EQ(ReadEverything(port, *handle), Concat({before, first, second, packets, after}));
    EXPECT_EQ(CommStatus().Errors, 0u);
    EXPECT_EQ(CommStatus().HoldReasons, 0u);
}

// A purge of the receive buffer on a port that flow control holds: the
// buffer has room again, so the hold ends and the handset's waiting data
// comes, with SERIAL_EV_RXCHAR.
TEST_F(FlowControlTest, PurgingTheBufferOfAHeldPortLetsTheReaderGoOn)
{
    ASSERT_EQ(SetHandFlow(FlowControlOn()), STATUS_SUCCESS);
    SendTransfers(kBufferedTransfers);
    const Bytes waiting = SendTransfers(5);
    ASSERT_EQ(CommStatus().HoldReasons, SERIAL_TX_WAITING_XOFF_SENT);
    ASSERT_EQ(port.Handset().PendingTransfers(BulkIn()), 0u);
    ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, BytesOf(ULONG{SERIAL_EV_RXCHAR})).Status, STATUS_SUCCESS);
    auto wait = handle->StartDeviceControl(IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG));

    ASSERT_EQ(Ioctl(IOCTL_SERIAL_PURGE, BytesOf(ULONG{SERIAL_PURGE_RXCLEAR})).Status, STATUS_SUCCESS);
    port.Dispatcher().RunUntilIdle();
    ASSERT_TRUE(wait->Done());
    EXPECT_EQ(ValueOf<ULONG>(wait->Wait().Data), SERIAL_EV_RXCHAR);
    const SERIAL_STATUS status = CommStatus();
    EXPECT_EQ(status.HoldReasons, 0u);
    EXPECT_EQ(status.AmountInInQueue, waiting.size());
    EXPECT_EQ(port.Handset().PendingTransfers(BulkIn()), 2u);
    EXPECT_EQ(ReadEverything(port, *handle), waiting);
}

// The promise under load: the buffer is full, the handset keeps sending a
// long pattern in transfers of every size, and the application reads small
// pieces at random moments and now and then sets its hand-flow again (off and
// straight back on, as a program rewriting its settings does, which sends and
// then cancels reads). Every byte arrives once and in order, in every order of
// same-time events the shuffle values give.
TEST(FlowControlStream, EveryByteArrivesOnceAndInOrder)
{
    for (std::uint64_t shuffle = 1; shuffle <= 6; ++shuffle) {
        SCOPED_TRACE("shuffle " + std::to_string(shuffle));
        MachineOptions options;
        options.Shuffle = shuffle;
        ModemPortWorld port(handset::DefaultHandsetProfile(), options);
        ASSERT_NE(port.Device(), nullptr);
        auto handle = OpenPort(port);
        ASSERT_NE(handle, nullptr);
        auto ioctl = [&](ULONG code, const Bytes& input) { return handle->DeviceControl(code, input, 0).Status; };
        ASSERT_EQ(ioctl(IOCTL_SERIAL_SET_HANDFLOW, BytesOf(FlowControlOn())), STATUS_SUCCESS);
        SERIAL_TIMEOUTS returnAtOnce{MAXULONG, 0, 0, 0, 0};
        ASSERT_EQ(ioctl(IOCTL_SERIAL_SET_TIMEOUTS, BytesOf(returnAtOnce)), STATUS_SUCCESS);

        std::mt19937_64 random(shuffle);
        auto between = [&](std::size_t low, std::size_t high) {
            return std::uniform_int_distribution<std::size_t>(low, high)(random);
        };
        const std::size_t packet = port.Context()->Usb.BulkInputMaxPacketSize;
        const Bytes pattern = Stream(3 * kBufferedTransfers * kSmallTransfer + 200 * packet);
        std::size_t offered = 0;
        // The next piece of the pattern in transfers of one size: short ones,
        // whole packets (which run on into the next transfer), and longer.
        auto offer = [&](std::size_t bytes, std::size_t transfer = 0) {
            const std::size_t count = std::min(bytes, pattern.size() - offered);
            const std::size_t sizes[] = {1, kSmallTransfer, packet, 2 * packet, 3 * packet + 5};
            if (transfer == 0) {
                transfer = sizes[between(0, std::size(sizes) - 1)];
            }
            port.Handset().Feed(port.BulkIn(), std::span(pattern).subspan(offered, count), transfer);
            offered += count;
        };

        // The buffer fills and the port holds.
        offer((kBufferedTransfers + 50) * kSmallTransfer, kSmallTransfer);
        port.Dispatcher().RunUntilIdle();
        ASSERT_EQ(port.Handset().PendingTransfers(port.BulkIn()), 0u);

        Bytes received;
        for (int step = 0; step < 600 && received.size() < pattern.size(); ++step) {
            switch (between(0, 9)) {
            case 0:
            case 1:
                if (offered < pattern.size()) {
                    offer(between(1, 40 * kSmallTransfer));
                }
                break;
            case 2:
                ASSERT_EQ(ioctl(IOCTL_SERIAL_SET_HANDFLOW, BytesOf(SERIAL_HANDFLOW{SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 0, 0})),
                          STATUS_SUCCESS);
                ASSERT_EQ(ioctl(IOCTL_SERIAL_SET_HANDFLOW, BytesOf(FlowControlOn())), STATUS_SUCCESS);
                break;
            case 3:
            case 4: {
                const Bytes piece = DataOf(handle->Read(between(1, 3 * kSmallTransfer)));
                received.insert(received.end(), piece.begin(), piece.end());
                break;
            }
            case 5:
                port.Dispatcher().AdvanceBy(Ms(static_cast<LONGLONG>(between(1, 5))));
                break;
            default:
                for (std::size_t n = between(1, 20); n > 0 && port.Dispatcher().RunOne(); --n) {
                }
                break;
            }
        }
        offer(pattern.size(), 3 * packet + 5);
        const Bytes rest = ReadEverything(port, *handle);
        received.insert(received.end(), rest.begin(), rest.end());

        ASSERT_EQ(received.size(), pattern.size());
        EXPECT_TRUE(received == pattern) << "the bytes arrived out of order";
        const auto commStatus = ValueOf<SERIAL_STATUS>(handle->DeviceControl(IOCTL_SERIAL_GET_COMMSTATUS, {}, sizeof(SERIAL_STATUS)).Data);
        EXPECT_EQ(commStatus.Errors, 0u);
        const auto stats = ValueOf<SERIALPERF_STATS>(handle->DeviceControl(IOCTL_SERIAL_GET_STATS, {}, sizeof(SERIALPERF_STATS)).Data);
        EXPECT_EQ(stats.BufferOverrunErrorCount, 0u);
        EXPECT_EQ(stats.ReceivedCount, pattern.size());
    }
}

} // namespace
} // namespace x9tr::test
