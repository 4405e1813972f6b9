// The framework's USB target device. Creation reads the device descriptor
// and the configuration descriptor once and keeps them; what the device
// returned is kept as it came, however short, and every later walk over it
// is bounded by the bytes actually received.
#include "platform/kernel/failure_record.h"
#include "platform/platform.h"
#include "platform/wdf/memory_object.h"
#include "platform/wdf/request.h"
#include "platform/wdf/usb_target.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace platform::wdf {

// Looks the handle up in the platform object table as a UsbDevice, passing the operation name
// along. It returns null when the handle does not resolve to one.
UsbDevice* ResolveUsbDevice(WDFUSBDEVICE handle, const char* operation)
{
    return Platform::Current().Objects().ResolveAs<UsbDevice>(handle, ObjectKind::UsbDevice, operation);
}

// Sends one URB to the lower device as an internal device-control IRP and returns the IRP's
// result. The IRP is sized to the target's stack, and the timeout is handed to
// SendIrpSynchronously unchanged. A null target, meaning no lower device, gives
// STATUS_INVALID_DEVICE_STATE.
NTSTATUS SendUrb(PDEVICE_OBJECT target, PURB urb, std::optional<Ticks> timeout)
{
    if (target == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    // IOCTL_INTERNAL_USB_SUBMIT_URB takes the URB pointer in Argument1.
    next->Parameters.Others.Argument1 = urb;
    const NTSTATUS status = SendIrpSynchronously(target, irp, timeout);
    // The IRP is freed here only after the synchronous send has returned.
    IoFreeIrp(irp);
    return status;
}

namespace {

// Reads a descriptor into Buffer; *Received is what the device returned.
NTSTATUS GetDescriptor(PDEVICE_OBJECT target, UCHAR type, UCHAR index, USHORT language, void* buffer, ULONG length,
                       ULONG* received)
{
    // The URB is zeroed so every field not set below starts empty.
    URB urb{};
    auto& request = urb.UrbControlDescriptorRequest;
    request.Hdr.Length = sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST);
    request.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    request.TransferBuffer = buffer;
    request.TransferBufferLength = length;
    request.DescriptorType = type;
    request.Index = index;
    request.LanguageId = language;
    // After the send, TransferBufferLength holds the count the bus reported. It is clamped to the
    // buffer length and forced to zero on failure, so a report of 18 for a 9-byte buffer becomes
    // 9.
    const NTSTATUS status = SendUrb(target, &urb, std::nullopt);
    *received = NT_SUCCESS(status) ? std::min(request.TransferBufferLength, length) : 0;
    return status;
}

// A string descriptor's characters, bounded by what came and by its bLength.
NTSTATUS ReadString(UsbDevice& usb, UCHAR index, USHORT language, std::vector<WCHAR>* characters)
{
    // 255 bytes is the most a one-byte bLength can describe.
    UCHAR buffer[255] = {};
    ULONG received = 0;
    const NTSTATUS status = platform::wdf::GetDescriptor(platform::wdf::TargetOf(usb), USB_STRING_DESCRIPTOR_TYPE, index,
                                                         language, buffer, sizeof(buffer), &received);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Usable bytes are the smaller of what arrived and the descriptor's own bLength in byte 0.
    // Fewer than 2 received bytes yield no characters.
    const ULONG usable = received >= 2 ? std::min<ULONG>(received, buffer[0]) : 0;
    characters->clear();
    // Characters are little-endian byte pairs after the 2-byte header. With received 10 and
    // bLength 8, usable is 8 and bytes 2 to 7 give three characters. An odd trailing byte is
    // dropped, and 255 usable bytes give at most 126 characters.
    for (ULONG i = 2; i + 1 < usable; i += 2) {
        characters->push_back(static_cast<WCHAR>(buffer[i] | buffer[i + 1] << 8));
    }
    return STATUS_SUCCESS;
}


// The interface descriptors of alternate setting 0, one per interface
// number, in descriptor order, within the bytes the device returned.
std::vector<const USB_INTERFACE_DESCRIPTOR*> FirstSettings(const std::vector<UCHAR>& configuration)
{
    std::vector<const USB_INTERFACE_DESCRIPTOR*> found;
    // A buffer shorter than a configuration header yields no interfaces.
    if (configuration.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        return found;
    }
    auto* buffer = const_cast<UCHAR*>(configuration.data());
    const ULONG total = static_cast<ULONG>(configuration.size());
    // The walk starts after the configuration descriptor's own bLength. A bLength of zero or past
    // the end falls back to the header size.
    UCHAR* position = buffer + configuration.front();
    if (configuration.front() == 0 || configuration.front() > total) {
        position = buffer + sizeof(USB_CONFIGURATION_DESCRIPTOR);
    }
    // USBD_ParseDescriptors returns the next interface descriptor at or after position within the
    // total bytes, or null when there are no more.
    while (auto* descriptor = USBD_ParseDescriptors(buffer, total, position, USB_INTERFACE_DESCRIPTOR_TYPE)) {
        // A truncated interface descriptor ends the walk, keeping what was found before it.
        if (descriptor->bLength < sizeof(USB_INTERFACE_DESCRIPTOR)) {
            break;
        }
        auto* interface = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(descriptor);
        bool seen = false;
        // Only the first setting-0 descriptor per interface number is kept. Descriptors numbered
        // (0,0), (0,1), (1,0), (1,0) yield interfaces 0 and 1.
        for (auto* earlier : found) {
            seen = seen || earlier->bInterfaceNumber == interface->bInterfaceNumber;
        }
        if (interface->bAlternateSetting == 0 && !seen) {
            found.push_back(interface);
        }
        // Each accepted descriptor is at least interface-sized, so the walk always moves forward.
        position = reinterpret_cast<UCHAR*>(descriptor) + descriptor->bLength;
    }
    return found;
}

// Sends the selection; the device's answer is kept in SelectedInterfaces.
NTSTATUS SendSelection(UsbDevice& usb, const std::vector<const USB_INTERFACE_DESCRIPTOR*>& interfaces,
                       const USB_CONFIGURATION_DESCRIPTOR* configuration)
{
    // The select-configuration URB already embeds one USBD_INTERFACE_INFORMATION. That one is
    // subtracted, and each interface adds its own size for its endpoint count.
    std::size_t size = sizeof(_URB_SELECT_CONFIGURATION) - sizeof(USBD_INTERFACE_INFORMATION);
    for (auto* interface : interfaces) {
        size += GET_USBD_INTERFACE_SIZE(interface->bNumEndpoints);
    }
    if (size > 0xFFFF) {
        return STATUS_INVALID_PARAMETER; // more than one URB can describe
    }
    // The size is rounded up to whole max_align_t elements. The vector value-initialises them, so
    // every field not written below, such as returned handles, starts at zero.
    std::vector<std::max_align_t> storage((size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t));
    auto* urb = reinterpret_cast<_URB_SELECT_CONFIGURATION*>(storage.data());
    urb->Hdr.Length = static_cast<USHORT>(size);
    urb->Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->ConfigurationDescriptor = const_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration);
    // Interface entries are packed back to back, each advancing by its own Length.
    auto* entry = reinterpret_cast<std::byte*>(&urb->Interface);
    for (auto* interface : interfaces) {
        auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(entry);
        info->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(interface->bNumEndpoints));
        info->InterfaceNumber = interface->bInterfaceNumber;
        info->AlternateSetting = interface->bAlternateSetting;
        info->NumberOfPipes = interface->bNumEndpoints;
        for (ULONG pipe = 0; pipe < info->NumberOfPipes; ++pipe) {
            // Every pipe of every selected interface asks for a maximum transfer size of 0x10000.
            info->Pipes[pipe].MaximumTransferSize = 0x10000;
        }
        entry += info->Length;
    }
    const NTSTATUS status = SendUrb(TargetOf(usb), reinterpret_cast<PURB>(urb), std::nullopt);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // On success the bus has filled in the handles. Each interface entry is copied as raw bytes
    // into SelectedInterfaces, in the same order as the interfaces argument, which SelectWithPairs
    // relies on.
    usb.ConfigurationHandle = urb->ConfigurationHandle;
    usb.SelectedInterfaces.clear();
    entry = reinterpret_cast<std::byte*>(&urb->Interface);
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
        auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(entry);
        usb.SelectedInterfaces.emplace_back(entry, entry + info->Length);
        entry += info->Length;
    }
    return STATUS_SUCCESS;
}

// The interface objects are rebuilt through MakeInterfaceObjects only when the selection was
// accepted. Otherwise the send's status is returned and the objects stay as they were.
NTSTATUS SelectInterfaces(UsbDevice& usb, const std::vector<const USB_INTERFACE_DESCRIPTOR*>& interfaces,
                          const USB_CONFIGURATION_DESCRIPTOR* configuration)
{
    const NTSTATUS status = SendSelection(usb, interfaces, configuration);
    return NT_SUCCESS(status) ? MakeInterfaceObjects(usb) : status;
}

// The interface descriptor of a setting, within the bytes the device returned.
const USB_INTERFACE_DESCRIPTOR* FindSetting(UsbDevice& usb, UCHAR number, UCHAR setting)
{
    // Unlike FirstSettings, the walk starts at the buffer's start. The configuration descriptor
    // itself is not of interface type, so the parser passes over it. The first descriptor matching
    // both number and setting wins; null means no match or a truncated interface descriptor came
    // first.
    if (usb.Configuration.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        return nullptr;
    }
    auto* buffer = usb.Configuration.data();
    const auto total = static_cast<ULONG>(usb.Configuration.size());
    UCHAR* position = buffer;
    while (auto* d = USBD_ParseDescriptors(buffer, total, position, USB_INTERFACE_DESCRIPTOR_TYPE)) {
        if (d->bLength < sizeof(USB_INTERFACE_DESCRIPTOR)) {
            return nullptr;
        }
        auto* candidate = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(d);
        if (candidate->bInterfaceNumber == number && candidate->bAlternateSetting == setting) {
            return candidate;
        }
        position = reinterpret_cast<UCHAR*>(d) + d->bLength;
    }
    return nullptr;
}

// Before any selection the target offers one interface object per interface
// of the configuration, so that a driver can name settings by interface
// (setting pairs); a selection with pairs keeps these objects.
NTSTATUS MakeUnselectedInterfaces(UsbDevice& usb)
{
    // Interfaces appear in FirstSettings order, and that order is the index
    // WdfUsbTargetDeviceGetInterface uses. Each object is a child of the USB device that the
    // driver may not delete. It is added to Interfaces only after its insertion succeeds, and a
    // failure leaves earlier ones in place.
    for (const USB_INTERFACE_DESCRIPTOR* descriptor : FirstSettings(usb.Configuration)) {
        auto interface = std::make_unique<UsbInterface>();
        interface->Usb = &usb;
        interface->InterfaceNumber = descriptor->bInterfaceNumber;
        interface->SettingIndex = descriptor->bAlternateSetting;
        interface->SetDriverMayDelete(false);
        UsbInterface* raw = interface.get();
        const NTSTATUS status = Platform::Current().Objects().Insert(std::move(interface), nullptr, &usb);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        usb.Interfaces.push_back(raw);
    }
    return STATUS_SUCCESS;
}

// Selects the configuration with each interface of the pairs at its
// setting (the others at setting 0); the interface objects stay the same.
NTSTATUS SelectWithPairs(UsbDevice& usb, const WDF_USB_INTERFACE_SETTING_PAIR* pairs, UCHAR count)
{
    if (pairs == nullptr || usb.Configuration.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Both vectors are indexed by position in usb.Interfaces. An interface not named in the pairs
    // keeps setting 0.
    std::vector<UCHAR> settings(usb.Interfaces.size(), 0);
    std::vector<bool> named(usb.Interfaces.size(), false);
    for (UCHAR i = 0; i < count; ++i) {
        // Every pair must name an interface object belonging to this very device.
        UsbInterface* interface = ResolveInterface(pairs[i].UsbInterface, "WdfUsbTargetDeviceSelectConfig");
        if (interface == nullptr || interface->Usb != &usb) {
            return STATUS_INVALID_PARAMETER;
        }
        // The position equals Interfaces.size() when the object is not among this device's
        // interfaces, and the range check then rejects it.
        const auto position = static_cast<std::size_t>(
            std::find(usb.Interfaces.begin(), usb.Interfaces.end(), interface) - usb.Interfaces.begin());
        if (position >= usb.Interfaces.size() || named[position]) {
            return STATUS_INVALID_PARAMETER; // an interface named twice
        }
        named[position] = true;
        settings[position] = pairs[i].SettingIndex;
    }
    std::vector<const USB_INTERFACE_DESCRIPTOR*> descriptors;
    // Every interface gets a descriptor, so the URB always lists all of them. One missing setting
    // fails the whole call before anything is sent.
    for (std::size_t i = 0; i < usb.Interfaces.size(); ++i) {
        const USB_INTERFACE_DESCRIPTOR* descriptor = FindSetting(usb, usb.Interfaces[i]->InterfaceNumber, settings[i]);
        if (descriptor == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        descriptors.push_back(descriptor);
    }
    NTSTATUS status = SendSelection(usb, descriptors,
                                    reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(usb.Configuration.data()));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto& objects = Platform::Current().Objects();
    // SelectedInterfaces follows the order of descriptors, which is the order of usb.Interfaces,
    // so index i matches on both sides.
    for (std::size_t i = 0; i < usb.Interfaces.size() && i < usb.SelectedInterfaces.size(); ++i) {
        UsbInterface& interface = *usb.Interfaces[i];
        const auto* info = reinterpret_cast<const USBD_INTERFACE_INFORMATION*>(usb.SelectedInterfaces[i].data());
        // The interface's old pipes are deleted unless already deleted. SettingIndex and the USBD
        // handle are then taken from the device's answer, and AddPipes builds the new pipes.
        for (UsbPipe* pipe : interface.Pipes) {
            if (!pipe->IsDeleted()) {
                objects.Delete(*pipe);
            }
        }
        interface.Pipes.clear();
        interface.SettingIndex = info->AlternateSetting;
        interface.UsbdHandle = info->InterfaceHandle;
        status = AddPipes(usb, interface, *info);
        // A failure here leaves earlier interfaces with their new pipes. Later interfaces are not
        // updated.
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

} // namespace
} // namespace platform::wdf

using platform::Platform;
using platform::wdf::UsbDevice;

namespace {

NTSTATUS CreateUsbDevice(WDFDEVICE DeviceHandle, PWDF_OBJECT_ATTRIBUTES Attributes, WDFUSBDEVICE* UsbDeviceHandle)
{
    // The output handle is nulled before any other check, so every later failure leaves it null.
    if (UsbDeviceHandle == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *UsbDeviceHandle = nullptr;
    platform::wdf::Device* device = platform::wdf::ResolveDevice(DeviceHandle, "WdfUsbTargetDeviceCreate");
    if (device == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if (auto failure = Platform::Current().Faults().Take("WdfUsbTargetDeviceCreate")) {
        return *failure;
    }
    auto usb = std::make_unique<UsbDevice>();
    usb->Owner = device;
    // Both descriptor reads and the control target use the device's lower device object.
    PDEVICE_OBJECT target = device->DeviceObject.LowerDevice;
    ULONG received = 0;
    NTSTATUS status = platform::wdf::GetDescriptor(target, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, &usb->Descriptor,
                                                   sizeof(USB_DEVICE_DESCRIPTOR), &received);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A short device descriptor fails creation with STATUS_DEVICE_DATA_ERROR before anything is
    // inserted.
    if (received < sizeof(USB_DEVICE_DESCRIPTOR)) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    // The configuration header tells the whole length; a device that fails
    // or answers short leaves the target with what it gave.
    USB_CONFIGURATION_DESCRIPTOR header{};
    status = platform::wdf::GetDescriptor(target, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, &header, sizeof(header),
                                          &received);
    if (NT_SUCCESS(status) && received >= sizeof(header)) {
        // At least the header is read again. With wTotalLength 34, 34 bytes are requested; with
        // wTotalLength 4, the full header size is requested instead.
        const ULONG total = std::max<ULONG>(header.wTotalLength, sizeof(header));
        usb->Configuration.resize(total);
        status = platform::wdf::GetDescriptor(target, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0,
                                              usb->Configuration.data(), total, &received);
        // Configuration shrinks to what actually arrived, or to empty if the full read failed.
        // Creation goes on either way, because the status is replaced by Insert's.
        usb->Configuration.resize(NT_SUCCESS(status) ? received : 0);
    }
    platform::wdf::UsbDevice* raw = usb.get();
    // Insert takes ownership, and raw remains the way to reach the device afterwards.
    status = Platform::Current().Objects().Insert(std::move(usb), Attributes, device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The control I/O target wraps the same lower device, is a child of the USB device, and may
    // not be deleted by the driver.
    auto control = std::make_unique<platform::wdf::IoTarget>();
    control->Target = target;
    control->SetDriverMayDelete(false);
    raw->ControlTarget = control.get();
    status = Platform::Current().Objects().Insert(std::move(control), nullptr, raw);
    if (!NT_SUCCESS(status)) {
        // After the device is inserted, later failures delete it again instead of leaving a
        // half-built device.
        Platform::Current().Objects().Delete(*raw);
        return status;
    }
    status = platform::wdf::MakeUnselectedInterfaces(*raw);
    if (!NT_SUCCESS(status)) {
        Platform::Current().Objects().Delete(*raw);
        return status;
    }
    *UsbDeviceHandle = static_cast<WDFUSBDEVICE>(raw->Handle());
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS WdfUsbTargetDeviceCreate(WDFDEVICE DeviceHandle, PWDF_OBJECT_ATTRIBUTES Attributes, WDFUSBDEVICE* UsbDeviceHandle)
{
    // The result passes through NoteIfFailed under the operation's name.
    return platform::NoteIfFailed("WdfUsbTargetDeviceCreate",
                                  CreateUsbDevice(DeviceHandle, Attributes, UsbDeviceHandle));
}

// Copies the descriptor cached at creation without any device I/O. A bad handle or null output
// does nothing.
void WdfUsbTargetDeviceGetDeviceDescriptor(WDFUSBDEVICE UsbDeviceHandle, PUSB_DEVICE_DESCRIPTOR UsbDeviceDescriptor)
{
    UsbDevice* usb = platform::wdf::ResolveUsbDevice(UsbDeviceHandle, "WdfUsbTargetDeviceGetDeviceDescriptor");
    if (usb != nullptr && UsbDeviceDescriptor != nullptr) {
        *UsbDeviceDescriptor = usb->Descriptor;
    }
}

// The cached configuration is capped at 0xFFFF bytes to fit the USHORT length. A null buffer or a
// short length reports the needed size with STATUS_BUFFER_TOO_SMALL, even when that size is 0.
NTSTATUS WdfUsbTargetDeviceRetrieveConfigDescriptor(WDFUSBDEVICE UsbDeviceHandle, PVOID ConfigDescriptor,
                                                    PUSHORT ConfigDescriptorLength)
{
    UsbDevice* usb = platform::wdf::ResolveUsbDevice(UsbDeviceHandle, "WdfUsbTargetDeviceRetrieveConfigDescriptor");
    if (usb == nullptr || ConfigDescriptorLength == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto size = static_cast<USHORT>(std::min<std::size_t>(usb->Configuration.size(), 0xFFFF));
    if (ConfigDescriptor == nullptr || *ConfigDescriptorLength < size) {
        *ConfigDescriptorLength = size;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (size != 0) {
        std::memcpy(ConfigDescriptor, usb->Configuration.data(), size);
    }
    *ConfigDescriptorLength = size;
    return STATUS_SUCCESS;
}

namespace {

// Reads the string from the device on every call. The characters go into a new memory object
// parented to the USB device, with no terminator appended.
NTSTATUS AllocAndQueryString(WDFUSBDEVICE UsbDeviceHandle, PWDF_OBJECT_ATTRIBUTES StringMemoryAttributes,
                             WDFMEMORY* StringMemory, PUSHORT NumCharacters, UCHAR StringIndex, USHORT LangID)
{
    if (StringMemory == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *StringMemory = nullptr;
    UsbDevice* usb = platform::wdf::ResolveUsbDevice(UsbDeviceHandle, "WdfUsbTargetDeviceAllocAndQueryString");
    if (usb == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if (auto failure = Platform::Current().Faults().Take("WdfUsbTargetDeviceAllocAndQueryString")) {
        return *failure;
    }
    std::vector<WCHAR> text;
    const NTSTATUS status = platform::wdf::ReadString(*usb, StringIndex, LangID, &text);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const std::size_t characters = text.size();
    WDFMEMORY memory = nullptr;
    const NTSTATUS created = platform::wdf::CreateMemoryObject(
        StringMemoryAttributes, usb, std::as_bytes(std::span<const WCHAR>(text)), 0, &memory);
    if (!NT_SUCCESS(created)) {
        return created;
    }
    *StringMemory = memory;
    // The count fits a USHORT because ReadString gives at most 126 characters.
    if (NumCharacters != nullptr) {
        *NumCharacters = static_cast<USHORT>(characters);
    }
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS WdfUsbTargetDeviceAllocAndQueryString(WDFUSBDEVICE UsbDeviceHandle, PWDF_OBJECT_ATTRIBUTES StringMemoryAttributes,
                                               WDFMEMORY* StringMemory, PUSHORT NumCharacters, UCHAR StringIndex,
                                               USHORT LangID)
{
    return platform::NoteIfFailed("WdfUsbTargetDeviceAllocAndQueryString",
                                  AllocAndQueryString(UsbDeviceHandle, StringMemoryAttributes, StringMemory,
                                                      NumCharacters, StringIndex, LangID));
}

namespace {

NTSTATUS SelectConfig(WDFUSBDEVICE UsbDeviceHandle, PWDF_USB_DEVICE_SELECT_CONFIG_PARAMS Params)
{
    UsbDevice* usb = platform::wdf::ResolveUsbDevice(UsbDeviceHandle, "WdfUsbTargetDeviceSelectConfig");
    if (usb == nullptr || Params == nullptr || Params->Size != sizeof(WDF_USB_DEVICE_SELECT_CONFIG_PARAMS)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (auto failure = Platform::Current().Faults().Take("WdfUsbTargetDeviceSelectConfig")) {
        return *failure;
    }
    switch (Params->Type) {
    // A zeroed select-configuration URB carries a null configuration descriptor, which
    // unconfigures the device. On success the handle and selections are cleared and the interface
    // objects are rebuilt.
    case WdfUsbTargetDeviceSelectConfigTypeDeconfig: {
        URB urb{};
        urb.UrbSelectConfiguration.Hdr.Length = sizeof(_URB_SELECT_CONFIGURATION);
        urb.UrbSelectConfiguration.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
        NTSTATUS status = platform::wdf::SendUrb(platform::wdf::TargetOf(*usb), &urb, std::nullopt);
        if (NT_SUCCESS(status)) {
            usb->ConfigurationHandle = nullptr;
            usb->SelectedInterfaces.clear();
            status = platform::wdf::MakeInterfaceObjects(*usb);
        }
        return status;
    }
    case WdfUsbTargetDeviceSelectConfigTypeMultiInterface:
    // Both multi-interface types share this branch. With pairs, SelectWithPairs chooses the
    // settings, and the reported count is the number of interfaces the device answered for.
    case WdfUsbTargetDeviceSelectConfigTypeInterfacesPairs: {
        if (Params->Types.MultiInterface.NumberInterfaces != 0 && Params->Types.MultiInterface.Pairs != nullptr) {
            const NTSTATUS status = platform::wdf::SelectWithPairs(*usb, Params->Types.MultiInterface.Pairs,
                                                                   Params->Types.MultiInterface.NumberInterfaces);
            if (NT_SUCCESS(status)) {
                Params->Types.MultiInterface.NumberOfConfiguredInterfaces =
                    static_cast<UCHAR>(usb->SelectedInterfaces.size());
            }
            return status;
        }
        if (Params->Types.MultiInterface.NumberInterfaces != 0) {
            return STATUS_INVALID_PARAMETER; // a number of interfaces needs their pairs
        }
        // Without pairs, setting 0 of each interface in the cached configuration is selected. An
        // empty or short cached configuration cannot be selected.
        if (usb->Configuration.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        const auto interfaces = platform::wdf::FirstSettings(usb->Configuration);
        const NTSTATUS status = platform::wdf::SelectInterfaces(
            *usb, interfaces, reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(usb->Configuration.data()));
        if (NT_SUCCESS(status)) {
            Params->Types.MultiInterface.NumberOfConfiguredInterfaces = static_cast<UCHAR>(interfaces.size());
        }
        return status;
    }
    // The driver's configuration descriptor and interface pointers are used as given. They are not
    // checked against the cached configuration.
    case WdfUsbTargetDeviceSelectConfigTypeInterfacesDescriptor: {
        const auto& descriptor = Params->Types.Descriptor;
        if (descriptor.ConfigurationDescriptor == nullptr || descriptor.InterfaceDescriptors == nullptr ||
            descriptor.NumInterfaceDescriptors == 0) {
            return STATUS_INVALID_PARAMETER;
        }
        std::vector<const USB_INTERFACE_DESCRIPTOR*> interfaces(
            descriptor.InterfaceDescriptors, descriptor.InterfaceDescriptors + descriptor.NumInterfaceDescriptors);
        return platform::wdf::SelectInterfaces(*usb, interfaces, descriptor.ConfigurationDescriptor);
    }
    default:
        // Any other selection type, such as a single interface or a driver-built URB, is refused.
        return STATUS_NOT_SUPPORTED;
    }
}

} // namespace

// The attributes argument is ignored.
NTSTATUS WdfUsbTargetDeviceSelectConfig(WDFUSBDEVICE UsbDeviceHandle, PWDF_OBJECT_ATTRIBUTES,
                                        PWDF_USB_DEVICE_SELECT_CONFIG_PARAMS Params)
{
    return platform::NoteIfFailed("WdfUsbTargetDeviceSelectConfig",
                                  SelectConfig(UsbDeviceHandle, Params));
}

// The handle is null until a selection succeeds and becomes null again after an unconfigure.
USBD_CONFIGURATION_HANDLE WdfUsbTargetDeviceWdmGetConfigurationHandle(WDFUSBDEVICE UsbDeviceHandle)
{
    UsbDevice* usb = platform::wdf::ResolveUsbDevice(UsbDeviceHandle, "WdfUsbTargetDeviceWdmGetConfigurationHandle");
    return usb != nullptr ? usb->ConfigurationHandle : nullptr;
}

// Sends the driver's own URB on the device's target. The request argument is ignored, and the
// timeout comes from SendTimeout of the options.
NTSTATUS WdfUsbTargetDeviceSendUrbSynchronously(WDFUSBDEVICE UsbDeviceHandle, WDFREQUEST,
                                                PWDF_REQUEST_SEND_OPTIONS RequestOptions, PURB Urb)
{
    UsbDevice* usb = platform::wdf::ResolveUsbDevice(UsbDeviceHandle, "WdfUsbTargetDeviceSendUrbSynchronously");
    if (usb == nullptr || Urb == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (auto failure = Platform::Current().Faults().Take("WdfUsbTargetDeviceSendUrbSynchronously")) {
        return *failure;
    }
    return platform::NoteIfFailed("WdfUsbTargetDeviceSendUrbSynchronously",
                                  platform::wdf::SendUrb(platform::wdf::TargetOf(*usb), Urb,
                                                         platform::wdf::SendTimeout(RequestOptions)));
}
// Before any selection this counts the interfaces MakeUnselectedInterfaces created.
UCHAR WdfUsbTargetDeviceGetNumInterfaces(WDFUSBDEVICE UsbDeviceHandle)
{
    UsbDevice* usb = platform::wdf::ResolveUsbDevice(UsbDeviceHandle, "WdfUsbTargetDeviceGetNumInterfaces");
    return usb != nullptr ? static_cast<UCHAR>(usb->Interfaces.size()) : 0;
}

// The index is the interface's position in usb.Interfaces.
WDFUSBINTERFACE WdfUsbTargetDeviceGetInterface(WDFUSBDEVICE UsbDeviceHandle, UCHAR InterfaceIndex)
{
    UsbDevice* usb = platform::wdf::ResolveUsbDevice(UsbDeviceHandle, "WdfUsbTargetDeviceGetInterface");
    if (usb == nullptr || InterfaceIndex >= usb->Interfaces.size()) {
        return nullptr;
    }
    return static_cast<WDFUSBINTERFACE>(usb->Interfaces[InterfaceIndex]->Handle());
}

namespace {

// A null pipe handle with USBD_DEFAULT_PIPE_TRANSFER addresses the default control pipe. Direction
// follows the direction bit of the setup packet, and short transfers are accepted.
void FillControlUrb(_URB_CONTROL_TRANSFER& transfer, const WDF_USB_CONTROL_SETUP_PACKET& packet, PVOID buffer,
                    ULONG length)
{
    transfer.Hdr.Length = sizeof(_URB_CONTROL_TRANSFER);
    transfer.Hdr.Function = URB_FUNCTION_CONTROL_TRANSFER;
    transfer.PipeHandle = nullptr;
    transfer.TransferFlags = USBD_DEFAULT_PIPE_TRANSFER | USBD_SHORT_TRANSFER_OK |
                             (packet.Packet.bm.Request.Dir != 0 ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT);
    transfer.TransferBuffer = buffer;
    transfer.TransferBufferLength = length;
    // The driver's packet is copied and left untouched. wLength always becomes the buffer length,
    // capped at 0xFFFF, so a 300-byte buffer gives wLength 300 whatever the driver wrote.
    WDF_USB_CONTROL_SETUP_PACKET setup = packet;
    setup.Packet.wLength = static_cast<USHORT>(length > 0xFFFF ? 0xFFFF : length);
    std::memcpy(transfer.SetupPacket, setup.Generic.Bytes, sizeof(transfer.SetupPacket));
}

} // namespace

namespace {

NTSTATUS SendControlTransferSynchronously(WDFUSBDEVICE UsbDeviceHandle, PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                          PWDF_USB_CONTROL_SETUP_PACKET SetupPacket,
                                          PWDF_MEMORY_DESCRIPTOR MemoryDescriptor, PULONG BytesTransferred)
{
    // Zeroed first, so every early failure reports no bytes moved.
    if (BytesTransferred != nullptr) {
        *BytesTransferred = 0;
    }
    UsbDevice* usb = platform::wdf::ResolveUsbDevice(UsbDeviceHandle, "WdfUsbTargetDeviceSendControlTransferSynchronously");
    if (usb == nullptr || SetupPacket == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The control target decides, from the send-option flags, whether it takes the transfer now.
    if (!usb->ControlTarget->Accepts(RequestOptions != nullptr ? RequestOptions->Flags : 0)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    PVOID buffer = nullptr;
    ULONG length = 0;
    // No memory descriptor means a zero-length transfer. A buffer descriptor is used as is, a
    // memory-handle descriptor is narrowed to its offsets by MemoryRange, and any other type is
    // rejected.
    if (MemoryDescriptor != nullptr) {
        if (MemoryDescriptor->Type == WdfMemoryDescriptorTypeBuffer) {
            buffer = MemoryDescriptor->u.BufferType.Buffer;
            length = MemoryDescriptor->u.BufferType.Length;
        } else if (MemoryDescriptor->Type == WdfMemoryDescriptorTypeHandle) {
            std::byte* bytes = nullptr;
            std::size_t size = 0;
            const NTSTATUS ranged = platform::wdf::MemoryRange(MemoryDescriptor->u.HandleType.Memory,
                                                               MemoryDescriptor->u.HandleType.Offsets, &bytes, &size);
            if (!NT_SUCCESS(ranged)) {
                return ranged;
            }
            buffer = bytes;
            length = static_cast<ULONG>(size);
        } else {
            return STATUS_INVALID_PARAMETER;
        }
    }
    if (auto failure = Platform::Current().Faults().Take("WdfUsbTargetDeviceSendControlTransferSynchronously")) {
        return *failure;
    }
    URB urb{};
    FillControlUrb(urb.UrbControlTransfer, *SetupPacket, buffer, length);
    const NTSTATUS status =
        platform::wdf::SendUrb(platform::wdf::TargetOf(*usb), &urb, platform::wdf::SendTimeout(RequestOptions));
    // The bus writes the actual count back into TransferBufferLength. It is reported even when the
    // send failed.
    if (BytesTransferred != nullptr) {
        *BytesTransferred = urb.UrbControlTransfer.TransferBufferLength;
    }
    return status;
}

} // namespace

NTSTATUS WdfUsbTargetDeviceSendControlTransferSynchronously(WDFUSBDEVICE UsbDeviceHandle, WDFREQUEST,
                                                            PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                                            PWDF_USB_CONTROL_SETUP_PACKET SetupPacket,
                                                            PWDF_MEMORY_DESCRIPTOR MemoryDescriptor,
                                                            PULONG BytesTransferred)
{
    return platform::NoteIfFailed("WdfUsbTargetDeviceSendControlTransferSynchronously",
                                  SendControlTransferSynchronously(UsbDeviceHandle, RequestOptions, SetupPacket,
                                                                   MemoryDescriptor, BytesTransferred));
}

// Formats the request for a later asynchronous control transfer. The URB lives in the request's
// UrbStorage, so it lasts as long as the request. The next stack location submits it, and the
// completion parameters record the memory and offset for the driver.
NTSTATUS WdfUsbTargetDeviceFormatRequestForControlTransfer(WDFUSBDEVICE UsbDeviceHandle, WDFREQUEST RequestHandle,
                                                           PWDF_USB_CONTROL_SETUP_PACKET SetupPacket,
                                                           WDFMEMORY TransferMemory, PWDFMEMORY_OFFSET TransferOffset)
{
    UsbDevice* usb = platform::wdf::ResolveUsbDevice(UsbDeviceHandle, "WdfUsbTargetDeviceFormatRequestForControlTransfer");
    platform::wdf::Request* request =
        platform::wdf::ResolveRequest(RequestHandle, "WdfUsbTargetDeviceFormatRequestForControlTransfer");
    if (usb == nullptr || request == nullptr || SetupPacket == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::byte* buffer = nullptr;
    std::size_t length = 0;
    if (TransferMemory != nullptr) {
        const NTSTATUS ranged = platform::wdf::MemoryRange(TransferMemory, TransferOffset, &buffer, &length);
        if (!NT_SUCCESS(ranged)) {
            return ranged;
        }
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(request->Irp);
    // Checked before UrbStorage is replaced, so a refused format leaves any earlier URB in place.
    // Lengths above 0xFFFF are refused here instead of being capped in wLength.
    if (next == nullptr || length > 0xFFFF) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Storage is rounded up to whole max_align_t elements, and any URB from an earlier format of
    // this request is released.
    request->UrbStorage = std::make_unique<std::max_align_t[]>(
        (sizeof(_URB_CONTROL_TRANSFER) + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t));
    std::memset(request->UrbStorage.get(), 0, sizeof(_URB_CONTROL_TRANSFER));
    auto* urb = reinterpret_cast<URB*>(request->UrbStorage.get());
    FillControlUrb(urb->UrbControlTransfer, *SetupPacket, buffer, static_cast<ULONG>(length));
    // The stack location is cleared, so nothing from an earlier format remains.
    std::memset(next, 0, sizeof(*next));
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    request->Formatted = true;
    request->UsbCompletion = WDF_USB_REQUEST_COMPLETION_PARAMS{};
    request->UsbCompletion.Type = WdfUsbRequestTypeDeviceControlTransfer;
    request->UsbCompletion.Parameters.DeviceControlTransfer.Buffer = TransferMemory;
    request->UsbCompletion.Parameters.DeviceControlTransfer.Offset =
        TransferOffset != nullptr ? TransferOffset->BufferOffset : 0;
    return STATUS_SUCCESS;
}

// The control target was created together with the device, so a resolved device always has one.
WDFIOTARGET WdfUsbTargetDeviceGetIoTarget(WDFUSBDEVICE UsbDeviceHandle)
{
    UsbDevice* usb = platform::wdf::ResolveUsbDevice(UsbDeviceHandle, "WdfUsbTargetDeviceGetIoTarget");
    return usb != nullptr ? static_cast<WDFIOTARGET>(usb->ControlTarget->Handle()) : nullptr;
}

// Traits come from bmAttributes, byte 7 of the cached configuration: 0x40 means self-powered and
// 0x20 means remote wake. High speed and the USBDI version come from the bus interface of the
// owning device. If that query fails, the version fields are left untouched and only the attribute
// traits are set.
NTSTATUS WdfUsbTargetDeviceRetrieveInformation(WDFUSBDEVICE UsbDeviceHandle, PWDF_USB_DEVICE_INFORMATION Information)
{
    UsbDevice* usb = platform::wdf::ResolveUsbDevice(UsbDeviceHandle, "WdfUsbTargetDeviceRetrieveInformation");
    if (usb == nullptr || Information == nullptr || Information->Size != sizeof(WDF_USB_DEVICE_INFORMATION)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (auto failure = Platform::Current().Faults().Take("WdfUsbTargetDeviceRetrieveInformation")) {
        return *failure;
    }
    ULONG traits = 0;
    if (usb->Configuration.size() >= sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        const UCHAR attributes = usb->Configuration[7];
        traits |= (attributes & 0x40) != 0 ? WDF_USB_DEVICE_TRAIT_SELF_POWERED : 0;
        traits |= (attributes & 0x20) != 0 ? WDF_USB_DEVICE_TRAIT_REMOTE_WAKE_CAPABLE : 0;
    }
    USB_BUS_INTERFACE_USBDI_V1 bus{};
    if (NT_SUCCESS(WdfFdoQueryForInterface(static_cast<WDFDEVICE>(usb->Owner->Handle()), &USB_BUS_INTERFACE_USBDI_GUID,
                                           reinterpret_cast<PINTERFACE>(&bus), sizeof(bus), USB_BUSIF_USBDI_VERSION_1,
                                           nullptr))) {
        if (bus.IsDeviceHighSpeed != nullptr && bus.IsDeviceHighSpeed(bus.BusContext)) {
            traits |= WDF_USB_DEVICE_TRAIT_AT_HIGH_SPEED;
        }
        if (bus.GetUSBDIVersion != nullptr) {
            bus.GetUSBDIVersion(bus.BusContext, &Information->UsbdVersionInformation, &Information->HcdPortCapabilities);
        }
        // The bus interface reference taken by the query is released once both calls are done.
        if (bus.InterfaceDereference != nullptr) {
            bus.InterfaceDereference(bus.BusContext);
        }
    }
    Information->Traits = traits;
    return STATUS_SUCCESS;
}

namespace {

// Reads the string from the device on every call. NumCharacters is in/out: a null String only
// reports the count, and a count below the length gives STATUS_BUFFER_OVERFLOW with the needed
// count. No terminator is written.
NTSTATUS QueryString(WDFUSBDEVICE UsbDeviceHandle, PUSHORT String, PUSHORT NumCharacters, UCHAR StringIndex,
                     USHORT LangID)
{
    UsbDevice* usb = platform::wdf::ResolveUsbDevice(UsbDeviceHandle, "WdfUsbTargetDeviceQueryString");
    if (usb == nullptr || NumCharacters == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::vector<WCHAR> characters;
    const NTSTATUS status = platform::wdf::ReadString(*usb, StringIndex, LangID, &characters);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const auto count = static_cast<USHORT>(characters.size());
    if (String == nullptr) {
        *NumCharacters = count;
        return STATUS_SUCCESS;
    }
    if (*NumCharacters < count) {
        *NumCharacters = count;
        return STATUS_BUFFER_OVERFLOW;
    }
    std::memcpy(String, characters.data(), count * sizeof(WCHAR));
    *NumCharacters = count;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS WdfUsbTargetDeviceQueryString(WDFUSBDEVICE UsbDeviceHandle, WDFREQUEST, PWDF_REQUEST_SEND_OPTIONS,
                                       PUSHORT String, PUSHORT NumCharacters, UCHAR StringIndex, USHORT LangID)
{
    return platform::NoteIfFailed("WdfUsbTargetDeviceQueryString",
                                  QueryString(UsbDeviceHandle, String, NumCharacters, StringIndex, LangID));
}

namespace {

// Asks the lower device for its port status and reports STATUS_DEVICE_NOT_CONNECTED when there is
// no target or the connected bit is clear. Other failures of the query are returned as they came.
NTSTATUS IsConnectedSynchronous(WDFUSBDEVICE UsbDeviceHandle)
{
    UsbDevice* usb = platform::wdf::ResolveUsbDevice(UsbDeviceHandle, "WdfUsbTargetDeviceIsConnectedSynchronous");
    if (usb == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PDEVICE_OBJECT target = platform::wdf::TargetOf(*usb);
    if (target == nullptr) {
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
    ULONG portStatus = 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_GET_PORT_STATUS;
    // IOCTL_INTERNAL_USB_GET_PORT_STATUS writes the port status bits through the pointer in
    // Argument1.
    next->Parameters.Others.Argument1 = &portStatus;
    NTSTATUS status = platform::wdf::SendIrpSynchronously(target, irp, std::nullopt);
    IoFreeIrp(irp);
    if (NT_SUCCESS(status) && (portStatus & USBD_PORT_CONNECTED) == 0) {
        status = STATUS_DEVICE_NOT_CONNECTED;
    }
    return status;
}

} // namespace

NTSTATUS WdfUsbTargetDeviceIsConnectedSynchronous(WDFUSBDEVICE UsbDeviceHandle)
{
    return platform::NoteIfFailed("WdfUsbTargetDeviceIsConnectedSynchronous",
                                  IsConnectedSynchronous(UsbDeviceHandle));
}
