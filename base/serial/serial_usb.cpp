// The function's descriptors as a port driver reads them from its child:
// the device descriptor, which must say communications device class, and
// the configuration descriptor, kept only within the bytes that came back.
// Compiled into the port drivers, beside their frame.
#include "base/serial/serial.h"

namespace X9TR_DRIVER_NAMESPACE {

NTSTATUS SerialRetrieveFunctionDescriptors(WDFUSBDEVICE UsbDevice, PUSB_DEVICE_DESCRIPTOR DeviceDescriptor,
                                           PUSB_CONFIGURATION_DESCRIPTOR* Configuration)
{
    WdfUsbTargetDeviceGetDeviceDescriptor(UsbDevice, DeviceDescriptor);
    if (DeviceDescriptor->bDeviceClass != USB_DEVICE_CLASS_COMMUNICATIONS) {
        RecordFailedCheck("device class check: the function's device class is not 02 (communications)",
                          STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }

    USHORT size = 0;
    NTSTATUS status = WdfUsbTargetDeviceRetrieveConfigDescriptor(UsbDevice, nullptr, &size);
    if (status != STATUS_BUFFER_TOO_SMALL || size == 0) {
        // A size query cannot succeed without a buffer; if one claims to, nothing was learnt.
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = UsbDevice;
    WDFMEMORY memory = nullptr;
    PVOID buffer = nullptr;
    status = WdfMemoryCreate(&attributes, NonPagedPool, SERIAL_POOL_TAG, size, &memory, &buffer);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = WdfUsbTargetDeviceRetrieveConfigDescriptor(UsbDevice, buffer, &size);
    if (!NT_SUCCESS(status)) {
        WdfObjectDelete(memory);
        return status;
    }
    if (size < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        WdfObjectDelete(memory);
        RecordFailedCheck("configuration check: the configuration descriptor is shorter than 9 bytes",
                          STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    auto* configuration = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(buffer);
    // Every walk of the function's descriptors ends at wTotalLength; it may
    // not claim more bytes than came back.
    if (configuration->wTotalLength > size) {
        configuration->wTotalLength = size;
    }
    *Configuration = configuration;
    return STATUS_SUCCESS;
}

NTSTATUS SerialCreateUsbTargetOnce(WDFDEVICE Device, WDFUSBDEVICE* UsbDevice, PULONG Traits)
{
    if (*UsbDevice == nullptr) {
        const NTSTATUS status = WdfUsbTargetDeviceCreate(Device, WDF_NO_OBJECT_ATTRIBUTES, UsbDevice);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    // For information only: a failure to read them keeps the traits read before.
    WDF_USB_DEVICE_INFORMATION information;
    WDF_USB_DEVICE_INFORMATION_INIT(&information);
    if (NT_SUCCESS(WdfUsbTargetDeviceRetrieveInformation(*UsbDevice, &information))) {
        *Traits = information.Traits;
    }
    return STATUS_SUCCESS;
}

NTSTATUS SerialCreateCollectionOnce(WDFDEVICE Device, WDFCOLLECTION* Collection)
{
    if (*Collection != nullptr) {
        return STATUS_SUCCESS;
    }
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Device;
    return WdfCollectionCreate(&attributes, Collection);
}

} // namespace X9TR_DRIVER_NAMESPACE
