// The framework's USB interfaces and pipes: the objects a configuration's
// selection makes, a setting selected on one interface, and requests
// formatted for a pipe's bulk or interrupt transfers, resets and aborts.
#include "platform/kernel/failure_record.h"
#include "platform/platform.h"
#include "platform/wdf/memory_object.h"
#include "platform/wdf/request.h"
#include "platform/wdf/usb_target.h"

#include <cstddef>
#include <cstring>
#include <vector>

namespace platform::wdf {

UsbInterface* ResolveInterface(WDFUSBINTERFACE handle, const char* operation)
{
    // Unresolved or wrong-kind handles give nullptr, and callers below answer those with a neutral
    // value.
    return Platform::Current().Objects().ResolveAs<UsbInterface>(handle, ObjectKind::UsbInterface, operation);
}

UsbPipe* ResolvePipe(WDFUSBPIPE handle, const char* operation)
{
    // A pipe is an IoTarget. The handle resolves as a target and is then narrowed. A valid target
    // that is not a pipe is reported as the wrong type and yields nullptr, like a bad handle.
    auto* target = Platform::Current().Objects().ResolveAs<IoTarget>(handle, ObjectKind::IoTarget, operation);
    auto* pipe = dynamic_cast<UsbPipe*>(target);
    if (target != nullptr && pipe == nullptr) {
        GetVerifier().Report(VerifierRule::WrongObjectType, std::string(operation) + " takes a USB pipe handle");
    }
    return pipe;
}

NTSTATUS AddPipes(UsbDevice& usb, UsbInterface& interface, const USBD_INTERFACE_INFORMATION& info)
{
    // Makes one pipe object per entry of info.Pipes. On an insert failure the loop stops, and the
    // pipes added so far stay in interface.Pipes.
    for (ULONG i = 0; i < info.NumberOfPipes; ++i) {
        auto pipe = std::make_unique<UsbPipe>();
        pipe->Interface = &interface;
        pipe->Information = info.Pipes[i];
        // The pipe sends to the device's lower device, so its URBs go down the stack and not back
        // into this driver.
        pipe->Target = usb.Owner->DeviceObject.LowerDevice;
        // Pipes belong to their interface's selection. They are deleted when a new selection or
        // setting replaces them, not by the driver.
        pipe->SetDriverMayDelete(false);
        UsbPipe* raw = pipe.get();
        const NTSTATUS status = Platform::Current().Objects().Insert(std::move(pipe), nullptr, &interface);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // A pipe is added to the list only after a successful insert, so Pipes holds only live
        // objects.
        interface.Pipes.push_back(raw);
    }
    return STATUS_SUCCESS;
}

// The part of a memory object a transfer uses: the whole memory, or the
// range Offset names, which must lie inside it.
NTSTATUS MemoryRange(WDFMEMORY memory, const WDFMEMORY_OFFSET* offset, std::byte** buffer, std::size_t* length)
{
    std::size_t size = 0;
    // WdfMemoryGetBuffer reports the memory's full size, which is the length used when no offset
    // is given.
    auto* bytes = static_cast<std::byte*>(WdfMemoryGetBuffer(memory, &size));
    if (offset == nullptr) {
        *buffer = bytes;
        *length = size;
        return STATUS_SUCCESS;
    }
    // The range is checked without adding offset and length, which could overflow. With size 100,
    // BufferOffset 90 and BufferLength 20, 20 > 100 - 90 and the range is refused.
    if (offset->BufferOffset > size || offset->BufferLength > size - offset->BufferOffset) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    *buffer = bytes + offset->BufferOffset;
    *length = offset->BufferLength;
    return STATUS_SUCCESS;
}

// The interface and pipe objects of a selection replace those of the last one.
NTSTATUS MakeInterfaceObjects(UsbDevice& usb)
{
    auto& objects = Platform::Current().Objects();
    // Interfaces of the previous selection are deleted unless already deleted; their pipes are
    // their children.
    for (UsbInterface* old : usb.Interfaces) {
        if (!old->IsDeleted()) {
            objects.Delete(*old);
        }
    }
    usb.Interfaces.clear();
    // Each entry is a byte buffer holding one USBD_INTERFACE_INFORMATION as the selection returned
    // it, with its pipe array after it.
    for (const auto& entry : usb.SelectedInterfaces) {
        const auto* info = reinterpret_cast<const USBD_INTERFACE_INFORMATION*>(entry.data());
        auto interface = std::make_unique<UsbInterface>();
        interface->Usb = &usb;
        interface->InterfaceNumber = info->InterfaceNumber;
        interface->SettingIndex = info->AlternateSetting;
        interface->UsbdHandle = info->InterfaceHandle;
        // Interfaces, like pipes, are the framework's; the driver may not delete them.
        interface->SetDriverMayDelete(false);
        UsbInterface* raw = interface.get();
        NTSTATUS status = objects.Insert(std::move(interface), nullptr, &usb);
        // A failure here or in AddPipes leaves usb.Interfaces with the interfaces made so far.
        if (!NT_SUCCESS(status)) {
            return status;
        }
        usb.Interfaces.push_back(raw);
        status = AddPipes(usb, *raw, *info);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}
} // namespace platform::wdf

using platform::Platform;
using platform::wdf::UsbDevice;
using platform::wdf::UsbInterface;
using platform::wdf::UsbPipe;

BYTE WdfUsbInterfaceGetInterfaceNumber(WDFUSBINTERFACE UsbInterfaceHandle)
{
    UsbInterface* interface = platform::wdf::ResolveInterface(UsbInterfaceHandle, "WdfUsbInterfaceGetInterfaceNumber");
    // An unresolved handle reads as interface 0.
    return interface != nullptr ? interface->InterfaceNumber : 0;
}

BYTE WdfUsbInterfaceGetNumConfiguredPipes(WDFUSBINTERFACE UsbInterfaceHandle)
{
    UsbInterface* interface = platform::wdf::ResolveInterface(UsbInterfaceHandle, "WdfUsbInterfaceGetNumConfiguredPipes");
    // The pipe count is narrowed to BYTE for the framework's return type.
    return interface != nullptr ? static_cast<BYTE>(interface->Pipes.size()) : 0;
}

BYTE WdfUsbInterfaceGetConfiguredSettingIndex(WDFUSBINTERFACE UsbInterfaceHandle)
{
    UsbInterface* interface = platform::wdf::ResolveInterface(UsbInterfaceHandle, "WdfUsbInterfaceGetConfiguredSettingIndex");
    return interface != nullptr ? interface->SettingIndex : 0;
}

namespace {

void FillPipeInformation(const UsbPipe& pipe, PWDF_USB_PIPE_INFORMATION info)
{
    // Size is set, so a caller's info needs no preparation. A pipe type outside the four cases
    // leaves PipeType as the caller had it.
    info->Size = sizeof(WDF_USB_PIPE_INFORMATION);
    info->MaximumPacketSize = pipe.Information.MaximumPacketSize;
    info->EndpointAddress = pipe.Information.EndpointAddress;
    info->Interval = pipe.Information.Interval;
    info->SettingIndex = pipe.Interface->SettingIndex;
    info->MaximumTransferSize = pipe.Information.MaximumTransferSize;
    switch (pipe.Information.PipeType) {
    case UsbdPipeTypeControl: info->PipeType = WdfUsbPipeTypeControl; break;
    case UsbdPipeTypeIsochronous: info->PipeType = WdfUsbPipeTypeIsochronous; break;
    case UsbdPipeTypeBulk: info->PipeType = WdfUsbPipeTypeBulk; break;
    case UsbdPipeTypeInterrupt: info->PipeType = WdfUsbPipeTypeInterrupt; break;
    }
}

NTSTATUS FormatTransfer(WDFUSBPIPE PipeHandle, WDFREQUEST RequestHandle, WDFMEMORY MemoryHandle, PWDFMEMORY_OFFSET Offset,
                        bool read, const char* operation)
{
    // Both handles are resolved before either is checked, so each bad handle is reported under
    // this operation's name.
    UsbPipe* pipe = platform::wdf::ResolvePipe(PipeHandle, operation);
    platform::wdf::Request* request = platform::wdf::ResolveRequest(RequestHandle, operation);
    // A write with no memory at all is a zero-length transfer; a read needs a buffer.
    if (pipe == nullptr || request == nullptr || (MemoryHandle == nullptr && read)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The endpoint's direction bit must match the call. A read on an OUT pipe, or a write on an IN
    // pipe, is refused before anything is changed.
    const bool in = USB_ENDPOINT_DIRECTION_IN(pipe->Information.EndpointAddress);
    if (in != read) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    std::byte* buffer = nullptr;
    std::size_t length = 0;
    // A write without memory keeps buffer null and length 0, giving a zero-length transfer.
    if (MemoryHandle != nullptr) {
        const NTSTATUS ranged = platform::wdf::MemoryRange(MemoryHandle, Offset, &buffer, &length);
        if (!NT_SUCCESS(ranged)) {
            return ranged;
        }
    }
    // The offset kept for the completion report is 0 when no range was given.
    const std::size_t offset = Offset != nullptr ? Offset->BufferOffset : 0;
    // TransferBufferLength is a ULONG, so a range longer than 32 bits can hold is refused, not
    // truncated.
    if (length > 0xFFFFFFFFu) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    // The URB goes in the next stack location, so the request's IRP must have one below the
    // current.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(request->Irp);
    if (next == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The URB is kept in storage the request owns, so it lives as long as the request. A second
    // format replaces it. The size is rounded up to whole max_align_t units: a 72-byte structure
    // with 16-byte units takes (72 + 15) / 16 = 5 units.
    request->UrbStorage = std::make_unique<std::max_align_t[]>(
        (sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER) + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t));
    std::memset(request->UrbStorage.get(), 0, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
    auto* urb = reinterpret_cast<URB*>(request->UrbStorage.get());
    auto& transfer = urb->UrbBulkOrInterruptTransfer;
    transfer.Hdr.Length = sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
    transfer.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    transfer.PipeHandle = pipe->Information.PipeHandle;
    // Reads accept a short transfer from the device; writes do not set that flag.
    transfer.TransferFlags = read ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : USBD_TRANSFER_DIRECTION_OUT;
    transfer.TransferBufferLength = static_cast<ULONG>(length);
    transfer.TransferBuffer = buffer;
    // The whole next stack location is cleared before it is set as an internal device control that
    // submits the URB, so nothing from an earlier use remains.
    std::memset(next, 0, sizeof(*next));
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    request->Formatted = true;
    // The completion report is reset, so a request formatted before for another kind of transfer
    // keeps no stale fields.
    request->UsbCompletion = WDF_USB_REQUEST_COMPLETION_PARAMS{};
    request->UsbCompletion.Type = read ? WdfUsbRequestTypePipeRead : WdfUsbRequestTypePipeWrite;
    if (read) {
        request->UsbCompletion.Parameters.PipeRead.Buffer = MemoryHandle;
        request->UsbCompletion.Parameters.PipeRead.Offset = offset;
    } else {
        request->UsbCompletion.Parameters.PipeWrite.Buffer = MemoryHandle;
        request->UsbCompletion.Parameters.PipeWrite.Offset = offset;
    }
    return STATUS_SUCCESS;
}

NTSTATUS PipeRequestSynchronously(WDFUSBPIPE PipeHandle, PWDF_REQUEST_SEND_OPTIONS Options, USHORT function,
                                  const char* operation)
{
    // The request handle the public calls take is not used: these requests are built here and sent
    // on their own.
    UsbPipe* pipe = platform::wdf::ResolvePipe(PipeHandle, operation);
    if (pipe == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Resetting or aborting a pipe is what a driver does while its target
    // is stopped: a stopped target lets them by (a purged or closed one not).
    if (!pipe->Accepts((Options != nullptr ? Options->Flags : 0) | WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // The URB is zeroed, and only the pipe-request header and pipe handle are filled in. The
    // function code decides between reset and abort.
    URB urb{};
    urb.UrbPipeRequest.Hdr.Length = sizeof(_URB_PIPE_REQUEST);
    urb.UrbPipeRequest.Hdr.Function = function;
    urb.UrbPipeRequest.PipeHandle = pipe->Information.PipeHandle;
    // SendTimeout takes any time-out from the options. NoteIfFailed passes the status through and
    // notes it under the operation's name when it fails.
    return platform::NoteIfFailed(operation,
                                  platform::wdf::SendUrb(pipe->Target, &urb, platform::wdf::SendTimeout(Options)));
}

} // namespace

WDFUSBPIPE WdfUsbInterfaceGetConfiguredPipe(WDFUSBINTERFACE UsbInterfaceHandle, UCHAR PipeIndex,
                                            PWDF_USB_PIPE_INFORMATION PipeInfo)
{
    UsbInterface* interface = platform::wdf::ResolveInterface(UsbInterfaceHandle, "WdfUsbInterfaceGetConfiguredPipe");
    // An index past the configured pipes gives nullptr, and PipeInfo is then left untouched.
    if (interface == nullptr || PipeIndex >= interface->Pipes.size()) {
        return nullptr;
    }
    UsbPipe* pipe = interface->Pipes[PipeIndex];
    if (PipeInfo != nullptr) {
        FillPipeInformation(*pipe, PipeInfo);
    }
    return static_cast<WDFUSBPIPE>(pipe->Handle());
}

void WdfUsbTargetPipeGetInformation(WDFUSBPIPE PipeHandle, PWDF_USB_PIPE_INFORMATION PipeInformation)
{
    UsbPipe* pipe = platform::wdf::ResolvePipe(PipeHandle, "WdfUsbTargetPipeGetInformation");
    if (pipe != nullptr && PipeInformation != nullptr) {
        FillPipeInformation(*pipe, PipeInformation);
    }
}

BOOLEAN WdfUsbTargetPipeIsInEndpoint(WDFUSBPIPE PipeHandle)
{
    UsbPipe* pipe = platform::wdf::ResolvePipe(PipeHandle, "WdfUsbTargetPipeIsInEndpoint");
    // && binds tighter than ?:, so an unresolved handle gives FALSE.
    return pipe != nullptr && USB_ENDPOINT_DIRECTION_IN(pipe->Information.EndpointAddress) ? TRUE : FALSE;
}

BOOLEAN WdfUsbTargetPipeIsOutEndpoint(WDFUSBPIPE PipeHandle)
{
    UsbPipe* pipe = platform::wdf::ResolvePipe(PipeHandle, "WdfUsbTargetPipeIsOutEndpoint");
    return pipe != nullptr && !USB_ENDPOINT_DIRECTION_IN(pipe->Information.EndpointAddress) ? TRUE : FALSE;
}

WDF_USB_PIPE_TYPE WdfUsbTargetPipeGetType(WDFUSBPIPE PipeHandle)
{
    UsbPipe* pipe = platform::wdf::ResolvePipe(PipeHandle, "WdfUsbTargetPipeGetType");
    if (pipe == nullptr) {
        // An unresolved handle gives the invalid type, not a default pipe type.
        return WdfUsbPipeTypeInvalid;
    }
    // info starts zeroed, so a pipe type outside the mapped four reads as the zero value.
    WDF_USB_PIPE_INFORMATION info{};
    FillPipeInformation(*pipe, &info);
    return info.PipeType;
}

void WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(WDFUSBPIPE PipeHandle)
{
    if (UsbPipe* pipe = platform::wdf::ResolvePipe(PipeHandle, "WdfUsbTargetPipeSetNoMaximumPacketSizeCheck")) {
        // The flag is only stored on the pipe; this call reports nothing.
        pipe->NoMaximumPacketSizeCheck = true;
    }
}

WDFIOTARGET WdfUsbTargetPipeGetIoTarget(WDFUSBPIPE PipeHandle)
{
    UsbPipe* pipe = platform::wdf::ResolvePipe(PipeHandle, "WdfUsbTargetPipeGetIoTarget");
    // The pipe is itself the I/O target, so its own handle is returned as the target.
    return pipe != nullptr ? static_cast<WDFIOTARGET>(pipe->Handle()) : nullptr;
}

USBD_PIPE_HANDLE WdfUsbTargetPipeWdmGetPipeHandle(WDFUSBPIPE PipeHandle)
{
    UsbPipe* pipe = platform::wdf::ResolvePipe(PipeHandle, "WdfUsbTargetPipeWdmGetPipeHandle");
    return pipe != nullptr ? pipe->Information.PipeHandle : nullptr;
}

NTSTATUS WdfUsbTargetPipeFormatRequestForRead(WDFUSBPIPE Pipe, WDFREQUEST Request, WDFMEMORY ReadMemory,
                                              PWDFMEMORY_OFFSET ReadOffset)
{
    // The read direction makes FormatTransfer require memory and an IN endpoint.
    return FormatTransfer(Pipe, Request, ReadMemory, ReadOffset, true, "WdfUsbTargetPipeFormatRequestForRead");
}

NTSTATUS WdfUsbTargetPipeFormatRequestForWrite(WDFUSBPIPE Pipe, WDFREQUEST Request, WDFMEMORY WriteMemory,
                                               PWDFMEMORY_OFFSET WriteOffset)
{
    // The write direction allows null memory and requires an OUT endpoint.
    return FormatTransfer(Pipe, Request, WriteMemory, WriteOffset, false, "WdfUsbTargetPipeFormatRequestForWrite");
}

NTSTATUS WdfUsbTargetPipeResetSynchronously(WDFUSBPIPE Pipe, WDFREQUEST, PWDF_REQUEST_SEND_OPTIONS RequestOptions)
{
    return PipeRequestSynchronously(Pipe, RequestOptions, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL,
                                    "WdfUsbTargetPipeResetSynchronously");
}

NTSTATUS WdfUsbTargetPipeAbortSynchronously(WDFUSBPIPE Pipe, WDFREQUEST, PWDF_REQUEST_SEND_OPTIONS RequestOptions)
{
    return PipeRequestSynchronously(Pipe, RequestOptions, URB_FUNCTION_ABORT_PIPE, "WdfUsbTargetPipeAbortSynchronously");
}

namespace {

NTSTATUS SelectSetting(WDFUSBINTERFACE UsbInterfaceHandle, PWDF_USB_INTERFACE_SELECT_SETTING_PARAMS Params)
{
    UsbInterface* interface = platform::wdf::ResolveInterface(UsbInterfaceHandle, "WdfUsbInterfaceSelectSetting");
    if (interface == nullptr || Params == nullptr || Params->Size != sizeof(WDF_USB_INTERFACE_SELECT_SETTING_PARAMS)) {
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR setting = 0;
    // The setting comes from the index or from the given descriptor's alternate setting. Any other
    // selection type is not supported.
    switch (Params->Type) {
    case WdfUsbInterfaceSelectSettingTypeSetting: setting = Params->Types.Interface.SettingIndex; break;
    case WdfUsbInterfaceSelectSettingTypeDescriptor:
        if (Params->Types.Descriptor.InterfaceDescriptor == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        setting = Params->Types.Descriptor.InterfaceDescriptor->bAlternateSetting;
        break;
    default: return STATUS_NOT_SUPPORTED;
    }
    UsbDevice& usb = *interface->Usb;
    // The setting's endpoint count, from the configuration as the device gave it.
    const USB_INTERFACE_DESCRIPTOR* found = nullptr;
    // The configuration is searched only when it holds at least a configuration descriptor.
    // Otherwise no setting is found and the call fails.
    if (usb.Configuration.size() >= sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        auto* buffer = usb.Configuration.data();
        const auto total = static_cast<ULONG>(usb.Configuration.size());
        UCHAR* position = buffer;
        // Each pass asks USBD_ParseDescriptors for the next interface descriptor from position,
        // then moves past a non-matching one by its bLength.
        while (auto* d = USBD_ParseDescriptors(buffer, total, position, USB_INTERFACE_DESCRIPTOR_TYPE)) {
            // A descriptor shorter than an interface descriptor ends the search, which also stops
            // a zero bLength from finding the same descriptor for ever.
            if (d->bLength < sizeof(USB_INTERFACE_DESCRIPTOR)) {
                break;
            }
            auto* candidate = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(d);
            if (candidate->bInterfaceNumber == interface->InterfaceNumber && candidate->bAlternateSetting == setting) {
                found = candidate;
                break;
            }
            position = reinterpret_cast<UCHAR*>(d) + d->bLength;
        }
    }
    // No descriptor with this interface number and alternate setting: the setting does not exist
    // on the device.
    if (found == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The URB's size grows with the setting's endpoint count, one pipe entry per endpoint.
    const std::size_t size = GET_SELECT_INTERFACE_REQUEST_SIZE(found->bNumEndpoints);
    // The vector value-initializes its elements, so the URB starts zeroed. The rounding to whole
    // units works as for the transfer URB above.
    std::vector<std::max_align_t> storage((size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t));
    auto* urb = reinterpret_cast<_URB_SELECT_INTERFACE*>(storage.data());
    urb->Hdr.Length = static_cast<USHORT>(size);
    urb->Hdr.Function = URB_FUNCTION_SELECT_INTERFACE;
    urb->ConfigurationHandle = usb.ConfigurationHandle;
    // The interface part's length counts from the Interface field to the URB's end, pipe entries
    // included.
    urb->Interface.Length = static_cast<USHORT>(size - offsetof(_URB_SELECT_INTERFACE, Interface));
    urb->Interface.InterfaceNumber = interface->InterfaceNumber;
    urb->Interface.AlternateSetting = setting;
    urb->Interface.NumberOfPipes = found->bNumEndpoints;
    for (ULONG i = 0; i < urb->Interface.NumberOfPipes; ++i) {
        // Every pipe asks for the same maximum transfer size.
        urb->Interface.Pipes[i].MaximumTransferSize = 0x10000;
    }
    // The select is sent to the USB device's target with no time-out.
    const NTSTATUS status = platform::wdf::SendUrb(platform::wdf::TargetOf(usb), reinterpret_cast<PURB>(urb), std::nullopt);
    // On failure the old pipes, setting index and handle are left as they were.
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The old setting's pipes go; the new setting's come.
    auto& objects = Platform::Current().Objects();
    // The old setting's pipes are deleted only after the device accepted the new setting.
    for (UsbPipe* pipe : interface->Pipes) {
        if (!pipe->IsDeleted()) {
            objects.Delete(*pipe);
        }
    }
    interface->Pipes.clear();
    interface->SettingIndex = setting;
    // The interface handle and the pipes come from the URB as the device filled it in.
    interface->UsbdHandle = urb->Interface.InterfaceHandle;
    return platform::wdf::AddPipes(usb, *interface, urb->Interface);
}

} // namespace

NTSTATUS WdfUsbInterfaceSelectSetting(WDFUSBINTERFACE UsbInterfaceHandle, PWDF_OBJECT_ATTRIBUTES,
                                      PWDF_USB_INTERFACE_SELECT_SETTING_PARAMS Params)
{
    // Failures of any step are noted under this function's name before being returned.
    return platform::NoteIfFailed("WdfUsbInterfaceSelectSetting",
                                  SelectSetting(UsbInterfaceHandle, Params));
}
