// Function discovery: the device checks and configuration selection at
// every preparation, and the walk that cuts the configuration descriptor
// into functions, builds one identification description per function and
// reports the enabled ones to the child list. Every step of the walk stays
// inside the bytes the device returned.
#include "base/bus/bus_driver.h"
#include "base/bus/instance_number.h"

namespace x9trbus {

namespace {

// A function's block of descriptors and what its description says of it.
struct FUNCTION_BLOCK {
    // Points into the parent's configuration descriptor at the function's first descriptor (an IAD
    // or an interface); the Length bytes from here are copied unchanged after the function's own
    // header.
    PUCHAR Start;
    ULONG Length;
    // Written into byte 4, the interface count, of the function's own configuration header.
    UCHAR NumberOfInterfaces;
    // Class, SubClass and Protocol replace the class fields of the child's device descriptor and
    // are also kept in its description.
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    // Names the registry value that can disable the function, and is stored in the description.
    UCHAR InterfaceNumber;
    // String descriptor index of the function's name; 0 means the function names no string.
    UCHAR StringIndex;
};

// Bytes from Position to the end of the configuration descriptor.
ULONG BusBytesLeft(PARENT_FDO_CONTEXT* Context, const UCHAR* Position)
{
    const UCHAR* end = Context->ConfigurationDescriptor + Context->ConfigurationDescriptorSize;
    // A position at or past the end gives 0, which the walking loops read as nothing left to step
    // over.
    return Position < end ? static_cast<ULONG>(end - Position) : 0;
}

// A descriptor a generator reaches must have a non-zero length that does not
// run past the end; its two header bytes must be there to be read at all.
BOOLEAN BusDescriptorFits(const UCHAR* Descriptor, ULONG BytesLeft)
{
    // Example: with 5 bytes left, a descriptor of length 7 does not fit; with 7 left it does. A
    // length of 0 is refused because the walks step by it and would never move.
    return BytesLeft >= sizeof(USB_COMMON_DESCRIPTOR) && Descriptor[0] != 0 && Descriptor[0] <= BytesLeft;
}

// Sets a counted string from a queried string's memory: a trailing NUL is
// not counted.
void BusSetStringFromMemory(PUNICODE_STRING String, WDFMEMORY Memory, USHORT NumCharacters)
{
    // Example: 5 characters in a 10-byte buffer whose last character is NUL give Length 8 and
    // MaximumLength 10. The count is first capped to what the buffer holds, so a count larger than
    // the memory cannot reach past it. The string points into Memory, which must stay alive as
    // long as the string is used.
    std::size_t size = 0;
    auto* buffer = static_cast<PWCH>(WdfMemoryGetBuffer(Memory, &size));
    USHORT count = NumCharacters;
    if (count > size / sizeof(WCHAR)) {
        count = static_cast<USHORT>(size / sizeof(WCHAR));
    }
    if (count >= 1 && buffer[count - 1] == u'\0') {
        --count;
    }
    String->Length = static_cast<USHORT>(count * sizeof(WCHAR));
    String->MaximumLength = static_cast<USHORT>(size);
    String->Buffer = buffer;
}

// Queries string Index in language LangId; the memory is parented to the device, so it lives until
// deleted or until the device goes. Index 0 with LangId 0 returns the language table.
NTSTATUS BusQueryString(PARENT_FDO_CONTEXT* Context, UCHAR Index, USHORT LangId, WDFMEMORY* Memory,
                        PUSHORT NumCharacters)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Context->Device;
    return WdfUsbTargetDeviceAllocAndQueryString(Context->UsbDevice, &attributes, Memory, NumCharacters, Index,
                                                 LangId);
}

// Nonpaged memory parented to Device; the function descriptions hold pointers into such objects,
// so they live as long as the device unless deleted.
NTSTATUS BusCreateMemory(WDFDEVICE Device, std::size_t Size, WDFMEMORY* Memory, PVOID* Buffer)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Device;
    return WdfMemoryCreate(&attributes, NonPagedPool, BUS_POOL_TAG, Size, Memory, Buffer);
}

// Builds and collects the description of one function block.
BOOLEAN BusBuildDescription(WDFDEVICE Device, const FUNCTION_BLOCK& Block, WDFCOLLECTION Collection)
{
    PARENT_FDO_CONTEXT* context = GetParentFdoContext(Device);
    // Example: a 66-byte block gives 75 bytes with the 9-byte header. The limit keeps the length
    // within the two-byte total length field written below and the USHORT length in the
    // description.
    const ULONG configurationLength = Block.Length + sizeof(USB_CONFIGURATION_DESCRIPTOR);
    if (configurationLength > 0xFFFF) {
        return FALSE;
    }

    // The function's configuration: the parent's header, its own total
    // length and interface count, then the block unchanged.
    WDFMEMORY configurationMemory = nullptr;
    PUCHAR configuration = nullptr;
    if (!NT_SUCCESS(BusCreateMemory(Device, configurationLength, &configurationMemory,
                                    reinterpret_cast<PVOID*>(&configuration)))) {
        return FALSE;
    }
    RtlCopyMemory(configuration, context->ConfigurationDescriptor, sizeof(USB_CONFIGURATION_DESCRIPTOR));
    // Bytes 2 and 3 hold the total length low byte first: 75 gives 0x4B and 0x00.
    configuration[2] = static_cast<UCHAR>(configurationLength & 0xFF);
    configuration[3] = static_cast<UCHAR>(configurationLength >> 8);
    configuration[4] = Block.NumberOfInterfaces;
    RtlCopyMemory(configuration + sizeof(USB_CONFIGURATION_DESCRIPTOR), Block.Start, Block.Length);

    WDFMEMORY deviceMemory = nullptr;
    PUSB_DEVICE_DESCRIPTOR deviceDescriptor = nullptr;
    if (!NT_SUCCESS(BusCreateMemory(Device, sizeof(USB_DEVICE_DESCRIPTOR), &deviceMemory,
                                    reinterpret_cast<PVOID*>(&deviceDescriptor)))) {
        return FALSE;
    }
    *deviceDescriptor = context->UsbDeviceDescriptor;
    // The copy starts from the parent's device descriptor, whose configuration count
    // BusUsbSetConfiguration set to 1, and only the class fields change to the function's.
    deviceDescriptor->bDeviceClass = Block.Class;
    deviceDescriptor->bDeviceSubClass = Block.SubClass;
    deviceDescriptor->bDeviceProtocol = Block.Protocol;

    WDFMEMORY descriptionMemory = nullptr;
    PCHILD_IDENTIFICATION_DESCRIPTION description = nullptr;
    if (!NT_SUCCESS(BusCreateMemory(Device, sizeof(CHILD_IDENTIFICATION_DESCRIPTION), &descriptionMemory,
                                    reinterpret_cast<PVOID*>(&description)))) {
        return FALSE;
    }
    // Zeroing leaves FunctionDescription empty when the function names no string.
    RtlZeroMemory(description, sizeof(*description));
    WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER_INIT(&description->Header, sizeof(CHILD_IDENTIFICATION_DESCRIPTION));
    description->Disabled = FALSE;
    description->Class = Block.Class;
    description->SubClass = Block.SubClass;
    description->Protocol = Block.Protocol;
    description->InterfaceNumber = Block.InterfaceNumber;

    if (Block.StringIndex != 0) {
        WDFMEMORY stringMemory = nullptr;
        USHORT characters = 0;
        if (!NT_SUCCESS(BusQueryString(context, Block.StringIndex, context->LangId, &stringMemory, &characters))) {
            return FALSE;
        }
        BusSetStringFromMemory(&description->FunctionDescription, stringMemory, characters);
    }
    // The description holds raw pointers into the memory objects created above; those are parented
    // to the device, not to the description.
    description->DeviceDescriptor = reinterpret_cast<PUCHAR>(deviceDescriptor);
    description->ConfigurationDescriptor = configuration;
    description->ConfigurationDescriptorLength = static_cast<USHORT>(configurationLength);

    WCHAR valueName[64];
    // Example: interface number 3 gives the value name DisableIf_03, and 0x1a gives DisableIf_1a.
    if (!NT_SUCCESS(RtlStringCbPrintfW(valueName, sizeof(valueName), u"DisableIf_%02x", Block.InterfaceNumber))) {
        return FALSE;
    }
    ULONG disabled = 0;
    // A missing value leaves the function enabled. A disabled description is still added to the
    // collection; BusEnumerateChildren skips it when reporting children.
    if (GetRegistrySoftwareKeyValue(Device, valueName, &disabled) && disabled != 0) {
        description->Disabled = TRUE;
    }
    return NT_SUCCESS(WdfCollectionAdd(Collection, descriptionMemory)) ? TRUE : FALSE;
}

// Includes in a block every descriptor from Position up to (not including)
// the next interface, other-speed configuration or IAD descriptor, or the
// end. FALSE when one of them is malformed.
BOOLEAN BusIncludeUpToNextFunction(PARENT_FDO_CONTEXT* Context, PUCHAR Position, PULONG Length)
{
    // Adds each stepped-over descriptor's length to the caller's running *Length. Example: two
    // endpoint descriptors of 7 bytes before the next interface add 14.
    ULONG left = BusBytesLeft(Context, Position);
    while (left > 0) {
        if (!BusDescriptorFits(Position, left)) {
            return FALSE;
        }
        const UCHAR type = Position[1];
        // These types start the next function or another configuration, so the block ends before
        // them and they are not counted.
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE || type == USB_OTHER_SPEED_CONFIGURATION_DESCRIPTOR_TYPE ||
            type == USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE) {
            break;
        }
        *Length += Position[0];
        left -= Position[0];
        Position += Position[0];
    }
    return TRUE;
}

// Vendor-specific and mass-storage functions: the interface and everything
// up to the next interface, other-speed configuration or IAD.
BOOLEAN BusGenerateFromSingleInterface(WDFDEVICE Device, PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor,
                                       WDFCOLLECTION Collection)
{
    PARENT_FDO_CONTEXT* context = GetParentFdoContext(Device);
    auto* start = reinterpret_cast<PUCHAR>(InterfaceDescriptor);
    // The interface descriptor must fit before its own length is used to step to what follows it.
    if (!BusDescriptorFits(start, BusBytesLeft(context, start))) {
        return FALSE;
    }
    ULONG length = start[0];
    if (!BusIncludeUpToNextFunction(context, start + start[0], &length)) {
        return FALSE;
    }
    // A single-interface function counts one interface and takes its class, number and name index
    // from the interface descriptor itself.
    const FUNCTION_BLOCK block{start, length, 1, InterfaceDescriptor->bInterfaceClass,
                               InterfaceDescriptor->bInterfaceSubClass, InterfaceDescriptor->bInterfaceProtocol,
                               InterfaceDescriptor->bInterfaceNumber, InterfaceDescriptor->iInterface};
    return BusBuildDescription(Device, block, Collection);
}

// Whether the descriptors from Position to the end can all be stepped over.
// The walk ends where no further function is found; that must be the true
// end of the configuration, not a descriptor that hides the rest of it.
BOOLEAN BusRestIsWellFormed(PARENT_FDO_CONTEXT* Context, PUCHAR Position)
{
    // Steps over every remaining descriptor without looking at types; a length of 0 or one that
    // overruns the end makes the result FALSE.
    ULONG left = BusBytesLeft(Context, Position);
    while (left > 0) {
        if (!BusDescriptorFits(Position, left)) {
            return FALSE;
        }
        left -= Position[0];
        Position += Position[0];
    }
    return TRUE;
}

} // namespace

NTSTATUS BusUsbSetConfiguration(WDFDEVICE Device)
{
    PARENT_FDO_CONTEXT* context = GetParentFdoContext(Device);
    // Read first: the class check below reads it, and every child's device descriptor is later
    // copied from it.
    WdfUsbTargetDeviceGetDeviceDescriptor(context->UsbDevice, &context->UsbDeviceDescriptor);

    const UCHAR deviceClass = context->UsbDeviceDescriptor.bDeviceClass;
    const UCHAR deviceSubClass = context->UsbDeviceDescriptor.bDeviceSubClass;
    const UCHAR deviceProtocol = context->UsbDeviceDescriptor.bDeviceProtocol;
    // The device is accepted when its class triple is 00/00/00, or the miscellaneous class with
    // 02/01, or the communications class with any subclass and protocol.
    const BOOLEAN accepted =
        (deviceClass == 0x00 && deviceSubClass == 0x00 && deviceProtocol == 0x00) ||
        (deviceClass == USB_DEVICE_CLASS_MISCELLANEOUS && deviceSubClass == 0x02 && deviceProtocol == 0x01) ||
        deviceClass == USB_DEVICE_CLASS_COMMUNICATIONS;
    if (!accepted) {
        RecordFailedCheck("device class check: the device descriptor's class, subclass and protocol are none of "
                          "00/00/00, EF/02/01 or 02/any/any",
                          STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    // Children copy this descriptor, so each one reports a single configuration, the one this
    // driver splits into functions.
    context->UsbDeviceDescriptor.bNumConfigurations = 1;

    // The language table: its first entry names the language of every later string.
    WDFMEMORY memory = nullptr;
    USHORT characters = 0;
    // Index 0 with language 0 returns the language table instead of a string.
    NTSTATUS status = BusQueryString(context, 0, 0, &memory, &characters);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::size_t size = 0;
    auto* table = static_cast<PUCHAR>(WdfMemoryGetBuffer(memory, &size));
    if (size < 2) {
        // A device with an empty language table has no strings to name its
        // functions by, nor a serial number: it does not start.
        WdfObjectDelete(memory);
        RecordFailedCheck("language check: string descriptor 0 holds no language ID", STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    // Low byte first: table bytes 0x09 and 0x04 give 0x0409. Only the first entry is used.
    context->LangId = static_cast<USHORT>(table[0] + 256 * table[1]);
    WdfObjectDelete(memory);

    // String index 0 names no string (it is the language table): a device
    // without a product string has an empty one.
    RtlZeroMemory(&context->ProductString, sizeof(context->ProductString));
    if (context->UsbDeviceDescriptor.iProduct != 0) {
        status = BusQueryString(context, context->UsbDeviceDescriptor.iProduct, context->LangId, &memory, &characters);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        BusSetStringFromMemory(&context->ProductString, memory, characters);
    }

    // A device without a serial number, or with an empty one, does not start.
    if (context->UsbDeviceDescriptor.iSerialNumber == 0) {
        RecordFailedCheck("serial number check: the device descriptor names no serial number string (iSerialNumber "
                          "is 0); the bus driver needs one",
                          STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    // Queried in the same language as the product string.
    status = BusQueryString(context, context->UsbDeviceDescriptor.iSerialNumber, context->LangId, &memory, &characters);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A zero count means the device gave no characters at all; the check after the call below
    // catches a string that holds only its NUL.
    if (characters == 0) {
        RecordFailedCheck("serial number check: the serial number string is empty; the bus driver needs one",
                          STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    BusSetStringFromMemory(&context->SerialNum, memory, characters);
    if (context->SerialNum.Length == 0) {
        // A serial number that is only its terminating NUL.
        RecordFailedCheck("serial number check: the serial number string is empty; the bus driver needs one",
                          STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }

    USHORT configurationSize = 0;
    // A null buffer asks only for the size; the framework answers STATUS_BUFFER_TOO_SMALL with the
    // size filled in, so any other status, success included, leaves no size to use.
    status = WdfUsbTargetDeviceRetrieveConfigDescriptor(context->UsbDevice, nullptr, &configurationSize);
    if (status != STATUS_BUFFER_TOO_SMALL || configurationSize < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        const NTSTATUS failed = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        RecordFailedCheck("configuration check: the device gave no configuration descriptor of at least 9 bytes",
                          failed);
        return failed;
    }
    WDFMEMORY configurationMemory = nullptr;
    PUCHAR configuration = nullptr;
    status = BusCreateMemory(Device, configurationSize, &configurationMemory, reinterpret_cast<PVOID*>(&configuration));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = WdfUsbTargetDeviceRetrieveConfigDescriptor(context->UsbDevice, configuration, &configurationSize);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Example: bytes 2 and 3 of 0x20 and 0x00 give 32. Fewer returned bytes than that fail; more
    // are kept, and the walks are bounded by configurationSize, not by totalLength.
    const USHORT totalLength = static_cast<USHORT>(configuration[2] | configuration[3] << 8);
    if (configurationSize < totalLength) {
        RecordFailedCheck("configuration check: the device returned fewer bytes of its configuration than its "
                          "wTotalLength says",
                          STATUS_DEVICE_ENUMERATION_ERROR);
        return STATUS_DEVICE_ENUMERATION_ERROR;
    }
    // Until these are set the walk in BusGenerateIdentificationDescriptions returns success with
    // no functions.
    context->ConfigurationDescriptor = configuration;
    context->ConfigurationDescriptorSize = configurationSize;
    // Reported to whoever asks the parent for its node information.
    context->NumberOfInterfaces = configuration[4];

    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
    // Zero interfaces with no settings list selects every interface at its first alternate
    // setting.
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_MULTIPLE_INTERFACES(&params, 0, nullptr);
    status = WdfUsbTargetDeviceSelectConfig(context->UsbDevice, WDF_NO_OBJECT_ATTRIBUTES, &params);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Kept for ParentFdoSelectConfiguration, which selects a child's interfaces on this
    // configuration instead of selecting a new one.
    context->ConfigurationHandle = WdfUsbTargetDeviceWdmGetConfigurationHandle(context->UsbDevice);
    if (context->ConfigurationHandle == nullptr) {
        RecordFailedCheck("configuration check: the selection gave no configuration handle", STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

void BusInitChildList(PWDFDEVICE_INIT DeviceInit)
{
    WDF_CHILD_LIST_CONFIG config;
    // The child list is given the size of CHILD_IDENTIFICATION_DESCRIPTION, the same size each
    // description is created with and whose header it is initialized to.
    WDF_CHILD_LIST_CONFIG_INIT(&config, sizeof(CHILD_IDENTIFICATION_DESCRIPTION), BusEvtChildListCreateDevice);
    config.EvtChildListDeviceReenumerated = BusEvtChildListDeviceReenumerated;
    WdfFdoInitSetDefaultChildListConfig(DeviceInit, &config, WDF_NO_OBJECT_ATTRIBUTES);
}

NTSTATUS BusEnumerateChildren(WDFDEVICE Device)
{
    PARENT_FDO_CONTEXT* context = GetParentFdoContext(Device);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Device;
    WDFCOLLECTION collection = nullptr;
    NTSTATUS status = WdfCollectionCreate(&attributes, &collection);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Stored before the walk, so the context holds the collection even when generation fails part
    // way.
    context->IdDescriptionCollection = collection;

    status = BusGenerateIdentificationDescriptions(Device, collection);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    WDFCHILDLIST list = WdfFdoGetDefaultChildList(Device);
    // Between the scan's start and end, each enabled description is reported present; the
    // framework treats children not reported in the scan as gone.
    WdfChildListBeginScan(list);
    const ULONG count = WdfCollectionGetCount(collection);
    for (ULONG i = 0; i < count; ++i) {
        auto memory = static_cast<WDFMEMORY>(WdfCollectionGetItem(collection, i));
        auto* description = static_cast<PCHILD_IDENTIFICATION_DESCRIPTION>(WdfMemoryGetBuffer(memory, nullptr));
        // Disabled descriptions stay in the collection but are not reported, so no child is
        // created for them.
        if (!description->Disabled) {
            status = WdfChildListAddOrUpdateChildDescriptionAsPresent(list, &description->Header, nullptr);
        }
    }
    WdfChildListEndScan(list);
    return status;
}

// Returns whichever of the next IAD and the next interface descriptor from Start comes first. With
// no interface descriptor left it returns nullptr even if an IAD remains, which ends the walk.
// Example: an IAD at offset 9 and an interface at offset 17 give the IAD.
PUSB_COMMON_DESCRIPTOR BusFindNextFunctionDescriptor(PUCHAR ConfigurationDescriptor, ULONG Size, PUCHAR Start)
{
    PUSB_COMMON_DESCRIPTOR iad =
        USBD_ParseDescriptors(ConfigurationDescriptor, Size, Start, USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE);
    PUSB_COMMON_DESCRIPTOR interface =
        USBD_ParseDescriptors(ConfigurationDescriptor, Size, Start, USB_INTERFACE_DESCRIPTOR_TYPE);
    if (interface == nullptr) {
        return nullptr;
    }
    if (iad != nullptr && reinterpret_cast<PUCHAR>(iad) < reinterpret_cast<PUCHAR>(interface)) {
        return iad;
    }
    return interface;
}

NTSTATUS BusGenerateIdentificationDescriptions(WDFDEVICE Device, WDFCOLLECTION Collection)
{
    PARENT_FDO_CONTEXT* context = GetParentFdoContext(Device);
    PUCHAR configuration = context->ConfigurationDescriptor;
    const ULONG size = context->ConfigurationDescriptorSize;
    // Nothing was retrieved, so there are no functions to describe.
    if (configuration == nullptr || size == 0) {
        return STATUS_SUCCESS;
    }
    // Interface numbers that already have a function: a second description
    // with the same number would give two children the same IDs.
    BOOLEAN described[256] = {};
    // Each search starts at from; after the loop it lies just past the last descriptor the walk
    // handled, where BusRestIsWellFormed starts.
    PUCHAR from = configuration;
    PUSB_COMMON_DESCRIPTOR d = BusFindNextFunctionDescriptor(configuration, size, from);
    while (d != nullptr) {
        // A zero length would leave from at this same descriptor, and the search would return it
        // again without end.
        if (d->bLength == 0) {
            RecordFailedCheck("configuration walk: a descriptor of length 0", STATUS_DEVICE_ENUMERATION_ERROR);
            return STATUS_DEVICE_ENUMERATION_ERROR;
        }
        if (d->bDescriptorType == USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE) {
            // Too short to hold the fields the walk reads: malformed.
            if (d->bLength < sizeof(USB_INTERFACE_ASSOCIATION_DESCRIPTOR)) {
                RecordFailedCheck("configuration walk: an interface association descriptor shorter than 8 bytes",
                                  STATUS_DEVICE_ENUMERATION_ERROR);
                return STATUS_DEVICE_ENUMERATION_ERROR;
            }
            auto* iad = reinterpret_cast<PUSB_INTERFACE_ASSOCIATION_DESCRIPTOR>(d);
            if (iad->bFunctionClass == USB_DEVICE_CLASS_COMMUNICATIONS &&
                iad->bFunctionSubClass == USB_CDC_SUBCLASS_NCM) {
                // An NCM function is described by its control interface,
                // which must follow the IAD at once.
                PUCHAR next = reinterpret_cast<PUCHAR>(d) + d->bLength;
                const ULONG left = BusBytesLeft(context, next);
                // The descriptor right after the IAD must fit and be an interface; the NCM
                // description is built from that interface, not from the IAD.
                if ((left >= 1 && next[0] == 0) || !BusDescriptorFits(next, left) ||
                    next[1] != USB_INTERFACE_DESCRIPTOR_TYPE) {
                    RecordFailedCheck("configuration walk: an NCM interface association not followed by its "
                                      "control interface",
                                      STATUS_DEVICE_ENUMERATION_ERROR);
                    return STATUS_DEVICE_ENUMERATION_ERROR;
                }
                // No continue: d now is the control interface and falls through to the interface
                // handling below, so the block starts there and excludes the IAD's bytes.
                d = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(next);
            } else if (described[iad->bFirstInterface]) {
                // Only the IAD's own bytes are skipped; the interfaces after it are then met one
                // by one by the interface handling.
                from = reinterpret_cast<PUCHAR>(d) + d->bLength;
                d = BusFindNextFunctionDescriptor(configuration, size, from);
                continue;
            } else {
                USHORT consumed = 0;
                if (!BusGenerateIdDescriptionFromInterfaceAssociation(Device, iad, Collection, &consumed)) {
                    RecordFailedCheck("configuration walk: an interface association's function block is malformed "
                                      "(its interfaces out of order or numbered wrongly, a descriptor running past "
                                      "the end) or could not be described",
                                      STATUS_DEVICE_ENUMERATION_ERROR);
                    return STATUS_DEVICE_ENUMERATION_ERROR;
                }
                described[iad->bFirstInterface] = TRUE;
                // consumed counts from the IAD's first byte, so from lands on the first descriptor
                // after the function's block.
                from = reinterpret_cast<PUCHAR>(d) + consumed;
                d = BusFindNextFunctionDescriptor(configuration, size, from);
                continue;
            }
        }
        // Holds both for interfaces found directly and for the one reached from an NCM IAD.
        if (d->bLength < sizeof(USB_INTERFACE_DESCRIPTOR)) {
            RecordFailedCheck("configuration walk: an interface descriptor shorter than 9 bytes",
                              STATUS_DEVICE_ENUMERATION_ERROR);
            return STATUS_DEVICE_ENUMERATION_ERROR;
        }
        auto* interface = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(d);
        // Stays TRUE for interfaces that build nothing, such as unsupported CDC subclasses, so
        // passing over them is not an error.
        BOOLEAN generated = TRUE;
        const ULONG before = WdfCollectionGetCount(Collection);
        // An interface number that already has a function maps to 0x00, which reaches default and
        // builds nothing; this drops its alternate settings and repeated numbers.
        switch (described[interface->bInterfaceNumber] ? 0x00 : interface->bInterfaceClass) {
        case USB_DEVICE_CLASS_COMMUNICATIONS:
            if ((interface->bInterfaceSubClass == USB_CDC_SUBCLASS_ACM && interface->bInterfaceProtocol == 0x01) ||
                interface->bInterfaceSubClass == USB_CDC_SUBCLASS_MDLM ||
                interface->bInterfaceSubClass == USB_CDC_SUBCLASS_NCM) {
                generated = BusGenerateIdDescriptionFromCdcInterface(Device, interface, Collection);
            }
            break;
        case USB_DEVICE_CLASS_STORAGE:
            // Only the first setting of an interface becomes a function, so
            // that no two children carry the same IDs.
            if (interface->bAlternateSetting == 0) {
                generated = BusGenerateIdDescriptionMscInterface(Device, interface, Collection);
            }
            break;
        case USB_DEVICE_CLASS_VENDOR_SPECIFIC:
            if (interface->bAlternateSetting == 0) {
                generated = BusGenerateIdDescriptionFromVendorSpecificInterface(Device, interface, Collection);
            }
            break;
        default:
            break; // CDC data interfaces belong to their control interface's function
        }
        if (!generated) {
            RecordFailedCheck("configuration walk: an interface's function block is malformed (a descriptor running "
                              "past the end) or could not be described",
                              STATUS_DEVICE_ENUMERATION_ERROR);
            return STATUS_DEVICE_ENUMERATION_ERROR;
        }
        // Only an interface that added a description marks its number; one that built nothing
        // leaves the number free for a later setting.
        if (WdfCollectionGetCount(Collection) != before) {
            described[interface->bInterfaceNumber] = TRUE;
        }
        // Steps past the interface descriptor only, not its block, so interface descriptors inside
        // a block already built come up again and go through the switch above.
        from = reinterpret_cast<PUCHAR>(d) + d->bLength;
        d = BusFindNextFunctionDescriptor(configuration, size, from);
    }
    // When no function was found, from is still the start, so the whole configuration is checked.
    if (!BusRestIsWellFormed(context, from)) {
        RecordFailedCheck("configuration walk: a descriptor after the last function runs past the end of the "
                          "configuration",
                          STATUS_DEVICE_ENUMERATION_ERROR);
        return STATUS_DEVICE_ENUMERATION_ERROR;
    }
    return STATUS_SUCCESS;
}

BOOLEAN BusGenerateIdDescriptionFromInterfaceAssociation(WDFDEVICE Device, PUSB_INTERFACE_ASSOCIATION_DESCRIPTOR Iad,
                                                        WDFCOLLECTION Collection, PUSHORT ConsumedLength)
{
    PARENT_FDO_CONTEXT* context = GetParentFdoContext(Device);
    auto* start = reinterpret_cast<PUCHAR>(Iad);
    if (!BusDescriptorFits(start, BusBytesLeft(context, start))) {
        return FALSE;
    }
    // The IAD's interfaces follow it with consecutive numbers, one
    // descriptor each.
    PUCHAR position = start + start[0];
    // Each interface descriptor is searched for from just after the previous one, so
    // class-specific and endpoint descriptors between them become part of the block.
    for (ULONG k = 0; k < Iad->bInterfaceCount; ++k) {
        auto* found = USBD_ParseDescriptors(context->ConfigurationDescriptor, context->ConfigurationDescriptorSize,
                                            position, USB_INTERFACE_DESCRIPTOR_TYPE);
        if (found == nullptr) {
            return FALSE;
        }
        auto* interfaceStart = reinterpret_cast<PUCHAR>(found);
        if (!BusDescriptorFits(interfaceStart, BusBytesLeft(context, interfaceStart)) ||
            found->bLength < sizeof(USB_INTERFACE_DESCRIPTOR)) {
            return FALSE;
        }
        const auto* interface = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(found);
        // Example: first interface 2 with count 2 needs the two interface descriptors found to be
        // numbered 2 and then 3; any other number refuses the block.
        if (static_cast<ULONG>(interface->bInterfaceNumber) != Iad->bFirstInterface + k) {
            return FALSE;
        }
        position = interfaceStart + found->bLength;
    }
    // Covers the IAD through the last associated interface descriptor; what follows up to the next
    // function is added next.
    ULONG length = static_cast<ULONG>(position - start);
    if (!BusIncludeUpToNextFunction(context, position, &length)) {
        return FALSE;
    }
    const FUNCTION_BLOCK block{start, length, Iad->bInterfaceCount, Iad->bFunctionClass, Iad->bFunctionSubClass,
                               Iad->bFunctionProtocol, Iad->bFirstInterface, Iad->iFunction};
    // ConsumedLength is set only once the description is built; its USHORT cast cannot truncate,
    // since BusBuildDescription refused any block whose length plus 9 exceeds 0xFFFF.
    if (!BusBuildDescription(Device, block, Collection)) {
        return FALSE;
    }
    *ConsumedLength = static_cast<USHORT>(length);
    return TRUE;
}

BOOLEAN BusGenerateIdDescriptionFromCdcInterface(WDFDEVICE Device, PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor,
                                                 WDFCOLLECTION Collection)
{
    PARENT_FDO_CONTEXT* context = GetParentFdoContext(Device);
    auto* start = reinterpret_cast<PUCHAR>(InterfaceDescriptor);
    ULONG left = BusBytesLeft(context, start);
    if (!BusDescriptorFits(start, left)) {
        return FALSE;
    }
    ULONG length = start[0];
    left -= start[0];
    PUCHAR position = start + start[0];
    const UCHAR* subordinates = nullptr;
    ULONG subordinateCount = 0;
    BOOLEAN sawUnion = FALSE;
    // Takes class-specific interface and endpoint descriptors, endpoints, and interface
    // descriptors whose number the last Union named as subordinate, stopping at the first other
    // descriptor.
    while (left > 0) {
        if (!BusDescriptorFits(position, left)) {
            return FALSE;
        }
        const UCHAR descriptorLength = position[0];
        const UCHAR type = position[1];
        BOOLEAN include = FALSE;
        if (type == USB_CS_INTERFACE_DESCRIPTOR_TYPE) {
            include = TRUE;
            // A later Union replaces an earlier one.
            if (descriptorLength >= 3 && position[2] == USB_CDC_UNION_SUBTYPE) {
                sawUnion = TRUE;
                subordinates = position + 4;
                subordinateCount = descriptorLength >= 5 ? descriptorLength - 4u : 0;
            }
        } else if (type == USB_CS_ENDPOINT_DESCRIPTOR_TYPE || type == USB_ENDPOINT_DESCRIPTOR_TYPE) {
            include = TRUE;
        } else if (type == USB_INTERFACE_DESCRIPTOR_TYPE && descriptorLength >= 3) {
            // Only subordinates of a Union seen earlier in this block count, and subordinateCount
            // keeps the reads within that Union's length.
            for (ULONG i = 0; i < subordinateCount; ++i) {
                include = include || subordinates[i] == position[2];
            }
        }
        if (!include) {
            break;
        }
        length += descriptorLength;
        left -= descriptorLength;
        position += descriptorLength;
    }
    // Example: a Union of length 5 names one subordinate, so the function counts 2 interfaces;
    // with no Union it counts only the control interface.
    const auto interfaces = static_cast<UCHAR>(sawUnion ? subordinateCount + 1 : 1);
    const FUNCTION_BLOCK block{start, length, interfaces, InterfaceDescriptor->bInterfaceClass,
                               InterfaceDescriptor->bInterfaceSubClass, InterfaceDescriptor->bInterfaceProtocol,
                               InterfaceDescriptor->bInterfaceNumber, InterfaceDescriptor->iInterface};
    return BusBuildDescription(Device, block, Collection);
}

BOOLEAN BusGenerateIdDescriptionFromVendorSpecificInterface(WDFDEVICE Device,
                                                            PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor,
                                                            WDFCOLLECTION Collection)
{
    // Vendor-specific and mass-storage interfaces share the single-interface block rules.
    return BusGenerateFromSingleInterface(Device, InterfaceDescriptor, Collection);
}

BOOLEAN BusGenerateIdDescriptionMscInterface(WDFDEVICE Device, PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor,
                                             WDFCOLLECTION Collection)
{
    return BusGenerateFromSingleInterface(Device, InterfaceDescriptor, Collection);
}

} // namespace x9trbus
