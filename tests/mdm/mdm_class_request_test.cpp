// The settings the modem port carries to the handset as CDC ACM class
// requests, checked on the wire: the setup packets and data the handset saw,
// the port's state after, a request the handset stalls, one at a time, and a
// request in flight across a time-out, a power-down, a close and an unplug.
#include "tests/mdm/modem_port.h"

namespace x9tr::test {
namespace {

constexpr UCHAR kClassOut = 0x21;
constexpr UCHAR kClassIn = 0xA1;
constexpr UCHAR kSetLineCoding = 0x20;
constexpr UCHAR kGetLineCoding = 0x21;
constexpr UCHAR kSetControlLineState = 0x22;
constexpr UCHAR kSendBreak = 0x23;
constexpr UCHAR kCommInterface = 0; // the default handset's ACM communication interface

// A line coding: rate, stop bits (0 one, 1 one and a half, 2 two), parity, data bits.
Bytes Coding(ULONG rate, UCHAR charFormat = 0, UCHAR parity = 0, UCHAR dataBits = 8)
{
    return Bytes{std::byte(rate & 0xFF), std::byte((rate >> 8) & 0xFF), std::byte((rate >> 16) & 0xFF),
                 std::byte(rate >> 24), std::byte{charFormat}, std::byte{parity}, std::byte{dataBits}};
}

nlohmann::json CodingField(ULONG rate, UCHAR charFormat = 0, UCHAR parity = 0, UCHAR dataBits = 8)
{
    return {{"dwDTERate", rate}, {"bCharFormat", charFormat}, {"bParityType", parity}, {"bDataBits", dataBits}};
}

// A class request as the handset saw it.
struct Wire {
    UCHAR RequestType;
    UCHAR Request;
    USHORT Value;
    USHORT Length;
    Bytes Data;
    friend bool operator==(const Wire&, const Wire&) = default;
};

std::ostream& operator<<(std::ostream& out, const Wire& wire)
{
    out << std::hex << "{" << int(wire.RequestType) << " " << int(wire.Request) << " wValue " << wire.Value
        << " wLength " << wire.Length << " data";
    for (std::byte b : wire.Data) {
        out << " " << std::to_integer<int>(b);
    }
    return out << "}" << std::dec;
}

Wire GetCoding() { return {kClassIn, kGetLineCoding, 0, 7, {}}; }
Wire SetCoding(Bytes data) { return {kClassOut, kSetLineCoding, 0, 7, std::move(data)}; }
Wire LineState(USHORT value) { return {kClassOut, kSetControlLineState, value, 0, {}}; }
Wire Break(USHORT value) { return {kClassOut, kSendBreak, value, 0, {}}; }

SERIAL_LINE_CONTROL LineControl(UCHAR stopBits, UCHAR parity, UCHAR wordLength)
{
    return SERIAL_LINE_CONTROL{stopBits, parity, wordLength};
}

class ClassRequestPort {
public:
    explicit ClassRequestPort(const nlohmann::json& acm = {}) : port(ModemProfile({}, acm))
    {
        EXPECT_NE(port.Device(), nullptr);
        handle = OpenPort(port);
        port.Handset().ClearRequestLog();
    }

    platform::pnp::IoResult Ioctl(ULONG code, const Bytes& input = {}, std::size_t outSize = 0)
    {
        return handle->DeviceControl(code, input, outSize);
    }
    std::vector<Wire> Requests()
    {
        std::vector<Wire> seen;
        for (const auto& request : port.Handset().ClassAndVendorRequests()) {
            EXPECT_EQ(request.Setup.wIndex, kCommInterface);
            seen.push_back({request.Setup.bmRequestType, request.Setup.bRequest, request.Setup.wValue,
                            request.Setup.wLength, request.Data});
        }
        port.Handset().ClearRequestLog();
        return seen;
    }
    ULONG Baud() { return ValueOf<ULONG>(Ioctl(IOCTL_SERIAL_GET_BAUD_RATE, {}, sizeof(ULONG)).Data); }
    SERIAL_LINE_CONTROL GetLineControl()
    {
        return ValueOf<SERIAL_LINE_CONTROL>(Ioctl(IOCTL_SERIAL_GET_LINE_CONTROL, {}, sizeof(SERIAL_LINE_CONTROL)).Data);
    }
    ULONG ModemControl() { return ValueOf<ULONG>(Ioctl(IOCTL_SERIAL_GET_MODEM_CONTROL, {}, sizeof(ULONG)).Data); }

    ModemPortWorld port;
    std::unique_ptr<platform::pnp::FileHandle> handle;
};

// Each code alone on a port whose handset reports the given line coding:
// what went over the wire, how the code ended, and the port's settings after.
TEST(ModemClassRequests, EachCodeOnTheWire)
{
    struct Case {
        const char* Name;
        nlohmann::json Acm; // fields of the handset's ACM function
        std::vector<std::pair<ULONG, Bytes>> Before;
        ULONG Code;
        Bytes Input;
        std::size_t OutSize;
        std::size_t StallAfter; // the handset stalls its class request after this many (none: SIZE_MAX)
        NTSTATUS Status;
        Bytes Output;
        std::vector<Wire> Requests;
        ULONG Baud;                      // then, as GET_BAUD_RATE reads it back
        SERIAL_LINE_CONTROL LineControl; // and GET_LINE_CONTROL
        ULONG ModemControl;
    };
    constexpr std::size_t kNoStall = SIZE_MAX;
    const nlohmann::json at9600 = {{"lineCoding", CodingField(9600)}};
    const auto n81 = LineControl(STOP_BIT_1, NO_PARITY, 8);
    const Case cases[] = {
        {"set baud rate", at9600, {}, IOCTL_SERIAL_SET_BAUD_RATE, BytesOf(ULONG{115200}), 0, kNoStall, STATUS_SUCCESS,
         {}, {GetCoding(), SetCoding(Coding(115200))}, 115200, n81, 0},
        {"set baud rate, the write stalled", at9600, {}, IOCTL_SERIAL_SET_BAUD_RATE, BytesOf(ULONG{115200}), 0, 1,
         STATUS_UNSUCCESSFUL, {}, {GetCoding(), SetCoding(Coding(115200))}, 9600, n81, 0},
        {"set baud rate, the read stalled", at9600, {}, IOCTL_SERIAL_SET_BAUD_RATE, BytesOf(ULONG{115200}), 0, 0,
         STATUS_UNSUCCESSFUL, {}, {GetCoding()}, 9600, n81, 0},
        {"get baud rate", {{"lineCoding", CodingField(57600)}}, {}, IOCTL_SERIAL_GET_BAUD_RATE, {}, 4, kNoStall,
         STATUS_SUCCESS, BytesOf(ULONG{57600}), {GetCoding()}, 57600, n81, 0},
        {"set line control 8E2", at9600, {}, IOCTL_SERIAL_SET_LINE_CONTROL,
         BytesOf(LineControl(STOP_BITS_2, EVEN_PARITY, 8)), 0, kNoStall, STATUS_SUCCESS, {},
         {GetCoding(), SetCoding(Coding(9600, 2, 2, 8))}, 9600, LineControl(STOP_BITS_2, EVEN_PARITY, 8), 0},
        {"set line control of 7 bits", at9600, {}, IOCTL_SERIAL_SET_LINE_CONTROL,
         BytesOf(LineControl(STOP_BIT_1, NO_PARITY, 7)), 0, kNoStall, STATUS_INVALID_PARAMETER, {}, {GetCoding()}, 9600,
         n81, 0},
        {"set line control of 1.5 stop bits", at9600, {}, IOCTL_SERIAL_SET_LINE_CONTROL,
         BytesOf(LineControl(STOP_BITS_1_5, NO_PARITY, 8)), 0, kNoStall, STATUS_INVALID_PARAMETER, {}, {GetCoding()},
         9600, n81, 0},
        {"set line control of parity 5", at9600, {}, IOCTL_SERIAL_SET_LINE_CONTROL,
         BytesOf(LineControl(STOP_BIT_1, 5, 8)), 0, kNoStall, STATUS_INVALID_PARAMETER, {}, {GetCoding()}, 9600, n81,
         0},
        {"get line control of a device's unknown parity and stop bits", {{"lineCoding", CodingField(9600, 5, 7, 8)}},
         {}, IOCTL_SERIAL_GET_LINE_CONTROL, {}, 3, kNoStall, STATUS_SUCCESS, BytesOf(n81), {GetCoding()}, 9600, n81, 0},
        {"set DTR with RTS on", {}, {{IOCTL_SERIAL_SET_RTS, {}}}, IOCTL_SERIAL_SET_DTR, {}, 0, kNoStall,
         STATUS_SUCCESS, {}, {LineState(3)}, 9600, n81, 3},
        {"set DTR stalled", {}, {{IOCTL_SERIAL_SET_RTS, {}}}, IOCTL_SERIAL_SET_DTR, {}, 0, 0, STATUS_UNSUCCESSFUL, {},
         {LineState(3)}, 9600, n81, 2},
        {"clear RTS with DTR on", {}, {{IOCTL_SERIAL_SET_DTR, {}}, {IOCTL_SERIAL_SET_RTS, {}}},
         IOCTL_SERIAL_CLR_RTS, {}, 0, kNoStall, STATUS_SUCCESS, {}, {LineState(1)}, 9600, n81, 1},
        {"set modem control 0xFE", {}, {}, IOCTL_SERIAL_SET_MODEM_CONTROL, BytesOf(ULONG{0xFE}), 0, kNoStall,
         STATUS_SUCCESS, {}, {LineState(2)}, 9600, n81, 2},
        {"break on", {}, {}, IOCTL_SERIAL_SET_BREAK_ON, {}, 0, kNoStall, STATUS_SUCCESS, {}, {Break(0xFFFF)}, 9600, n81,
         0},
        {"break off", {}, {}, IOCTL_SERIAL_SET_BREAK_OFF, {}, 0, kNoStall, STATUS_SUCCESS, {}, {Break(0)}, 9600, n81, 0},
        {"break without Send_Break", {{"acmCapabilities", 0x02}}, {}, IOCTL_SERIAL_SET_BREAK_ON, {}, 0, kNoStall,
         STATUS_INVALID_PARAMETER, {}, {}, 9600, n81, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ClassRequestPort port(c.Acm);
        for (const auto& [code, input] : c.Before) {
            ASSERT_EQ(port.Ioctl(code, input).Status, STATUS_SUCCESS);
        }
        port.Requests();
        if (c.StallAfter != kNoStall) {
            port.port.Handset().FailClassRequests(kCommInterface, USBD_STATUS_STALL_PID, 1, c.StallAfter);
        }
        const auto result = port.Ioctl(c.Code, c.Input, c.OutSize);
        EXPECT_EQ(result.Status, c.Status);
        EXPECT_EQ(DataOf(result), c.Output);
        EXPECT_EQ(port.Requests(), c.Requests);
        EXPECT_EQ(port.Baud(), c.Baud);
        const SERIAL_LINE_CONTROL lineControl = port.GetLineControl();
        EXPECT_EQ(lineControl.StopBits, c.LineControl.StopBits);
        EXPECT_EQ(lineControl.Parity, c.LineControl.Parity);
        EXPECT_EQ(lineControl.WordLength, c.LineControl.WordLength);
        EXPECT_EQ(port.ModemControl(), c.ModemControl);
    }
}

// A baud rate change is read back from the device: a later GET asks the handset again.
TEST(ModemClassRequests, TheRateReadBackIsWhatTheHandsetHolds)
{
    ClassRequestPort port(nlohmann::json{{"lineCoding", CodingField(9600)}});
    ASSERT_EQ(port.Ioctl(IOCTL_SERIAL_SET_BAUD_RATE, BytesOf(ULONG{115200})).Status, STATUS_SUCCESS);
    const handset::LineCoding held = port.port.Handset().Acm()->Coding();
    EXPECT_EQ(Bytes(held.begin(), held.end()), Coding(115200));
    port.Requests();
    EXPECT_EQ(port.Baud(), 115200u);
    EXPECT_EQ(port.Requests(), std::vector<Wire>{GetCoding()});
    // WMI follows the settings the device accepted.
    EXPECT_EQ(port.port.Context()->WmiCommData.BaudRate, 115200u);
}

// A line coding shorter than its 7 bytes tells the port nothing it can keep:
// the code fails, no SET_LINE_CODING follows, and the settings stay what the
// handset last reported whole.
TEST(ModemClassRequests, AShortLineCodingChangesNothing)
{
    ClassRequestPort port(nlohmann::json{{"lineCoding", CodingField(9600)}});
    ASSERT_EQ(port.Baud(), 9600u);
    port.port.Handset().SetClassRequestHandler(
        kCommInterface, [](const USB_DEFAULT_PIPE_SETUP_PACKET&, std::span<const std::byte>) {
            const Bytes coding = Coding(300);
            return platform::usb::ControlAnswer{USBD_STATUS_SUCCESS, Bytes(coding.begin(), coding.begin() + 3)};
        });
    port.Requests();
    EXPECT_EQ(port.Ioctl(IOCTL_SERIAL_GET_BAUD_RATE, {}, sizeof(ULONG)).Status, STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(port.Ioctl(IOCTL_SERIAL_SET_BAUD_RATE, BytesOf(ULONG{115200})).Status, STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(port.Requests(), (std::vector<Wire>{GetCoding(), GetCoding()}));
    EXPECT_EQ(port.port.Context()->WmiCommData.BaudRate, 9600u);
    port.port.Handset().SetClassRequestHandler(kCommInterface, {});
    EXPECT_EQ(port.Baud(), 9600u);
}

// DeviceControl2IoQueue works on one request at a time: a second control
// code waits until the first is completed, whatever else goes on.
TEST(ModemClassRequests, TheSecondRequestStartsAfterTheFirstCompleted)
{
    ClassRequestPort port;
    port.port.Handset().HoldClassRequests(kCommInterface);
    auto first = port.handle->StartDeviceControl(IOCTL_SERIAL_SET_DTR, {}, 0);
    auto second = port.handle->StartDeviceControl(IOCTL_SERIAL_SET_RTS, {}, 0);
    port.port.Dispatcher().AdvanceBy(Ms(100));
    EXPECT_TRUE(port.Requests().empty()) << "the held request is not answered, so not logged";
    // Other codes are answered meanwhile.
    EXPECT_EQ(port.Ioctl(IOCTL_SERIAL_GET_MODEM_CONTROL, {}, sizeof(ULONG)).Status, STATUS_SUCCESS);
    EXPECT_FALSE(first->Done());
    port.port.Handset().ReleaseClassRequests(kCommInterface);
    port.port.Dispatcher().RunUntilIdle();
    ASSERT_TRUE(first->Done());
    ASSERT_TRUE(second->Done());
    EXPECT_EQ(first->Wait().Status, STATUS_SUCCESS);
    EXPECT_EQ(second->Wait().Status, STATUS_SUCCESS);
    EXPECT_EQ(port.Requests(), (std::vector<Wire>{LineState(1), LineState(3)}));
    EXPECT_EQ(port.ModemControl(), 3u);
}

// A class request the handset never answers, across the ways it can end:
// the one-second time-out, a power-down that keeps it, a close and an
// unplug that cancel it. Every control request is completed exactly once
// (the verifier watches), and the setting stays what the device reported.
TEST(ModemClassRequests, ARequestInFlightEndsOnceWhateverHappens)
{
    struct Case {
        const char* Name;
        std::function<void(ClassRequestPort&)> Then;
        NTSTATUS Status;
        LONGLONG EndedAtMs; // after the request started
    };
    const Case cases[] = {
        {"no answer", [](ClassRequestPort&) {}, STATUS_IO_TIMEOUT, 1000},
        {"answered after a power-down and up",
         [](ClassRequestPort& p) {
             p.port.Dispatcher().AdvanceBy(Ms(200));
             ASSERT_EQ(p.port.Pnp().Suspend(p.port.Parent()), STATUS_SUCCESS);
             p.port.Dispatcher().AdvanceBy(Ms(100));
             ASSERT_EQ(p.port.Pnp().Resume(p.port.Parent()), STATUS_SUCCESS);
             p.port.Dispatcher().AdvanceBy(Ms(100));
             p.port.Handset().ReleaseClassRequests(kCommInterface);
         },
         STATUS_SUCCESS, 400},
        {"close", [](ClassRequestPort& p) {
             p.port.Dispatcher().AdvanceBy(Ms(300));
             p.handle.reset();
         },
         STATUS_CANCELLED, 300},
        {"unplug", [](ClassRequestPort& p) {
             p.port.Dispatcher().AdvanceBy(Ms(300));
             p.port.Pnp().Unplug(p.port.Parent(), true);
         },
         STATUS_DEVICE_NOT_CONNECTED, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ClassRequestPort port(nlohmann::json{{"lineCoding", CodingField(9600)}});
        port.port.Handset().HoldClassRequests(kCommInterface);
        const LONGLONG start = port.port.Dispatcher().Now();
        auto set = port.handle->StartDeviceControl(IOCTL_SERIAL_SET_BAUD_RATE, BytesOf(ULONG{115200}), 0);
        c.Then(port);
        port.port.Dispatcher().AdvanceBy(Ms(2000));
        ASSERT_TRUE(set->Done());
        EXPECT_EQ(set->Wait().Status, c.Status);
        EXPECT_EQ(set->CompletedAt() - start, Ms(c.EndedAtMs));
        if (c.Status == STATUS_SUCCESS) {
            port.port.Dispatcher().RunUntilIdle();
            EXPECT_EQ(port.Baud(), 115200u);
        } else if (port.handle != nullptr && port.port.Handset().IsConnected()) {
            port.port.Handset().ReleaseClassRequests(kCommInterface);
            EXPECT_EQ(port.Baud(), 9600u);
        }
        if (!port.port.Handset().IsConnected()) {
            port.handle.reset();
            port.port.Pnp().FinishRemoval(port.port.Parent());
            port.port.Dispatcher().RunUntilIdle();
        }
    }
}

// A baud rate or line control whose read-back the handset answers just as it
// is unplugged: the write-back goes out to a device that is gone, and may be
// refused at once, inside the send. In any event order the change ends once,
// with no lock taken twice (the verifier watches).
TEST(ModemClassRequestsShuffled, AnAnswerMeetingAnUnplugEndsTheChangeOnce)
{
    struct Case {
        const char* Name;
        ULONG Code;
        Bytes Input;
    };
    const Case cases[] = {
        {"baud rate", IOCTL_SERIAL_SET_BAUD_RATE, BytesOf(ULONG{115200})},
        {"line control", IOCTL_SERIAL_SET_LINE_CONTROL, BytesOf(LineControl(STOP_BITS_2, EVEN_PARITY, 8))},
    };
    for (const Case& c : cases) {
        for (std::uint64_t shuffle = 1; shuffle <= 24; ++shuffle) {
            SCOPED_TRACE(std::string(c.Name) + ", shuffle " + std::to_string(shuffle));
            MachineOptions options;
            options.Shuffle = shuffle;
            ModemPortWorld port(handset::DefaultHandsetProfile(), options);
            auto handle = OpenPort(port);
            ASSERT_NE(handle, nullptr);
            port.Handset().HoldClassRequests(kCommInterface);
            auto change = handle->StartDeviceControl(c.Code, c.Input, 0);
            port.Dispatcher().AdvanceBy(Ms(100));
            port.Handset().ReleaseClassRequests(kCommInterface);
            port.Pnp().Unplug(port.Parent(), true);
            port.Dispatcher().RunUntilIdle();
            ASSERT_TRUE(change->Done());
            EXPECT_FALSE(NT_SUCCESS(change->Wait().Status));
            handle.reset();
            port.Pnp().FinishRemoval(port.Parent());
            port.Dispatcher().RunUntilIdle();
        }
    }
}

} // namespace
} // namespace x9tr::test
