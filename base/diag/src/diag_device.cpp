// The diagnostic port device's own part of the port frame: driver entry
// with the driver's service key kept for the vendor codes, the registry
// switches read at device add, and D0 entry and exit, which besides the
// bulk-in reader record the system and device power states the vendor codes
// report. The rest of the frame is the core's (base/serial/serial_port.cpp).
#include "base/bus/instance_number.h"
#include "base/diag/src/diag.h"

namespace x9trmdlm {

namespace {

// System power states as the vendor codes report them.
constexpr ULONG kPowerSystemWorking = 1;
constexpr ULONG kPowerSystemSleeping3 = 4;
constexpr ULONG kPowerSystemHibernate = 5;
constexpr ULONG kPowerSystemShutdown = 6;
// Device power states (PowerDeviceD0 to D3) as they report them.
constexpr ULONG kPowerDeviceD0 = 1;
constexpr ULONG kPowerDeviceD1 = 2;
constexpr ULONG kPowerDeviceD2 = 3;
constexpr ULONG kPowerDeviceD3 = 4;

ULONG SwitchValue(WDFDEVICE Device, PCWSTR Name)
{
    ULONG value = 0;
    // Absent or unreadable: off. The device is not refused for it.
    return GetRegistrySoftwareKeyValue(Device, Name, &value) ? value : 0;
}

} // namespace

void DiagReadRegistrySwitches(PDIAG_DEVICE_CONTEXT Context)
{
    Context->Usb.EnableExtraIO = SwitchValue(Context->Device, u"EnableExtraIO");
    Context->Usb.EnableDevidedPacketAsZLP = SwitchValue(Context->Device, u"EnableDevidedPacketAsZLP");
}

void DiagRecordPowerUp(PDIAG_DEVICE_CONTEXT Context)
{
    Context->Usb.SystemPowerState = kPowerSystemWorking;
    Context->Usb.PowerOffPending = FALSE;
    Context->Usb.DevicePowerState = kPowerDeviceD0;
}

void DiagRecordPowerDown(PDIAG_DEVICE_CONTEXT Context, WDF_POWER_DEVICE_STATE TargetState)
{
    DIAG_USB_PART& usb = Context->Usb;
    switch (WdfDeviceGetSystemPowerAction(Context->Device)) {
    case PowerActionNone:
    case PowerActionWarmEject:
        usb.SystemPowerState = kPowerSystemWorking;
        break;
    case PowerActionSleep:
        usb.SystemPowerState = kPowerSystemSleeping3;
        break;
    case PowerActionHibernate:
        usb.SystemPowerState = kPowerSystemHibernate;
        usb.PowerOffPending = TRUE;
        break;
    case PowerActionShutdown:
    case PowerActionShutdownReset:
    case PowerActionShutdownOff:
        usb.SystemPowerState = kPowerSystemShutdown;
        usb.PowerOffPending = TRUE;
        break;
    default:
        // PowerActionReserved and anything newer leave both as they were.
        break;
    }
    switch (TargetState) {
    case WdfPowerDeviceD1: usb.DevicePowerState = kPowerDeviceD1; break;
    case WdfPowerDeviceD2: usb.DevicePowerState = kPowerDeviceD2; break;
    case WdfPowerDeviceD3:
    case WdfPowerDeviceD3Final: usb.DevicePowerState = kPowerDeviceD3; break;
    default: break; // D0, or the preparation for hibernation
    }
}

NTSTATUS DiagEvtDeviceD0Entry(WDFDEVICE Device, WDF_POWER_DEVICE_STATE PreviousState)
{
    PDIAG_DEVICE_CONTEXT context = GetDiagDeviceContext(Device);
    context->CurrentPowerState = SERIAL_POWER_D0;
    // No interrupt pipe: the bulk-in reader alone, when the port is open
    // (read under WaitLock, where a close racing this marks it closed).
    const NTSTATUS status = SerialStartUsbReadAtD0Entry(context);
    if (!NT_SUCCESS(status)) {
        context->CurrentPowerState = static_cast<ULONG>(PreviousState);
        return status;
    }
    DiagRecordPowerUp(context);
    return STATUS_SUCCESS;
}

NTSTATUS DiagEvtDeviceD0Exit(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState)
{
    PDIAG_DEVICE_CONTEXT context = GetDiagDeviceContext(Device);
    // Whether the port is open is read under WaitLock, where a close racing
    // this marks it closed: one of the two stops the reader.
    const NTSTATUS status = SerialStopUsbReadAtD0Exit(context);
    SerialSetPowerStateAtD0Exit(context, static_cast<ULONG>(TargetState));
    DiagRecordPowerDown(context, TargetState);
    return status;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath)
{
    WDFDRIVER driver = nullptr;
    const NTSTATUS status = SerialDriverCreate(DriverObject, RegistryPath, &driver);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return DiagCreateServiceKeyString(driver, RegistryPath);
}

} // namespace x9trmdlm
