// The modem port device's own part of the port frame: driver entry, D0 entry
// and exit with the interrupt pipe's reader beside the bulk-in reader, and
// at close the class requests still with the handset cancelled. The rest of
// the frame (device add, preparation, open and close) is the core's
// (base/serial/serial_port.cpp).
#include "base/mdm/src/mdm.h"

namespace x9trmdm {

NTSTATUS MdmEvtDeviceD0Entry(WDFDEVICE Device, WDF_POWER_DEVICE_STATE PreviousState)
{
    PMDM_DEVICE_CONTEXT context = GetMdmDeviceContext(Device);
    context->CurrentPowerState = SERIAL_POWER_D0;
    NTSTATUS status = MdmD0EntryInterruptPipe(context);
    if (NT_SUCCESS(status)) {
        // Whether the port is open is read under WaitLock, where a close
        // racing this marks it closed.
        status = SerialStartUsbReadAtD0Entry(context);
    }
    if (!NT_SUCCESS(status)) {
        context->CurrentPowerState = static_cast<ULONG>(PreviousState);
        return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS MdmEvtDeviceD0Exit(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState)
{
    PMDM_DEVICE_CONTEXT context = GetMdmDeviceContext(Device);
    // Whether the port is open is read under WaitLock, where a close racing
    // this marks it closed: one of the two stops the reader.
    const NTSTATUS status = SerialStopUsbReadAtD0Exit(context);
    MdmD0ExitInterruptPipe(context);
    SerialSetPowerStateAtD0Exit(context, static_cast<ULONG>(TargetState));
    return status;
}

void MdmClosedInD0(PMDM_DEVICE_CONTEXT Context)
{
    // Class requests still in flight are cancelled with the device target's I/O.
    WDFIOTARGET deviceTarget = WdfUsbTargetDeviceGetIoTarget(Context->Usb.UsbDevice);
    WdfIoTargetStop(deviceTarget, WdfIoTargetCancelSentIo);
    WdfIoTargetStart(deviceTarget);
}

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath)
{
    return SerialDriverCreate(DriverObject, RegistryPath, nullptr);
}

} // namespace x9trmdm
