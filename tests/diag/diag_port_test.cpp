// The diagnostic port where it differs from the modem port: its names,
// settings kept by the port itself (nothing reaches the handset), no error
// source and no modem lines, the last byte of a write sent alone, and
// SERIAL_EV_RXCHAR again while data stays buffered.
#include "tests/diag/diag_port.h"

#include "platform/wdf/wdf_wmi.h"

namespace x9tr::test {
namespace {

TEST(DiagPortNames, DeviceNameComNameLinkMapAndInterface)
{
    DiagPortWorld port;
    ASSERT_NE(port.Device(), nullptr);
    EXPECT_EQ(port.Node()->StartStatus, STATUS_SUCCESS);
    EXPECT_EQ(port.PortName(), u"COM3");
    EXPECT_EQ(port.World().Names().LinkTarget(u"\\DosDevices\\COM3"), std::u16string(u"\\Device\\X9TRmdlm0"));
    platform::RegistryValue value;
    ASSERT_EQ(port.World().Registry().QueryValue(std::u16string(platform::kDeviceMapKey) + u"\\SERIALCOMM",
                                                 u"\\Device\\X9TRmdlm0", &value),
              STATUS_SUCCESS);
    EXPECT_EQ(value.AsString(), std::u16string(u"COM3"));
    EXPECT_EQ(port.World().Names().Interfaces(GUID_DEVINTERFACE_COMPORT).size(), 1u);
}

struct Step {
    ULONG Code;
    Bytes Input;
    std::size_t OutSize;
    NTSTATUS Status;
    Bytes Output; // the bytes that came back, when the step looks at them
};

Bytes HandFlow(ULONG controlHandShake, ULONG flowReplace)
{
    return BytesOf(SERIAL_HANDFLOW{controlHandShake, flowReplace, 0, 0});
}
Bytes LineControl(UCHAR stopBits, UCHAR parity, UCHAR wordLength)
{
    return BytesOf(SERIAL_LINE_CONTROL{stopBits, parity, wordLength});
}

// Each case runs its steps on a newly opened port. Every setting is kept
// by the port: the handset sees no class request in any case.
TEST(DiagPortSettings, KeptByThePort)
{
    struct Case {
        const char* Name;
        std::vector<Step> Steps;
    };
    const ULONG f0 = SERIAL_MSR_CTS | SERIAL_MSR_DSR | SERIAL_MSR_RI | SERIAL_MSR_DCD;
    const Case cases[] = {
        {"any baud rate, 0 too",
         {{IOCTL_SERIAL_SET_BAUD_RATE, BytesOf(ULONG{0}), 0, STATUS_SUCCESS, {}},
          {IOCTL_SERIAL_GET_BAUD_RATE, {}, 4, STATUS_SUCCESS, BytesOf(ULONG{0})},
          {IOCTL_SERIAL_SET_BAUD_RATE, BytesOf(ULONG{3'000'000}), 0, STATUS_SUCCESS, {}},
          {IOCTL_SERIAL_GET_BAUD_RATE, {}, 4, STATUS_SUCCESS, BytesOf(ULONG{3'000'000})}}},
        {"one and a half stop bits refused, the line control kept",
         {{IOCTL_SERIAL_SET_LINE_CONTROL, LineControl(STOP_BITS_2, SPACE_PARITY, 8), 0, STATUS_SUCCESS, {}},
          {IOCTL_SERIAL_SET_LINE_CONTROL, LineControl(STOP_BITS_1_5, NO_PARITY, 8), 0, STATUS_INVALID_PARAMETER, {}},
          {IOCTL_SERIAL_GET_LINE_CONTROL, {}, 3, STATUS_SUCCESS, LineControl(STOP_BITS_2, SPACE_PARITY, 8)}}},
        {"7 data bits, parity 5 and stop bits 3 refused",
         {{IOCTL_SERIAL_SET_LINE_CONTROL, LineControl(STOP_BIT_1, NO_PARITY, 7), 0, STATUS_INVALID_PARAMETER, {}},
          {IOCTL_SERIAL_SET_LINE_CONTROL, LineControl(STOP_BIT_1, 5, 8), 0, STATUS_INVALID_PARAMETER, {}},
          {IOCTL_SERIAL_SET_LINE_CONTROL, LineControl(3, NO_PARITY, 8), 0, STATUS_INVALID_PARAMETER, {}},
          {IOCTL_SERIAL_GET_LINE_CONTROL, {}, 3, STATUS_SUCCESS, LineControl(STOP_BIT_1, EVEN_PARITY, 8)}}},
        {"the line control needs 3 bytes",
         {{IOCTL_SERIAL_GET_LINE_CONTROL, {}, 3, STATUS_SUCCESS, LineControl(STOP_BIT_1, EVEN_PARITY, 8)},
          {IOCTL_SERIAL_GET_LINE_CONTROL, {}, 2, STATUS_BUFFER_TOO_SMALL, {}}}},
        {"break on and off do nothing",
         {{IOCTL_SERIAL_SET_BREAK_ON, {}, 0, STATUS_SUCCESS, {}}, {IOCTL_SERIAL_SET_BREAK_OFF, {}, 0, STATUS_SUCCESS, {}}}},
        {"the modem status is always CTS, DSR, RI and DCD",
         {{IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4, STATUS_SUCCESS, BytesOf(f0)},
          {IOCTL_SERIAL_SET_DTR, {}, 0, STATUS_SUCCESS, {}},
          {IOCTL_SERIAL_SET_RTS, {}, 0, STATUS_SUCCESS, {}},
          {IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4, STATUS_SUCCESS, BytesOf(f0)},
          {IOCTL_SERIAL_GET_DTRRTS, {}, 4, STATUS_SUCCESS, BytesOf(ULONG{3})}}},
        {"DTR refused under the DTR handshake",
         {{IOCTL_SERIAL_SET_HANDFLOW, HandFlow(SERIAL_DTR_HANDSHAKE, SERIAL_RTS_CONTROL), 0, STATUS_SUCCESS, {}},
          {IOCTL_SERIAL_SET_DTR, {}, 0, STATUS_INVALID_PARAMETER, {}},
          {IOCTL_SERIAL_CLR_DTR, {}, 0, STATUS_INVALID_PARAMETER, {}},
          {IOCTL_SERIAL_SET_RTS, {}, 0, STATUS_SUCCESS, {}},
          {IOCTL_SERIAL_GET_DTRRTS, {}, 4, STATUS_SUCCESS, BytesOf(ULONG{2})}}},
        {"RTS refused under the RTS handshake and transmit toggle",
         {{IOCTL_SERIAL_SET_HANDFLOW, HandFlow(SERIAL_DTR_CONTROL, SERIAL_RTS_HANDSHAKE), 0, STATUS_SUCCESS, {}},
          {IOCTL_SERIAL_SET_RTS, {}, 0, STATUS_INVALID_PARAMETER, {}},
          {IOCTL_SERIAL_SET_HANDFLOW, HandFlow(SERIAL_DTR_CONTROL, SERIAL_TRANSMIT_TOGGLE), 0, STATUS_SUCCESS, {}},
          {IOCTL_SERIAL_CLR_RTS, {}, 0, STATUS_INVALID_PARAMETER, {}},
          {IOCTL_SERIAL_SET_DTR, {}, 0, STATUS_SUCCESS, {}},
          {IOCTL_SERIAL_GET_MODEM_CONTROL, {}, 4, STATUS_SUCCESS, BytesOf(ULONG{1})}}},
        {"the modem control keeps DTR and RTS only",
         {{IOCTL_SERIAL_SET_MODEM_CONTROL, BytesOf(ULONG{0xFE}), 0, STATUS_SUCCESS, {}},
          {IOCTL_SERIAL_GET_MODEM_CONTROL, {}, 4, STATUS_SUCCESS, BytesOf(ULONG{2})},
          {IOCTL_SERIAL_CLR_RTS, {}, 0, STATUS_SUCCESS, {}},
          {IOCTL_SERIAL_GET_DTRRTS, {}, 4, STATUS_SUCCESS, BytesOf(ULONG{0})}}},
        {"no errors and no DSR hold, whatever the hand-flow",
         {{IOCTL_SERIAL_SET_HANDFLOW, HandFlow(SERIAL_DTR_CONTROL | SERIAL_DSR_SENSITIVITY | SERIAL_ERROR_ABORT,
                                               SERIAL_RTS_CONTROL),
           0, STATUS_SUCCESS, {}},
          {IOCTL_SERIAL_GET_COMMSTATUS, {}, sizeof(SERIAL_STATUS), STATUS_SUCCESS, BytesOf(SERIAL_STATUS{})}}},
        {"three MAXULONG read time-outs refused",
         {{IOCTL_SERIAL_SET_TIMEOUTS, BytesOf(SERIAL_TIMEOUTS{MAXULONG, MAXULONG, MAXULONG, 0, 0}), 0,
           STATUS_INVALID_PARAMETER, {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        OpenDiagPort open;
        for (std::size_t i = 0; i < c.Steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i + 1));
            const Step& step = c.Steps[i];
            const auto result = open.Ioctl(step.Code, step.Input, step.OutSize);
            EXPECT_EQ(result.Status, step.Status);
            if (!step.Output.empty()) {
                EXPECT_EQ(DataOf(result), step.Output);
            }
        }
        EXPECT_TRUE(open.port.Handset().ClassAndVendorRequests().empty()) << "nothing reaches the handset";
    }
}

// The refusal of three MAXULONG read time-outs is told to the kernel debugger.
TEST(DiagPortSettings, RefusedTimeoutsAreTraced)
{
    OpenDiagPort open;
    testing::internal::CaptureStderr();
    const auto result = open.Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, BytesOf(SERIAL_TIMEOUTS{MAXULONG, MAXULONG, MAXULONG, 0, 0}));
    const std::string traced = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.Status, STATUS_INVALID_PARAMETER);
    EXPECT_NE(traced.find("IOCTL_SERIAL_SET_TIMEOUTS:STATUS_INVALID_PARAMETER\r\n"), std::string::npos) << traced;
}

// A line control taken is what the WMI communication block reports; the
// baud rate stays.
TEST(DiagPortSettings, LineControlShowsInWmi)
{
    OpenDiagPort open;
    ASSERT_EQ(open.Ioctl(IOCTL_SERIAL_SET_BAUD_RATE, BytesOf(ULONG{115200})).Status, STATUS_SUCCESS);
    ASSERT_EQ(open.Ioctl(IOCTL_SERIAL_SET_LINE_CONTROL, LineControl(STOP_BITS_2, MARK_PARITY, 8)).Status,
              STATUS_SUCCESS);
    const auto answer = platform::wmi::QueryInstance(open.port.Device(), MSSerial_CommInfo_GUID, 64);
    ASSERT_EQ(answer.Status, STATUS_SUCCESS);
    const auto comm = ValueOf<SERIAL_WMI_COMM_DATA>(answer.Data);
    EXPECT_EQ(comm.Parity, SERIAL_WMI_PARITY_MARK);
    EXPECT_EQ(comm.Parity, 4u) << "mark is 4 in the WMI numbering";
    EXPECT_EQ(comm.StopBits, SERIAL_WMI_STOP_2);
    EXPECT_EQ(comm.BitsPerByte, 8u);
    EXPECT_EQ(comm.BaudRate, 115200u);
}

// With 512-byte packets, a write of whole packets ends with a zero-length
// packet, or with its last byte sent alone under EnableDevidedPacketAsZLP;
// other writes go as one transfer. Each completes with its whole length.
TEST(DiagPortWrites, TheLastByteAloneOrAZeroLengthPacket)
{
    struct Case {
        const char* Name;
        std::optional<ULONG> Switch;
        std::size_t Length;
        std::vector<std::size_t> Transfers;
    };
    const Case cases[] = {
        {"1024 bytes, last byte alone", 1, 1024, {1023, 1}},
        {"1024 bytes, switch 0", 0, 1024, {1024, 0}},
        {"1024 bytes, no switch", std::nullopt, 1024, {1024, 0}},
        {"512 bytes, last byte alone", 1, 512, {511, 1}},
        {"1000 bytes, last byte alone", 1, 1000, {1000}},
        {"1000 bytes, switch 0", 0, 1000, {1000}},
        {"1 byte, last byte alone", 1, 1, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        OpenDiagPort open(DevidedPacketAsZLP(c.Switch));
        ASSERT_EQ(open.port.Context()->Usb.BulkOutputMaxPacketSize, 512u);
        const Bytes data = Stream(c.Length);
        const auto result = open.handle->Write(data);
        EXPECT_EQ(result.Status, STATUS_SUCCESS);
        EXPECT_EQ(result.Information, c.Length);
        EXPECT_EQ(open.port.Handset().OutBytes(open.port.BulkOut()), data) << "every byte once, in order";
        EXPECT_EQ(open.port.OutTransferLengths(), c.Transfers);
    }
}

// The second transfer of a split write fails: the write fails with it and
// reports the bytes of the first.
TEST(DiagPortWrites, ALastByteThatFailsFailsTheWrite)
{
    OpenDiagPort open(DevidedPacketAsZLP(1));
    open.port.Handset().SetOutHandler(open.port.BulkOut(), [&](std::span<const std::byte> taken) {
        if (taken.size() == 1023) {
            open.port.Handset().Stall(open.port.BulkOut());
        }
    });
    const auto result = open.handle->Write(Stream(1024));
    EXPECT_FALSE(NT_SUCCESS(result.Status));
    EXPECT_EQ(result.Information, 1023u);
}

// A read that leaves buffered data behind wakes a SERIAL_EV_RXCHAR waiter
// again, since no new transfer may come while the buffer stays full; a read
// that takes everything, or one left waiting, raises nothing.
TEST(DiagPortEvents, AReadLeavingDataWakesAnRxcharWaiter)
{
    struct Case {
        const char* Name;
        std::size_t Buffered;
        std::size_t Read;
        bool Wakes;
    };
    const Case cases[] = {
        {"2 of 6 bytes read", 6, 2, true},
        {"5 of 6 bytes read", 6, 5, true},
        {"all 6 read", 6, 6, false},
        {"nothing buffered, the read waits", 0, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        OpenDiagPort open;
        ASSERT_EQ(open.Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, BytesOf(ULONG{SERIAL_EV_RXCHAR})).Status, STATUS_SUCCESS);
        // The arrival itself is the history a first wait takes at once.
        if (c.Buffered != 0) {
            open.port.Send(Stream(c.Buffered));
            EXPECT_EQ(DataOf(open.Ioctl(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4)), BytesOf(ULONG{SERIAL_EV_RXCHAR}));
        }
        auto wait = open.handle->StartDeviceControl(IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG));
        open.port.Dispatcher().RunUntilIdle();
        ASSERT_FALSE(wait->Done());
        // Reads return what is there; one with nothing there waits for its total time-out.
        open.SetTimeouts(c.Buffered != 0 ? MAXULONG : 0, 0, c.Buffered != 0 ? 0 : 50);
        auto read = open.handle->StartRead(c.Read);
        open.port.Dispatcher().AdvanceBy(Ms(10));
        EXPECT_EQ(wait->Done(), c.Wakes);
        if (c.Wakes) {
            EXPECT_EQ(DataOf(wait->Wait()), BytesOf(ULONG{SERIAL_EV_RXCHAR}));
        }
        const auto result = read->Wait();
        EXPECT_EQ(DataOf(result), Stream(std::min(c.Read, c.Buffered)));
        if (!wait->Done()) {
            wait->Cancel();
            open.port.Dispatcher().RunUntilIdle();
        }
    }
}

// SERIAL_ERROR_ABORT is kept but never acts: with no error source, reads
// and writes go on.
TEST(DiagPortEvents, ErrorAbortCancelsNothing)
{
    OpenDiagPort open;
    ASSERT_EQ(open.Ioctl(IOCTL_SERIAL_SET_HANDFLOW, HandFlow(SERIAL_DTR_CONTROL | SERIAL_ERROR_ABORT, SERIAL_RTS_CONTROL))
                  .Status,
              STATUS_SUCCESS);
    EXPECT_EQ(ValueOf<SERIAL_HANDFLOW>(DataOf(open.Ioctl(IOCTL_SERIAL_GET_HANDFLOW, {}, sizeof(SERIAL_HANDFLOW))))
                  .ControlHandShake &
                  SERIAL_ERROR_ABORT,
              SERIAL_ERROR_ABORT);
    open.port.Send("in");
    EXPECT_EQ(TextOf(ReadEverything(open.port, *open.handle)), "in");
    EXPECT_EQ(open.handle->Write(TextBytes("out")).Status, STATUS_SUCCESS);
    EXPECT_EQ(ValueOf<SERIAL_STATUS>(DataOf(open.Ioctl(IOCTL_SERIAL_GET_COMMSTATUS, {}, sizeof(SERIAL_STATUS)))).Errors,
              0u);
}

} // namespace
} // namespace x9tr::test
