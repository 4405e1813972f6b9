// The adapter's control device, "\Device\CdcNcm<n>" with its link
// "\DosDevices\CdcNcm<n>" (n = pool record + 1): programs open and close it;
// it carries no data and no control codes.
#include "cdcncm/ndis6/ncm.h"

namespace x9trzvncm {
namespace {

// Protected DACL: all access for the local system, administrators and
// interactive users.
constexpr const WCHAR* kControlSddl = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;IU)";

} // namespace

// Builds the device name and link from SlotIndex + 1, so record 0 gives \Device\CdcNcm1 and
// \DosDevices\CdcNcm1, then registers the device with NDIS.
NTSTATUS NcmRegisterControlDevice(PADAPTER_CONTEXT Adapter)
{
    WCHAR nameBuffer[128];
    WCHAR linkBuffer[128];
    // Length starts at 0 and MaximumLength is in bytes (256), so the printf formats straight into
    // the stack buffer; a name that does not fit fails the call.
    UNICODE_STRING name{0, sizeof(nameBuffer), nameBuffer};
    UNICODE_STRING link{0, sizeof(linkBuffer), linkBuffer};
    NTSTATUS status = RtlUnicodeStringPrintf(&name, u"\\Device\\CdcNcm%d", static_cast<int>(Adapter->SlotIndex + 1));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = RtlUnicodeStringPrintf(&link, u"\\DosDevices\\CdcNcm%d", static_cast<int>(Adapter->SlotIndex + 1));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UNICODE_STRING sddl;
    RtlInitUnicodeString(&sddl, kControlSddl);

    // Only create and close get a handler; every other entry is null.
    PDRIVER_DISPATCH dispatch[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
    dispatch[IRP_MJ_CREATE] = NcmControlDispatch;
    dispatch[IRP_MJ_CLOSE] = NcmControlDispatch;

    NDIS_DEVICE_OBJECT_ATTRIBUTES attributes;
    NdisZeroMemory(&attributes, sizeof(attributes));
    attributes.Header.Type = NDIS_OBJECT_TYPE_DEVICE_OBJECT_ATTRIBUTES;
    attributes.Header.Revision = NDIS_DEVICE_OBJECT_ATTRIBUTES_REVISION_1;
    attributes.Header.Size = NDIS_SIZEOF_DEVICE_OBJECT_ATTRIBUTES_REVISION_1;
    attributes.DeviceName = &name;
    attributes.SymbolicName = &link;
    attributes.MajorFunctions = dispatch;
    attributes.ExtensionSize = 0;
    attributes.DefaultSDDLString = &sddl;
    attributes.DeviceClassGuid = nullptr;
    // The device object and handle are kept in the adapter record.
    return NdisRegisterDeviceEx(Adapter->AdapterHandle, &attributes, &Adapter->ControlDeviceObject,
                                &Adapter->ControlDeviceHandle);
}

// Completes each IRP at once with no bytes: create and close succeed, and any other major code
// fails.
NTSTATUS NcmControlDispatch(PDEVICE_OBJECT, PIRP Irp)
{
    const UCHAR major = IoGetCurrentIrpStackLocation(Irp)->MajorFunction;
    const NTSTATUS status = major == IRP_MJ_CREATE || major == IRP_MJ_CLOSE ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    Irp->IoStatus.Information = 0;
    Irp->IoStatus.Status = status;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

} // namespace x9trzvncm
