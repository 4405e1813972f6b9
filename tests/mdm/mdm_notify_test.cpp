// The handset's serial-state notifications as the application sees them:
// the events, modem status, line errors and counters each transfer on the
// interrupt pipe gives, the DSR receive hold, the error abort rule with line
// errors, and the readers-failed rule.
#include "tests/mdm/modem_port.h"

namespace x9tr::test {
namespace {

constexpr ULONG kAllEvents = 0x7FF;

// A SERIAL_STATE notification from interface 0 with this UART state.
Bytes SerialState(USHORT state)
{
    return Bytes{std::byte{0xA1}, std::byte{0x20}, std::byte{0},    std::byte{0},   std::byte{0},
                 std::byte{0},    std::byte{2},    std::byte{0},    std::byte(state & 0xFF), std::byte(state >> 8)};
}

// Any other notification: bmRequestType 0xA1, this bNotification and wLength, and Length data bytes.
Bytes Notification(UCHAR code, USHORT wLength, std::size_t length)
{
    Bytes bytes(8 + length, std::byte{0x55});
    const UCHAR header[] = {0xA1, code, 0, 0, 0, 0, static_cast<UCHAR>(wLength & 0xFF), static_cast<UCHAR>(wLength >> 8)};
    std::memcpy(bytes.data(), header, sizeof(header));
    return bytes;
}

Bytes Take(Bytes bytes, std::size_t count) { return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(count)); }

class NotifyPort : public OpenModemPortTest {
protected:
    UCHAR InterruptIn() { return port.EndpointOf(port.Context()->Usb.InterruptPipe); }
    void Notify(const Bytes& transfer)
    {
        port.Handset().Feed(InterruptIn(), transfer);
        port.Dispatcher().RunUntilIdle();
    }
    ULONG ModemStatus() { return ValueOf<ULONG>(Ioctl(IOCTL_SERIAL_GET_MODEMSTATUS, {}, sizeof(ULONG)).Data); }
    SERIAL_STATUS CommStatus()
    {
        return ValueOf<SERIAL_STATUS>(Ioctl(IOCTL_SERIAL_GET_COMMSTATUS, {}, sizeof(SERIAL_STATUS)).Data);
    }
    SERIALPERF_STATS Stats()
    {
        return ValueOf<SERIALPERF_STATS>(Ioctl(IOCTL_SERIAL_GET_STATS, {}, sizeof(SERIALPERF_STATS)).Data);
    }
    // The events seen since the mask was set: a wait completes at once with them, or they are none.
    ULONG Events()
    {
        auto wait = handle->StartDeviceControl(IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG));
        port.Dispatcher().AdvanceBy(0);
        if (!wait->Done()) {
            wait->Cancel();
            EXPECT_EQ(wait->Wait().Status, STATUS_CANCELLED);
            return 0;
        }
        return ValueOf<ULONG>(wait->Wait().Data);
    }
};

// Each case on a fresh port right after D0 entry (DSR on, carrier off): the
// transfers the handset sends on the interrupt pipe, in order, and what the
// application then reads. The interrupt pipe takes 64 bytes a transfer.
TEST(ModemNotifications, EachTransferGivesItsEventsStatusErrorsAndCounters)
{
    struct Case {
        const char* Name;
        std::vector<Bytes> Transfers;
        ULONG Events;
        ULONG ModemStatus;
        ULONG Errors;
        ULONG Frame, Parity, Overrun;
    };
    const Case cases[] = {
        {"right after D0 entry", {}, 0, 0x30, 0, 0, 0, 0},
        {"carrier on", {SerialState(0x0003)}, SERIAL_EV_RLSD, 0xB0, 0, 0, 0, 0},
        {"carrier and DSR off after both on", {SerialState(0x0003), SerialState(0x0000)},
         SERIAL_EV_RLSD | SERIAL_EV_DSR, 0x10, 0, 0, 0, 0},
        {"two states in one transfer", {Concat({SerialState(0x0003), SerialState(0x0002)})}, SERIAL_EV_RLSD, 0x30, 0, 0,
         0, 0},
        {"a notification that is no serial state is skipped",
         {Concat({Notification(0x01, 0, 0), SerialState(0x0003)})}, SERIAL_EV_RLSD, 0xB0, 0, 0, 0, 0},
        {"one with data is skipped by its length", {Concat({Notification(0x2A, 8, 8), SerialState(0x000A)})},
         SERIAL_EV_RING, 0x70, 0, 0, 0, 0},
        {"ring", {SerialState(0x000A)}, SERIAL_EV_RING, 0x70, 0, 0, 0, 0},
        {"break", {SerialState(0x0006)}, SERIAL_EV_BREAK, 0x30, SERIAL_ERROR_BREAK, 0, 0, 0},
        {"parity twice counts twice", {SerialState(0x0022), SerialState(0x0022)}, SERIAL_EV_ERR, 0x30,
         SERIAL_ERROR_PARITY, 0, 2, 0},
        {"framing and overrun", {SerialState(0x0052)}, SERIAL_EV_ERR, 0x30, SERIAL_ERROR_FRAMING | SERIAL_ERROR_OVERRUN,
         1, 0, 1},
        {"a serial state cut short", {Take(SerialState(0x0003), 9)}, 0, 0x30, 0, 0, 0, 0},
        {"fewer bytes than a header", {Take(SerialState(0x0003), 7)}, 0, 0x30, 0, 0, 0, 0},
        {"a serial state of another length", {Concat({Notification(0x20, 3, 3), SerialState(0x0003)})},
         SERIAL_EV_RLSD, 0xB0, 0, 0, 0, 0},
        {"a notification that runs past the transfer ends it",
         {Concat({SerialState(0x0003), Notification(0x2A, 40, 4), SerialState(0x0000)})}, SERIAL_EV_RLSD, 0xB0, 0, 0,
         0, 0},
        {"a serial state after one cut short in the transfer before",
         {Take(SerialState(0x0001), 8), SerialState(0x0003)}, SERIAL_EV_RLSD, 0xB0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ModemPortWorld port(ModemProfile({}, {{"interruptMaxPacketSize", 64}}));
        auto handle = OpenPort(port);
        ASSERT_NE(handle, nullptr);
        auto ioctl = [&](ULONG code, const Bytes& in, std::size_t out) { return handle->DeviceControl(code, in, out); };
        ASSERT_EQ(ioctl(IOCTL_SERIAL_SET_WAIT_MASK, BytesOf(kAllEvents), 0).Status, STATUS_SUCCESS);
        const UCHAR interrupt = port.EndpointOf(port.Context()->Usb.InterruptPipe);
        for (const Bytes& transfer : c.Transfers) {
            port.Handset().Feed(interrupt, transfer);
            port.Dispatcher().RunUntilIdle();
        }
        auto wait = handle->StartDeviceControl(IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG));
        port.Dispatcher().AdvanceBy(0);
        EXPECT_EQ(wait->Done() ? ValueOf<ULONG>(wait->Wait().Data) : 0u, c.Events);
        EXPECT_EQ(ValueOf<ULONG>(ioctl(IOCTL_SERIAL_GET_MODEMSTATUS, {}, sizeof(ULONG)).Data), c.ModemStatus);
        const auto stats = ValueOf<SERIALPERF_STATS>(ioctl(IOCTL_SERIAL_GET_STATS, {}, sizeof(SERIALPERF_STATS)).Data);
        EXPECT_EQ(stats.FrameErrorCount, c.Frame);
        EXPECT_EQ(stats.ParityErrorCount, c.Parity);
        EXPECT_EQ(stats.SerialOverrunErrorCount, c.Overrun);
        EXPECT_EQ(port.Context()->WmiPerfData.ParityErrorCount, c.Parity);
        EXPECT_EQ(ValueOf<SERIAL_STATUS>(ioctl(IOCTL_SERIAL_GET_COMMSTATUS, {}, sizeof(SERIAL_STATUS)).Data).Errors,
                  c.Errors);
        if (!wait->Done()) {
            handle.reset();
        }
    }
}

// With DSR sensitivity, data that comes while the handset reports DSR off is
// counted and dropped; with DSR on again it is delivered. The hold shows.
TEST_F(NotifyPort, DsrSensitivityDropsDataWhileDsrIsOff)
{
    SERIAL_HANDFLOW handFlow{SERIAL_DTR_CONTROL | SERIAL_DSR_SENSITIVITY, SERIAL_RTS_CONTROL, 0, 0};
    ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_HANDFLOW, BytesOf(handFlow)).Status, STATUS_SUCCESS);
    Notify(SerialState(0x0000));
    EXPECT_EQ(CommStatus().HoldReasons, SERIAL_RX_WAITING_FOR_DSR);
    port.Send("dropped");
    port.Dispatcher().RunUntilIdle();
    EXPECT_EQ(Stats().ReceivedCount, 7u);
    EXPECT_EQ(CommStatus().AmountInInQueue, 0u);

    Notify(SerialState(0x0002));
    EXPECT_EQ(CommStatus().HoldReasons, 0u);
    port.Send("kept");
    EXPECT_EQ(TextOf(ReadEverything(port, *handle)), "kept");
}

// Under SERIAL_ERROR_ABORT a line error from the handset ends the read and
// the write with the port, and refuses new requests until the application
// has read the errors.
TEST_F(NotifyPort, ALineErrorUnderErrorAbortEndsBothSides)
{
    SERIAL_HANDFLOW handFlow{SERIAL_DTR_CONTROL | SERIAL_ERROR_ABORT, SERIAL_RTS_CONTROL, 0, 0};
    ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_HANDFLOW, BytesOf(handFlow)).Status, STATUS_SUCCESS);
    SetTimeouts(0, 0, 0);
    port.Handset().Hold(port.BulkOut());
    auto read = handle->StartRead(10);
    auto write = handle->StartWrite(TextBytes("stuck"));
    port.Send("abc");
    port.Dispatcher().RunUntilIdle();
    ASSERT_FALSE(read->Done());
    ASSERT_FALSE(write->Done());

    Notify(SerialState(0x0012)); // framing
    ASSERT_TRUE(read->Done());
    ASSERT_TRUE(write->Done());
    EXPECT_EQ(read->Wait().Status, STATUS_CANCELLED);
    EXPECT_EQ(read->Wait().Information, 3u);
    EXPECT_EQ(write->Wait().Status, STATUS_CANCELLED);
    EXPECT_EQ(handle->Read(1).Status, STATUS_CANCELLED);
    EXPECT_EQ(Ioctl(IOCTL_SERIAL_GET_MODEMSTATUS, {}, sizeof(ULONG)).Status, STATUS_CANCELLED);
    EXPECT_EQ(CommStatus().Errors, SERIAL_ERROR_FRAMING);
    EXPECT_EQ(Ioctl(IOCTL_SERIAL_GET_MODEMSTATUS, {}, sizeof(ULONG)).Status, STATUS_SUCCESS);
    port.Handset().Release(port.BulkOut());
}

// A wait for modem-line events completes from a notification; one for data
// from a transfer; both directions feed one history.
TEST_F(NotifyPort, AWaitSeesEventsFromBothDirections)
{
    ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, BytesOf(ULONG{SERIAL_EV_RLSD | SERIAL_EV_RING | SERIAL_EV_RXCHAR |
                                                              SERIAL_EV_TXEMPTY})).Status,
              STATUS_SUCCESS);
    auto wait = handle->StartDeviceControl(IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG));
    Notify(SerialState(0x000B));
    ASSERT_TRUE(wait->Done());
    EXPECT_EQ(ValueOf<ULONG>(wait->Wait().Data), SERIAL_EV_RLSD | SERIAL_EV_RING);

    ASSERT_EQ(handle->Write(TextBytes("AT\r")).Status, STATUS_SUCCESS);
    port.Send("x");
    EXPECT_EQ(Events(), SERIAL_EV_TXEMPTY | SERIAL_EV_RXCHAR);
    EXPECT_EQ(Events(), 0u);
}

// The default handset's modem through the port: it answers once DTR is
// on, and its carrier reaches the modem status and wakes a wait for RLSD.
TEST_F(NotifyPort, TheHandsetsModemAnswersAndRaisesItsCarrier)
{
    SetTimeouts(MAXULONG, 0, 0);
    ASSERT_EQ(handle->Write(TextBytes("AT\r")).Status, STATUS_SUCCESS);
    EXPECT_EQ(TextOf(ReadEverything(port, *handle)), "") << "DTR is off";

    ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_DTR).Status, STATUS_SUCCESS);
    ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, BytesOf(ULONG{SERIAL_EV_RLSD})).Status, STATUS_SUCCESS);
    auto carrier = handle->StartDeviceControl(IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG));
    ASSERT_EQ(handle->Write(TextBytes("ATE0\rATD*99#\r")).Status, STATUS_SUCCESS);
    EXPECT_EQ(TextOf(ReadEverything(port, *handle)), "ATE0\r\r\nOK\r\n\r\nCONNECT\r\n");
    ASSERT_TRUE(carrier->Done());
    EXPECT_EQ(ValueOf<ULONG>(carrier->Wait().Data), SERIAL_EV_RLSD);
    EXPECT_EQ(ModemStatus(), SERIAL_CTS_STATE | SERIAL_DSR_STATE | SERIAL_DCD_STATE);

    // Dropping DTR hangs up.
    ASSERT_EQ(Ioctl(IOCTL_SERIAL_CLR_DTR).Status, STATUS_SUCCESS);
    port.Dispatcher().RunUntilIdle();
    EXPECT_EQ(ModemStatus(), SERIAL_CTS_STATE | SERIAL_DSR_STATE);
}

// A wait's cancel routine that runs late, after its wait ended and the next
// one became pending, ends nothing: it is for its own wait only.
TEST_F(NotifyPort, ALateCancelOfAnEndedWaitLeavesTheNextOne)
{
    ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, BytesOf(ULONG{SERIAL_EV_RXCHAR})).Status, STATUS_SUCCESS);
    auto first = handle->StartDeviceControl(IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG));
    port.Dispatcher().AdvanceBy(0);
    const WDFREQUEST ended = port.Context()->CurrentWaitOnMaskRequest;
    ASSERT_NE(ended, nullptr);
    port.Send("x");
    ASSERT_TRUE(first->Done());
    auto next = handle->StartDeviceControl(IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG));
    port.Dispatcher().AdvanceBy(0);
    ASSERT_NE(port.Context()->CurrentWaitOnMaskRequest, nullptr);
    ASSERT_NE(port.Context()->CurrentWaitOnMaskRequest, ended);

    // The first wait's cancel routine, as it would run on another processor
    // now; it only compares the handle it was called for.
    x9trmdm::CancelWaitOnMask(port.Context(), ended);
    port.Dispatcher().AdvanceBy(0);
    EXPECT_FALSE(next->Done());
    port.Send("y");
    ASSERT_TRUE(next->Done());
    EXPECT_EQ(next->Wait().Status, STATUS_SUCCESS);
    EXPECT_EQ(ValueOf<ULONG>(next->Wait().Data), SERIAL_EV_RXCHAR);
}

TEST(ModemNotificationReader, ReadersFailedRestartsUnlessTheDeviceIsGone)
{
    struct Case {
        NTSTATUS Status;
        BOOLEAN Restart;
    };
    const Case cases[] = {
        {STATUS_DEVICE_NOT_CONNECTED, FALSE},
        {STATUS_DEVICE_DOES_NOT_EXIST, FALSE},
        {STATUS_UNSUCCESSFUL, TRUE},
        {STATUS_CANCELLED, TRUE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(x9trmdm::MdmEvtUsbInterruptPipeReadersFailed(nullptr, c.Status, USBD_STATUS_SUCCESS), c.Restart)
            << std::hex << c.Status;
    }
}

} // namespace
} // namespace x9tr::test
