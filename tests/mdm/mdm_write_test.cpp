// Writes on the modem port as the handset receives them: transfers and the
// zero-length packet that ends a whole number of packets, write time-outs on
// the virtual clock, the immediate character, XOFF and XON, and
// SERIAL_EV_TXEMPTY.
#include "tests/mdm/modem_port.h"

namespace x9tr::test {
namespace {

std::vector<std::size_t> Lengths(const std::vector<Bytes>& transfers)
{
    std::vector<std::size_t> lengths;
    for (const Bytes& transfer : transfers) {
        lengths.push_back(transfer.size());
    }
    return lengths;
}

class WritePort : public OpenModemPortTest {
protected:
    std::vector<Bytes> OutTransfers() { return port.Handset().OutTransfers(port.BulkOut()); }
    ULONG Transmitted()
    {
        return ValueOf<SERIALPERF_STATS>(Ioctl(IOCTL_SERIAL_GET_STATS, {}, sizeof(SERIALPERF_STATS)).Data)
            .TransmittedCount;
    }
    void SetWriteTimeouts(ULONG multiplier, ULONG constant)
    {
        SERIAL_TIMEOUTS timeouts{0, 0, 0, multiplier, constant};
        ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, BytesOf(timeouts)).Status, STATUS_SUCCESS);
    }
};

// A transfer of a whole number of packets is ended by a zero-length one,
// the write completing after it; any other length goes as one transfer.
TEST(ModemWrites, AWholeNumberOfPacketsEndsWithAZeroLengthPacket)
{
    struct Case {
        const char* Speed;
        int Packet;
        std::size_t Length;
        std::vector<std::size_t> Transfers;
    };
    const Case cases[] = {
        {"full", 64, 63, {63}},   {"full", 64, 64, {64, 0}},    {"full", 64, 65, {65}},
        {"full", 64, 128, {128, 0}}, {"high", 512, 512, {512, 0}}, {"high", 512, 1000, {1000}},
        {"high", 512, 1, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Speed) + " speed, " + std::to_string(c.Length) + " bytes");
        ModemPortWorld port(ModemProfile({{"speed", c.Speed}}, {{"bulkMaxPacketSize", c.Packet}}));
        auto handle = OpenPort(port);
        ASSERT_NE(handle, nullptr);
        const Bytes data = Stream(c.Length);
        const auto result = handle->Write(data);
        EXPECT_EQ(result.Status, STATUS_SUCCESS);
        EXPECT_EQ(result.Information, c.Length);
        const auto transfers = port.Handset().OutTransfers(port.BulkOut());
        EXPECT_EQ(Lengths(transfers), c.Transfers);
        EXPECT_EQ(port.Handset().OutBytes(port.BulkOut()), data);
        const auto stats =
            ValueOf<SERIALPERF_STATS>(handle->DeviceControl(IOCTL_SERIAL_GET_STATS, {}, sizeof(SERIALPERF_STATS)).Data);
        EXPECT_EQ(stats.TransmittedCount, c.Length);
    }
}

TEST_F(WritePort, AZeroLengthWriteSendsNothing)
{
    const auto result = handle->Write({});
    EXPECT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_EQ(result.Information, 0u);
    EXPECT_TRUE(OutTransfers().empty());
}

// The write time-out is (length x multiplier + constant) ms from the send;
// the zero-length packet after whole packets gets (multiplier + constant).
// The handset that never takes the transfer makes it end there, with the
// time-out's status and the bytes taken before.
TEST_F(WritePort, AWriteTimesOutAtItsExactTime)
{
    struct Case {
        const char* Name;
        std::size_t Length;
        bool HoldTheZeroLengthPacketOnly;
        LONGLONG EndedAtMs;
        ULONG_PTR Information;
    };
    const Case cases[] = {
        {"the data", 1000, false, 2100, 0},
        {"the zero-length packet", 1024, true, 102, 1024},
    };
    SetWriteTimeouts(2, 100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const UCHAR out = port.BulkOut();
        if (c.HoldTheZeroLengthPacketOnly) {
            port.Handset().SetOutHandler(out, [this, out](std::span<const std::byte>) { port.Handset().Hold(out); });
        } else {
            port.Handset().Hold(out);
        }
        const LONGLONG start = port.Dispatcher().Now();
        auto write = handle->StartWrite(Stream(c.Length));
        port.Dispatcher().AdvanceBy(Ms(c.EndedAtMs) - 1);
        EXPECT_FALSE(write->Done());
        port.Dispatcher().AdvanceBy(1);
        ASSERT_TRUE(write->Done());
        const auto result = write->Wait();
        EXPECT_EQ(result.Status, STATUS_IO_TIMEOUT);
        EXPECT_EQ(result.Information, c.Information);
        EXPECT_EQ(write->CompletedAt() - start, Ms(c.EndedAtMs));
        port.Handset().SetOutHandler(out, {});
        port.Handset().Release(out);
        port.Dispatcher().RunUntilIdle();
    }
}

// A time-out past what a due time holds waits (here: for a handset that
// takes the transfer after ten minutes) instead of ending at once.
TEST_F(WritePort, AHugeWriteTimeoutWaits)
{
    SetWriteTimeouts(MAXULONG, 5);
    port.Handset().Hold(port.BulkOut());
    auto write = handle->StartWrite(Repeat(429'496, std::byte{0x41}));
    port.Dispatcher().AdvanceBy(Ms(600'000));
    EXPECT_FALSE(write->Done());
    port.Handset().Release(port.BulkOut());
    port.Dispatcher().RunUntilIdle();
    ASSERT_TRUE(write->Done());
    EXPECT_EQ(write->Wait().Status, STATUS_SUCCESS);
    EXPECT_EQ(write->Wait().Information, 429'496u);
}

// The immediate character goes past the write queue (held by XOFF here),
// one character whatever its buffer holds, and one at a time.
TEST_F(WritePort, TheImmediateCharacterOvertakesQueuedWrites)
{
    ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_XOFF).Status, STATUS_SUCCESS);
    auto queued = handle->StartWrite(TextBytes("queued"));
    port.Dispatcher().RunUntilIdle();
    EXPECT_FALSE(queued->Done());
    EXPECT_TRUE(OutTransfers().empty()) << "the write waits for XON";

    const auto immediate = Ioctl(IOCTL_SERIAL_IMMEDIATE_CHAR, TextBytes("!xyz"));
    EXPECT_EQ(immediate.Status, STATUS_SUCCESS);
    EXPECT_EQ(immediate.Information, 1u);
    EXPECT_EQ(OutTransfers(), std::vector<Bytes>{TextBytes("!")});
    EXPECT_EQ(Transmitted(), 1u);

    // A second while the first is with the device is refused.
    port.Handset().Hold(port.BulkOut());
    auto first = handle->StartDeviceControl(IOCTL_SERIAL_IMMEDIATE_CHAR, TextBytes("1"), 0);
    port.Dispatcher().AdvanceBy(0);
    EXPECT_FALSE(first->Done());
    EXPECT_EQ(ValueOf<SERIAL_STATUS>(Ioctl(IOCTL_SERIAL_GET_COMMSTATUS, {}, sizeof(SERIAL_STATUS)).Data).WaitForImmediate,
              TRUE);
    EXPECT_EQ(Ioctl(IOCTL_SERIAL_IMMEDIATE_CHAR, TextBytes("2")).Status, STATUS_INVALID_PARAMETER);
    port.Handset().Release(port.BulkOut());
    port.Dispatcher().RunUntilIdle();
    EXPECT_EQ(first->Wait().Status, STATUS_SUCCESS);

    ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_XON).Status, STATUS_SUCCESS);
    port.Dispatcher().RunUntilIdle();
    ASSERT_TRUE(queued->Done());
    EXPECT_EQ(queued->Wait().Information, 6u);
    EXPECT_EQ(port.Handset().OutBytes(port.BulkOut()), TextBytes("!1queued"));
}

// XOFF holds back later writes, not the one with the device; the hold shows
// until XON; the last write done with nothing queued raises SERIAL_EV_TXEMPTY.
TEST_F(WritePort, XoffHoldsLaterWritesAndTxEmptyComesWhenAllAreDone)
{
    ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, BytesOf(ULONG{SERIAL_EV_TXEMPTY})).Status, STATUS_SUCCESS);
    auto empty = handle->StartDeviceControl(IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG));
    port.Handset().Hold(port.BulkOut());
    auto sent = handle->StartWrite(TextBytes("one"));
    port.Dispatcher().AdvanceBy(0);
    ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_XOFF).Status, STATUS_SUCCESS);
    auto held = handle->StartWrite(TextBytes("two"));
    const auto status = ValueOf<SERIAL_STATUS>(Ioctl(IOCTL_SERIAL_GET_COMMSTATUS, {}, sizeof(SERIAL_STATUS)).Data);
    EXPECT_EQ(status.HoldReasons, SERIAL_TX_WAITING_FOR_XON);
    EXPECT_EQ(status.AmountInOutQueue, 3u);

    port.Handset().Release(port.BulkOut());
    port.Dispatcher().RunUntilIdle();
    EXPECT_TRUE(sent->Done());
    EXPECT_FALSE(held->Done());
    EXPECT_FALSE(empty->Done()) << "a write is still queued";
    ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_XON).Status, STATUS_SUCCESS);
    port.Dispatcher().RunUntilIdle();
    EXPECT_TRUE(held->Done());
    ASSERT_TRUE(empty->Done());
    EXPECT_EQ(ValueOf<ULONG>(empty->Wait().Data), SERIAL_EV_TXEMPTY);
    EXPECT_EQ(Lengths(OutTransfers()), (std::vector<std::size_t>{3, 3}));
}

} // namespace
} // namespace x9tr::test
