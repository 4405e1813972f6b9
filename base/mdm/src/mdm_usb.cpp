// CDC ACM function discovery: the modem port finds the ACM communication
// interface and its data interface in the configuration its child presents,
// checks their functional descriptors (CDC 1.2, PSTN subclass) and keeps the
// interrupt, bulk IN and bulk OUT pipes. Everything is read inside the
// configuration descriptor's bytes.
#include "base/mdm/src/mdm.h"

namespace x9trmdm {

namespace {

// Class-specific interface descriptor type and the three functional-descriptor subtypes that
// WalkInterface reads. The transfer types are the low two bits of an endpoint's bmAttributes.
constexpr UCHAR CS_INTERFACE = 0x24;
constexpr UCHAR CDC_CALL_MANAGEMENT = 0x01;
constexpr UCHAR CDC_ABSTRACT_CONTROL_MANAGEMENT = 0x02;
constexpr UCHAR CDC_UNION = 0x06;
constexpr UCHAR TRANSFER_TYPE_BULK = 2;
constexpr UCHAR TRANSFER_TYPE_INTERRUPT = 3;

// What the descriptors between one interface descriptor and the next say.
struct InterfaceWalk {
    // Set when any endpoint in the walked block is an interrupt endpoint; its direction is not
    // looked at here.
    BOOLEAN InterruptEndpoint = FALSE;
    // Counts bulk endpoints of either direction. A data interface needs two, and
    // MdmUsbGetInterfaces later needs one of them IN and one OUT.
    ULONG BulkEndpoints = 0;
    // bmCapabilities and bDataInterface of the Call Management descriptor. Both stay 0 when that
    // descriptor is absent, which makes the caller reject the interface.
    UCHAR CallCapabilities = 0;
    UCHAR DataInterfaceNumber = 0;
    UCHAR AcmCapabilities = 0;
    // Interface numbers from a Union descriptor, from byte 4 onward. A descriptor of at most 255
    // bytes gives at most 251 of them, so the array is never overrun.
    UCHAR Subordinates[255] = {};
    ULONG SubordinateCount = 0;
};

// Walks the descriptors after Interface, each by its bLength, up to the
// next interface descriptor, a zero length or one that runs past the end.
void WalkInterface(const UCHAR* Configuration, USHORT TotalLength, const UCHAR* Interface, InterfaceWalk* Walk)
{
    // The walk starts behind the interface descriptor itself. If that descriptor has zero length
    // or runs past wTotalLength, Walk keeps its defaults and the interface is rejected.
    const UCHAR* end = Configuration + TotalLength;
    if (Interface + Interface[0] > end || Interface[0] == 0) {
        return;
    }
    const UCHAR* p = Interface + Interface[0];
    // wTotalLength is a USHORT, so the bytes left after the interface descriptor always fit in
    // one.
    auto left = static_cast<USHORT>(end - p);
    // Two bytes are needed to read a descriptor's bLength and bDescriptorType.
    while (left >= 2) {
        const UCHAR length = p[0];
        const UCHAR type = p[1];
        // A zero length would never advance p, and a length beyond what is left is cut off. The
        // next interface descriptor, an alternate setting included, ends this interface's block.
        if (length == 0 || length > left || type == USB_INTERFACE_DESCRIPTOR_TYPE) {
            break;
        }
        // bmAttributes sits at offset 3, so a shorter endpoint descriptor is passed over.
        if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && length >= 4) {
            // For example, bmAttributes 0x03 gives an interrupt endpoint and 0x02 a bulk one.
            const UCHAR transfer = p[3] & 0x3;
            if (transfer == TRANSFER_TYPE_INTERRUPT) {
                Walk->InterruptEndpoint = TRUE;
            } else if (transfer == TRANSFER_TYPE_BULK) {
                ++Walk->BulkEndpoints;
            }
        } else if (type == CS_INTERFACE && length >= 3) {
            const UCHAR subtype = p[2];
            // Call Management carries bmCapabilities at offset 3 and bDataInterface at offset 4,
            // so it needs 5 bytes.
            if (subtype == CDC_CALL_MANAGEMENT && length >= 5) {
                Walk->CallCapabilities = p[3];
                Walk->DataInterfaceNumber = p[4];
            } else if (subtype == CDC_ABSTRACT_CONTROL_MANAGEMENT && length >= 4) {
                Walk->AcmCapabilities = p[3];
            } else if (subtype == CDC_UNION && length >= 4) {
                // A later Union descriptor replaces an earlier one. Byte 3 is the controlling
                // interface and is not kept; a 5-byte Union, for example, yields one subordinate,
                // p[4].
                Walk->SubordinateCount = 0;
                for (UCHAR i = 4; i < length; ++i) {
                    Walk->Subordinates[Walk->SubordinateCount++] = p[i];
                }
            }
        }
        // Advancing by bLength and shrinking left by the same amount keeps p + left equal to the
        // end of the configuration.
        p += length;
        left = static_cast<USHORT>(left - length);
    }
}

} // namespace

// Judges one candidate communication interface. It checks that the descriptor lies inside the
// configuration, walks its block, tests the call management, ACM and interrupt-endpoint
// requirements and the Union's list, then finds the data interface and counts its bulk endpoints.
// UsbPart's descriptors are written only when every test passes.
BOOLEAN MdmGetInterfacesCdcAcm(PMDM_USB_PART UsbPart, PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor)
{
    if (UsbPart == nullptr || InterfaceDescriptor == nullptr || UsbPart->ConfigurationDescriptor == nullptr) {
        return FALSE;
    }
    auto* configuration = reinterpret_cast<const UCHAR*>(UsbPart->ConfigurationDescriptor);
    const USHORT total = UsbPart->ConfigurationDescriptor->wTotalLength;
    auto* interface = reinterpret_cast<const UCHAR*>(InterfaceDescriptor);
    // The whole interface descriptor must lie within wTotalLength, since WalkInterface reads its
    // bLength.
    if (interface < configuration || interface + sizeof(USB_INTERFACE_DESCRIPTOR) > configuration + total) {
        return FALSE;
    }

    InterfaceWalk walk;
    WalkInterface(configuration, total, interface, &walk);

    // The device handles call management, over the data class interface;
    // SET/GET_LINE_CODING, SET_CONTROL_LINE_STATE and SERIAL_STATE.
    BOOLEAN accepted = (walk.CallCapabilities & 0x03) == 0x03 && (walk.AcmCapabilities & 0x02) != 0 &&
                       walk.InterruptEndpoint;
    // Without a Union descriptor, the data interface named by Call Management is taken as it
    // stands. With one, it must be listed: for example, subordinates {1} and bDataInterface 1
    // pass.
    if (accepted && walk.SubordinateCount != 0) {
        BOOLEAN listed = FALSE;
        for (ULONG i = 0; i < walk.SubordinateCount; ++i) {
            listed = listed || walk.Subordinates[i] == walk.DataInterfaceNumber;
        }
        accepted = listed;
    }
    // These two flags are written for every candidate, rejected ones included. After a successful
    // search they hold the accepted interface's capabilities; after a failed one they hold the
    // last candidate's.
    UsbPart->AcmCommFeatureSupported = (walk.AcmCapabilities & 0x01) != 0 ? TRUE : FALSE;
    UsbPart->AcmSendBreakSupported = (walk.AcmCapabilities & 0x04) != 0 ? TRUE : FALSE;
    if (!accepted) {
        return FALSE;
    }

    // Searches the whole configuration for the named interface at alternate setting 0 with class
    // 0x0A, subclass 0 and protocol 0.
    PUSB_INTERFACE_DESCRIPTOR data = USBD_ParseConfigurationDescriptorEx(
        UsbPart->ConfigurationDescriptor, UsbPart->ConfigurationDescriptor, walk.DataInterfaceNumber, 0, 0x0A, 0x00, 0x00);
    if (data == nullptr) {
        return FALSE;
    }
    InterfaceWalk dataWalk;
    WalkInterface(configuration, total, reinterpret_cast<const UCHAR*>(data), &dataWalk);
    // Two bulk endpoints are required here whatever their directions.
    if (dataWalk.BulkEndpoints < 2) {
        return FALSE;
    }
    UsbPart->CommInterfaceDescriptor = InterfaceDescriptor;
    UsbPart->DataInterfaceDescriptor = data;
    return TRUE;
}

// Tries every interface of class 02, subclass 02 and protocol 01 in turn, whatever its number or
// alternate setting, until MdmGetInterfacesCdcAcm accepts one.
BOOLEAN MdmFindCdcAcmInterface(PMDM_USB_PART UsbPart)
{
    // ACM interfaces with AT commands, in configuration order; after a
    // rejected one the search goes on behind its interface descriptor.
    PVOID start = UsbPart->ConfigurationDescriptor;
    for (;;) {
        PUSB_INTERFACE_DESCRIPTOR found =
            USBD_ParseConfigurationDescriptorEx(UsbPart->ConfigurationDescriptor, start, -1, -1, 0x02, 0x02, 0x01);
        if (found == nullptr) {
            return FALSE;
        }
        if (MdmGetInterfacesCdcAcm(UsbPart, found)) {
            return TRUE;
        }
        // A zero bLength still moves the start by one byte, so each pass searches further on and
        // the loop ends. For example, if interface 0 is rejected, the next search begins just
        // behind its descriptor.
        start = reinterpret_cast<PUCHAR>(found) + (found->bLength != 0 ? found->bLength : 1);
    }
}

// Returns the first configured pipe of the interface, in index order, that matches both type and
// direction. *Pipe is null when none matches, and PipeInformation may be null.
BOOLEAN MdmGetPipeHandle(PMDM_USB_PART, WDFUSBINTERFACE Interface, WDF_USB_PIPE_TYPE PipeType, BOOLEAN IsInput,
                         WDFUSBPIPE* Pipe, PWDF_USB_PIPE_INFORMATION PipeInformation)
{
    *Pipe = nullptr;
    const UCHAR count = WdfUsbInterfaceGetNumConfiguredPipes(Interface);
    for (UCHAR index = 0; index < count; ++index) {
        WDF_USB_PIPE_INFORMATION information;
        WDF_USB_PIPE_INFORMATION_INIT(&information);
        WDFUSBPIPE pipe = WdfUsbInterfaceGetConfiguredPipe(Interface, index, &information);
        // The direction test is folded to TRUE or FALSE so that it can be compared with IsInput,
        // which callers pass as TRUE or FALSE.
        if (pipe != nullptr && information.PipeType == PipeType &&
            (WdfUsbTargetPipeIsInEndpoint(pipe) ? TRUE : FALSE) == IsInput) {
            *Pipe = pipe;
            if (PipeInformation != nullptr) {
                *PipeInformation = information;
            }
            return TRUE;
        }
    }
    return FALSE;
}

namespace {

// The two bulk-in read requests the port ever has, made with the bulk IN
// pipe as their target and kept in ReadRequestCollection.
NTSTATUS CreateReadRequests(WDFDEVICE Device, PMDM_USB_PART UsbPart)
{
    // The collection is made only on the first preparation; later ones find it and only top up the
    // requests.
    NTSTATUS status = SerialCreateCollectionOnce(Device, &UsbPart->ReadRequestCollection);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Made once; a preparation that failed half way is completed by the next.
    while (WdfCollectionGetCount(UsbPart->ReadRequestCollection) < 2) {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = Device;
        WDFREQUEST request = nullptr;
        // CreateReadRequests runs after MdmUsbGetInterfaces in MdmUsbInit, so BulkInputPipe is set
        // when each request is bound to that pipe's target.
        status = WdfRequestCreate(&attributes, WdfUsbTargetPipeGetIoTarget(UsbPart->BulkInputPipe), &request);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        status = WdfCollectionAdd(UsbPart->ReadRequestCollection, request);
        if (!NT_SUCCESS(status)) {
            // A request that could not be kept is deleted, so the count matches the requests held
            // and the next preparation makes the missing one.
            WdfObjectDelete(request);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

} // namespace

// Prepares the port's USB side in a fixed order: the USB target, then interface discovery and
// config selection, which set the pipes, then the collections and read requests that need the bulk
// IN pipe, the control lock and the interrupt pipe's continuous reader. The Once helpers and the
// null check on the lock let a repeated preparation keep what already exists.
NTSTATUS MdmUsbInit(WDFDEVICE Device)
{
    PMDM_DEVICE_CONTEXT context = GetMdmDeviceContext(Device);
    PMDM_USB_PART usb = &context->Usb;
    // MdmEvtUsbInterruptPipeReadComplete receives this part as its context and gets back to the
    // device context through Device.
    usb->Device = Device;
    NTSTATUS status = SerialCreateUsbTargetOnce(Device, &usb->UsbDevice, &usb->UsbDeviceTraits);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = MdmUsbGetInterfaces(Device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Evaluation stops at the first failure, and status then holds that step's code.
    if (!NT_SUCCESS(status = SerialCreateCollectionOnce(Device, &usb->ReadMemoryCollection)) ||
        !NT_SUCCESS(status = SerialCreateCollectionOnce(Device, &usb->FreeReadMemoryCollection)) ||
        !NT_SUCCESS(status = CreateReadRequests(Device, usb)) ||
        !NT_SUCCESS(status = SerialCreateCollectionOnce(Device, &usb->PendingReadRequestCollection)) ||
        !NT_SUCCESS(status = SerialCreateCollectionOnce(Device, &usb->WriteRequestCollection)) ||
        !NT_SUCCESS(status = SerialCreateCollectionOnce(Device, &usb->ControlRequestCollection))) {
        return status;
    }
    // Made once and kept. The control-transfer completion and queue stop or resume hold it, so a
    // request is never seen half completed.
    if (usb->ControlSyncSpinLock == nullptr) {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = Device;
        status = WdfSpinLockCreate(&attributes, &usb->ControlSyncSpinLock);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    WDF_USB_CONTINUOUS_READER_CONFIG reader;
    WDF_USB_CONTINUOUS_READER_CONFIG_INIT(&reader, MdmEvtUsbInterruptPipeReadComplete, usb,
                                          usb->InterruptPipeInfo.MaximumPacketSize);
    // With no header or trailer, each buffer handed to the completion starts with notification
    // bytes.
    reader.HeaderLength = 0;
    reader.TrailerLength = 0;
    // One read at a time, so notifications are handled in the order the handset sends them.
    reader.NumPendingReads = 1;
    reader.BufferAttributes = WDF_NO_OBJECT_ATTRIBUTES;
    reader.EvtUsbTargetPipeReadersFailed = MdmEvtUsbInterruptPipeReadersFailed;
    return WdfUsbTargetPipeConfigContinuousReader(usb->InterruptPipe, &reader);
}

// Reads the descriptors, picks the ACM function, selects the configuration and then maps the
// interrupt, bulk IN and bulk OUT pipes to the interfaces found. The result is STATUS_UNSUCCESSFUL
// if any is missing.
NTSTATUS MdmUsbGetInterfaces(WDFDEVICE Device)
{
    PMDM_USB_PART usb = &GetMdmDeviceContext(Device)->Usb;
    NTSTATUS status =
        SerialRetrieveFunctionDescriptors(usb->UsbDevice, &usb->UsbDeviceDescriptor, &usb->ConfigurationDescriptor);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // Cleared first so a failed search leaves no descriptor from an earlier preparation.
    usb->CommInterfaceDescriptor = nullptr;
    usb->DataInterfaceDescriptor = nullptr;
    if (!MdmFindCdcAcmInterface(usb)) {
        RecordFailedCheck("ACM interface check: no ACM interface (02/02/01) that handles call management over "
                          "its data interface (call management capabilities 0x03), supports the line requests "
                          "(ACM capabilities bit 0x02), has an interrupt pipe and a data interface with two bulk "
                          "pipes",
                          STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }

    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
    // With a count of 0 and no setting pairs, the framework configures every interface of the
    // configuration.
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_MULTIPLE_INTERFACES(&params, 0, nullptr);
    status = WdfUsbTargetDeviceSelectConfig(usb->UsbDevice, WDF_NO_OBJECT_ATTRIBUTES, &params);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    usb->InterruptPipe = nullptr;
    usb->BulkInputPipe = nullptr;
    usb->BulkOutputPipe = nullptr;
    const UCHAR count = WdfUsbTargetDeviceGetNumInterfaces(usb->UsbDevice);
    for (UCHAR index = 0; index < count; ++index) {
        WDFUSBINTERFACE interface = WdfUsbTargetDeviceGetInterface(usb->UsbDevice, index);
        if (interface == nullptr) {
            continue;
        }
        const BYTE number = WdfUsbInterfaceGetInterfaceNumber(interface);
        WDFUSBPIPE pipe = nullptr;
        WDF_USB_PIPE_INFORMATION information;
        // CommInterfaceDescriptor and DataInterfaceDescriptor are both non-null here, because
        // MdmFindCdcAcmInterface succeeded.
        if (number == usb->CommInterfaceDescriptor->bInterfaceNumber) {
            usb->CommInterface = interface;
            usb->InterruptPipe = nullptr;
            if (MdmGetPipeHandle(usb, interface, WdfUsbPipeTypeInterrupt, TRUE, &pipe, &information)) {
                // Lets reads and writes on the pipe use buffers that are not a multiple of its
                // maximum packet size.
                WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(pipe);
                usb->InterruptPipe = pipe;
                usb->InterruptPipeInfo = information;
            }
        } else if (number == usb->DataInterfaceDescriptor->bInterfaceNumber) {
            usb->DataInterface = interface;
            // Each pipe is cleared before its search so a handle from an earlier preparation
            // cannot remain.
            usb->BulkOutputPipe = nullptr;
            if (MdmGetPipeHandle(usb, interface, WdfUsbPipeTypeBulk, FALSE, &pipe, &information)) {
                WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(pipe);
                usb->BulkOutputPipe = pipe;
                usb->BulkOutputMaxPacketSize = information.MaximumPacketSize;
            }
            usb->BulkInputPipe = nullptr;
            if (MdmGetPipeHandle(usb, interface, WdfUsbPipeTypeBulk, TRUE, &pipe, &information)) {
                WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(pipe);
                usb->BulkInputPipe = pipe;
                usb->BulkInputMaxPacketSize = information.MaximumPacketSize;
            }
        }
    }
    // Any of the three left null, for example a data interface with two bulk IN endpoints, fails
    // the preparation.
    if (usb->InterruptPipe == nullptr || usb->BulkOutputPipe == nullptr || usb->BulkInputPipe == nullptr) {
        RecordFailedCheck("pipe check: the function lacks its interrupt IN, bulk IN or bulk OUT pipe",
                          STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

} // namespace x9trmdm
