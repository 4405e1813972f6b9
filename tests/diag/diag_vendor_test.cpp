// The diagnostic port's vendor control codes as a service tool sends them:
// each code with and without EnableExtraIO, with short buffers, on a port
// that is not open, and the power states they report after each kind of
// system power transition.
#include "tests/diag/diag_port.h"

namespace x9tr::test {
namespace {

using namespace x9trmdlm;

constexpr ULONG kUnknownVendorCode = 0x00222FFC;
const std::string kServiceKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\X9TRmdlm";

Bytes WithNul(const std::string& text)
{
    Bytes bytes = TextBytes(text);
    bytes.push_back(std::byte{0});
    return bytes;
}

TEST(DiagVendorCodes, EachCodeWithAndWithoutTheSwitch)
{
    struct Case {
        const char* Name;
        bool ExtraIO;
        ULONG Code;
        Bytes Input;
        std::size_t OutSize;
        NTSTATUS Status;
        ULONG_PTR Information;
        Bytes Output; // the bytes reported
    };
    const Bytes driverId = WithNul(kDiagDriverId);
    const Case cases[] = {
        {"driver ID without the switch", false, IOCTL_X9TRSER_DRIVER_ID, {}, 44, STATUS_INVALID_PARAMETER, 0, {}},
        {"driver ID", true, IOCTL_X9TRSER_DRIVER_ID, {}, 44, STATUS_SUCCESS, 44, driverId},
        {"driver ID into a larger buffer", true, IOCTL_X9TRSER_DRIVER_ID, {}, 100, STATUS_SUCCESS, 44, driverId},
        {"driver ID into 43 bytes", true, IOCTL_X9TRSER_DRIVER_ID, {}, 43, STATUS_BUFFER_TOO_SMALL, 0, {}},
        {"service key", true, IOCTL_X9TRSER_GET_SERVICE_KEY, {}, 256, STATUS_SUCCESS, kServiceKey.size() + 1,
         WithNul(kServiceKey)},
        {"service key into a buffer without room for its NUL", true, IOCTL_X9TRSER_GET_SERVICE_KEY, {},
         kServiceKey.size(), STATUS_BUFFER_TOO_SMALL, 0, {}},
        {"service key without the switch", false, IOCTL_X9TRSER_GET_SERVICE_KEY, {}, 256, STATUS_INVALID_PARAMETER, 0,
         {}},
        {"device power", true, IOCTL_X9TRUSB_DEVICE_POWER, {}, 4, STATUS_SUCCESS, 4, BytesOf(ULONG{1})},
        {"device power into 3 bytes", true, IOCTL_X9TRUSB_DEVICE_POWER, {}, 3, STATUS_BUFFER_TOO_SMALL, 0, {}},
        {"system power state", true, IOCTL_X9TRUSB_SYSTEM_POWER, {std::byte{0}, std::byte{0x55}}, 2, STATUS_SUCCESS,
         2, {std::byte{0}, std::byte{1}}},
        {"power-off pending", true, IOCTL_X9TRUSB_SYSTEM_POWER, {std::byte{1}, std::byte{0x55}}, 2, STATUS_SUCCESS, 2,
         {std::byte{1}, std::byte{0}}},
        {"another selector", true, IOCTL_X9TRUSB_SYSTEM_POWER, {std::byte{7}, std::byte{0x55}}, 2, STATUS_SUCCESS, 2,
         {std::byte{7}, std::byte{0xFF}}},
        {"system power with one input byte", true, IOCTL_X9TRUSB_SYSTEM_POWER, {std::byte{0}}, 2,
         STATUS_BUFFER_TOO_SMALL, 0, {}},
        // Never more reported than the caller's output buffer holds.
        {"system power into one output byte", true, IOCTL_X9TRUSB_SYSTEM_POWER, {std::byte{0}, std::byte{0x55}}, 1,
         STATUS_SUCCESS, 1, {std::byte{0}}},
        {"system power with no output buffer", true, IOCTL_X9TRUSB_SYSTEM_POWER, {std::byte{0}, std::byte{0x55}}, 0,
         STATUS_SUCCESS, 0, {}},
        {"system power without the switch", false, IOCTL_X9TRUSB_SYSTEM_POWER, {std::byte{0}, std::byte{0}}, 2,
         STATUS_INVALID_PARAMETER, 0, {}},
        {"wait-notify into 3 bytes", true, IOCTL_X9TRSER_WAIT_NOTIFY, {}, 3, STATUS_BUFFER_TOO_SMALL, 0, {}},
        {"device notify with no output buffer", true, IOCTL_X9TRUSB_DEVICE_NOTIFY, {}, 0, STATUS_BUFFER_TOO_SMALL, 0,
         {}},
        {"wait-notify without the switch", false, IOCTL_X9TRSER_WAIT_NOTIFY, {}, 4, STATUS_INVALID_PARAMETER, 0, {}},
        {"DUN compatibility", true, IOCTL_X9TRSER_DUN_COMPAT, {}, 0, STATUS_NOT_SUPPORTED, 0, {}},
        {"DUN compatibility without the switch", false, IOCTL_X9TRSER_DUN_COMPAT, {}, 0, STATUS_INVALID_PARAMETER, 0,
         {}},
        {"send encapsulated command", true, IOCTL_X9TRUSB_CDC_SEND_ENCAPSULATED, TextBytes("AT"), 0,
         STATUS_INVALID_PARAMETER, 0, {}},
        {"get encapsulated response", true, IOCTL_X9TRUSB_CDC_GET_ENCAPSULATED, {}, 64, STATUS_INVALID_PARAMETER, 0, {}},
        {"an unknown vendor code", true, kUnknownVendorCode, {}, 4, STATUS_INVALID_PARAMETER, 0, {}},
        {"a serial-range code without a handler", true, IOCTL_SERIAL_GET_COMMCONFIG, {}, 4, STATUS_INVALID_PARAMETER, 0, {}},
        {"an unknown code without the switch", false, kUnknownVendorCode, {}, 4, STATUS_INVALID_PARAMETER, 0, {}},
    };
    for (const bool extraIO : {false, true}) {
        OpenDiagPort open(ExtraIO(extraIO ? 1u : 0u));
        for (const Case& c : cases) {
            if (c.ExtraIO != extraIO) {
                continue;
            }
            SCOPED_TRACE(c.Name);
            const auto result = open.Ioctl(c.Code, c.Input, c.OutSize);
            EXPECT_EQ(result.Status, c.Status);
            EXPECT_EQ(result.Information, c.Information);
            EXPECT_EQ(DataOf(result), c.Output);
        }
    }
}

// The switch is read from the software key once, when the device is made:
// absent is off, and any value but 0 is on.
TEST(DiagVendorCodes, TheSwitchIsAnyValueButZero)
{
    struct Case {
        const char* Name;
        std::optional<ULONG> Value;
        NTSTATUS Status;
    };
    const Case cases[] = {
        {"absent", std::nullopt, STATUS_INVALID_PARAMETER},
        {"0", 0u, STATUS_INVALID_PARAMETER},
        {"1", 1u, STATUS_SUCCESS},
        {"0x80000000", 0x80000000u, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        OpenDiagPort open(ExtraIO(c.Value));
        EXPECT_EQ(open.Ioctl(IOCTL_X9TRSER_DRIVER_ID, {}, 44).Status, c.Status);
    }
}

// A port that is not open refuses every control code first: the switch
// does not matter. (A preparation of the device, as at a restart, marks the
// port closed under the application's handle.)
TEST(DiagVendorCodes, APortNotOpenRefusesThemAll)
{
    for (const bool extraIO : {false, true}) {
        SCOPED_TRACE(extraIO ? "with the switch" : "without the switch");
        OpenDiagPort open(ExtraIO(extraIO ? 1u : 0u));
        ASSERT_EQ(open.port.Pnp().Restart(open.port.Node()), STATUS_SUCCESS);
        for (const ULONG code : {IOCTL_X9TRSER_DRIVER_ID, IOCTL_X9TRUSB_DEVICE_POWER, IOCTL_X9TRSER_WAIT_NOTIFY,
                                 IOCTL_X9TRSER_DUN_COMPAT, kUnknownVendorCode}) {
            EXPECT_EQ(open.Ioctl(code, {}, 64).Status, STATUS_INVALID_DEVICE_REQUEST) << std::hex << code;
        }
    }
}

// What the power codes report after a system power transition took the
// port out of D0, and after it came back.
TEST(DiagVendorCodes, PowerStatesFollowTheSystemsTransitions)
{
    struct Case {
        const char* Name;
        POWER_ACTION Action;
        WDF_POWER_DEVICE_STATE Target;
        ULONG SystemPowerState;
        BOOLEAN PowerOffPending;
        ULONG DevicePowerState;
    };
    const Case cases[] = {
        {"sleep to D3", PowerActionSleep, WdfPowerDeviceD3, 4, FALSE, 4},
        {"hibernation", PowerActionHibernate, WdfPowerDeviceD3, 5, TRUE, 4},
        {"shutdown", PowerActionShutdown, WdfPowerDeviceD3, 6, TRUE, 4},
        {"shutdown and reset", PowerActionShutdownReset, WdfPowerDeviceD3, 6, TRUE, 4},
        {"shutdown and off", PowerActionShutdownOff, WdfPowerDeviceD3, 6, TRUE, 4},
        {"no system action, to D2", PowerActionNone, WdfPowerDeviceD2, 1, FALSE, 3},
        {"warm eject, to D1", PowerActionWarmEject, WdfPowerDeviceD1, 1, FALSE, 2},
        {"a reserved action changes no system state", PowerActionReserved, WdfPowerDeviceD3, 1, FALSE, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        OpenDiagPort open(ExtraIO(1));
        ASSERT_EQ(open.port.Pnp().Suspend(open.port.Parent(), c.Target, c.Action), STATUS_SUCCESS);
        // The queue waits while the port is out of D0: the fields are what the codes will report.
        const DIAG_USB_PART& usb = open.port.Context()->Usb;
        EXPECT_EQ(usb.SystemPowerState, c.SystemPowerState);
        EXPECT_EQ(usb.PowerOffPending, c.PowerOffPending);
        EXPECT_EQ(usb.DevicePowerState, c.DevicePowerState);
        ASSERT_EQ(open.port.Pnp().Resume(open.port.Parent()), STATUS_SUCCESS);
        // Back in D0: working, nothing pending, D0.
        EXPECT_EQ(DataOf(open.Ioctl(IOCTL_X9TRUSB_SYSTEM_POWER, {std::byte{0}, std::byte{0}}, 2)),
                  (Bytes{std::byte{0}, std::byte{1}}));
        EXPECT_EQ(DataOf(open.Ioctl(IOCTL_X9TRUSB_SYSTEM_POWER, {std::byte{1}, std::byte{0}}, 2)),
                  (Bytes{std::byte{1}, std::byte{0}}));
        EXPECT_EQ(DataOf(open.Ioctl(IOCTL_X9TRUSB_DEVICE_POWER, {}, 4)), BytesOf(ULONG{1}));
    }
}

} // namespace
} // namespace x9tr::test
