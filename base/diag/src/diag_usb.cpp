// CDC MDLM function discovery: the diagnostic port finds, in the
// configuration its child presents, the first MDLM interface whose MDLM
// functional descriptor names the diagnostic model, selects a configuration
// of that one interface and keeps its first bulk IN and bulk OUT pipes. The
// function has no interrupt pipe and this driver sends no class requests.
// Every descriptor is read inside the configuration's bytes.
#include "base/diag/src/diag.h"

#include <cstring>

namespace x9trmdlm {

namespace {

constexpr UCHAR USB_CS_INTERFACE = 0x24;
constexpr UCHAR USB_CS_ENDPOINT = 0x25;
// CDC 1.2 table 13: the MDLM functional descriptor; CDC MDLM 6.2 gives it
// bcdVersion at byte 3 and the 16 bytes of bGUID at byte 5.
constexpr UCHAR CDC_MDLM_SUBTYPE = 0x12;
constexpr ULONG kMdlmGuidOffset = 5;
constexpr ULONG kMdlmDescriptorLength = kMdlmGuidOffset + sizeof(kDiagnosticGuid);

BOOLEAN IsDiagnosticInterfaceClass(const USB_INTERFACE_DESCRIPTOR* Interface)
{
    // Communications, Mobile Direct Line Model, protocol 1.
    return Interface->bInterfaceClass == USB_DEVICE_CLASS_COMMUNICATIONS && Interface->bInterfaceSubClass == 0x0A &&
                   Interface->bInterfaceProtocol == 0x01
               ? TRUE
               : FALSE;
}

// The first read request collection the port ever has, with its two requests;
// made only when both are in it.
NTSTATUS CreateReadRequests(WDFDEVICE Device, PDIAG_USB_PART UsbPart)
{
    if (UsbPart->ReadRequestCollection != nullptr) {
        return STATUS_SUCCESS;
    }
    WDFCOLLECTION requests = nullptr;
    NTSTATUS status = SerialCreateCollectionOnce(Device, &requests);
    for (int i = 0; i < 2 && NT_SUCCESS(status); ++i) {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = Device;
        WDFREQUEST request = nullptr;
        status = WdfRequestCreate(&attributes, WdfUsbTargetPipeGetIoTarget(UsbPart->BulkInputPipe), &request);
        if (NT_SUCCESS(status)) {
            status = WdfCollectionAdd(requests, request);
        }
    }
    if (NT_SUCCESS(status)) {
        UsbPart->ReadRequestCollection = requests;
    }
    // What was made before a failure stays, the device's; the next preparation makes a whole new pair.
    return status;
}

} // namespace

BOOLEAN DiagFindMdlmInterface(PDIAG_USB_PART UsbPart)
{
    const auto* configuration = reinterpret_cast<const UCHAR*>(UsbPart->ConfigurationDescriptor);
    const ULONG total = UsbPart->ConfigurationDescriptor->wTotalLength;
    const USB_INTERFACE_DESCRIPTOR* current = nullptr;
    BOOLEAN found = FALSE;
    ULONG offset = UsbPart->ConfigurationDescriptor->bLength;
    while (offset < total) {
        // USB 2.0 9.5: a descriptor is bLength bytes, bDescriptorType the
        // second. One that cannot be read whole ends the walk.
        if (total - offset < 2) {
            break;
        }
        const UCHAR length = configuration[offset];
        const UCHAR type = configuration[offset + 1];
        if (length < 2 || length > total - offset) {
            break;
        }
        const UCHAR* descriptor = configuration + offset;
        if (current == nullptr) {
            if (type == USB_INTERFACE_DESCRIPTOR_TYPE) {
                if (length < sizeof(USB_INTERFACE_DESCRIPTOR)) {
                    break;
                }
                const auto* interface = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(descriptor);
                if (IsDiagnosticInterfaceClass(interface)) {
                    current = interface;
                }
            }
            offset += length;
            continue;
        }
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE) {
            // The next interface: looked at again as one.
            current = nullptr;
            continue;
        }
        if (type == USB_CS_INTERFACE) {
            if (length < 3) {
                break;
            }
            if (descriptor[2] == CDC_MDLM_SUBTYPE) {
                if (length < kMdlmDescriptorLength) {
                    break;
                }
                if (std::memcmp(descriptor + kMdlmGuidOffset, kDiagnosticGuid, sizeof(kDiagnosticGuid)) != 0) {
                    // Another model: the rest of this interface is skipped.
                    current = nullptr;
                } else if (!found) {
                    // A further diagnostic interface is not used.
                    UsbPart->DiagInterfaceDescriptor = const_cast<PUSB_INTERFACE_DESCRIPTOR>(current);
                    found = TRUE;
                }
            }
            // Header, union, MDLM detail and other functional descriptors say nothing here.
        } else if (type != USB_ENDPOINT_DESCRIPTOR_TYPE && type != USB_CS_ENDPOINT) {
            // Not part of an interface: the interface has ended, and this one is skipped.
            current = nullptr;
            continue;
        }
        offset += length;
    }
    return found;
}

NTSTATUS DiagUsbGetInterfaces(WDFDEVICE Device)
{
    PDIAG_USB_PART usb = &GetDiagDeviceContext(Device)->Usb;
    NTSTATUS status =
        SerialRetrieveFunctionDescriptors(usb->UsbDevice, &usb->UsbDeviceDescriptor, &usb->ConfigurationDescriptor);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    usb->DiagInterfaceDescriptor = nullptr;
    if (!DiagFindMdlmInterface(usb)) {
        RecordFailedCheck("MDLM interface check: no interface 02/0A/01 with an MDLM functional descriptor of the "
                          "diagnostic model {C2299FCC-D489-4066-892B-10C341DD98A9}",
                          STATUS_INVALID_DEVICE_STATE);
        return STATUS_INVALID_DEVICE_STATE;
    }

    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_INTERFACES_DESCRIPTORS(&params, usb->ConfigurationDescriptor,
                                                                    &usb->DiagInterfaceDescriptor, 1);
    status = WdfUsbTargetDeviceSelectConfig(usb->UsbDevice, WDF_NO_OBJECT_ATTRIBUTES, &params);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    usb->UsbInterface = WdfUsbTargetDeviceGetInterface(usb->UsbDevice, 0);
    if (usb->UsbInterface == nullptr) {
        RecordFailedCheck("interface check: the selected configuration has no interface", STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }

    // The first bulk pipe of each direction, in the order of the configured
    // pipes; an interrupt pipe, or any other, is not used.
    usb->BulkInputPipe = nullptr;
    usb->BulkOutputPipe = nullptr;
    const UCHAR count = WdfUsbInterfaceGetNumConfiguredPipes(usb->UsbInterface);
    for (UCHAR index = 0; index < count; ++index) {
        WDF_USB_PIPE_INFORMATION information;
        WDF_USB_PIPE_INFORMATION_INIT(&information);
        WDFUSBPIPE pipe = WdfUsbInterfaceGetConfiguredPipe(usb->UsbInterface, index, &information);
        if (pipe == nullptr) {
            continue;
        }
        WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(pipe);
        if (information.PipeType != WdfUsbPipeTypeBulk) {
            continue;
        }
        if (WdfUsbTargetPipeIsInEndpoint(pipe) && usb->BulkInputPipe == nullptr) {
            usb->BulkInputPipe = pipe;
            usb->BulkInputMaxPacketSize = information.MaximumPacketSize;
        }
        if (WdfUsbTargetPipeIsOutEndpoint(pipe) && usb->BulkOutputPipe == nullptr) {
            usb->BulkOutputPipe = pipe;
            usb->BulkOutputMaxPacketSize = information.MaximumPacketSize;
        }
    }
    if (usb->BulkInputPipe == nullptr || usb->BulkOutputPipe == nullptr) {
        RecordFailedCheck("pipe check: the MDLM interface lacks its bulk IN or bulk OUT pipe", STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS DiagUsbInit(WDFDEVICE Device)
{
    PDIAG_USB_PART usb = &GetDiagDeviceContext(Device)->Usb;
    usb->Device = Device;
    NTSTATUS status = SerialCreateUsbTargetOnce(Device, &usb->UsbDevice, &usb->UsbDeviceTraits);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = DiagUsbGetInterfaces(Device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Made at the first preparation and kept until the device goes.
    if (!NT_SUCCESS(status = SerialCreateCollectionOnce(Device, &usb->ReadMemoryCollection)) ||
        !NT_SUCCESS(status = SerialCreateCollectionOnce(Device, &usb->FreeReadMemoryCollection)) ||
        !NT_SUCCESS(status = CreateReadRequests(Device, usb)) ||
        !NT_SUCCESS(status = SerialCreateCollectionOnce(Device, &usb->WriteRequestCollection))) {
        return status;
    }
    return STATUS_SUCCESS;
}

} // namespace x9trmdlm
