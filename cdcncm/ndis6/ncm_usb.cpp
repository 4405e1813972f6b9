// The USB side of the adapter's initialization: the USB target on the NCM
// child, the configuration walk that finds the communication interface, the
// two settings of the data interface and the Ethernet functional descriptor,
// the configuration selection, the MAC address string, the notification
// reader, the bulk pipes, and the transfer-block parameters the handset
// reports (CDC NCM 1.0 GET_NTB_PARAMETERS), checked before anything uses them.
#include "cdcncm/ndis6/ncm.h"

namespace x9trzvncm {
namespace {

// NcmParseConfiguration compares a descriptor's type byte with kCsInterface, and for those
// descriptors its third byte, the subtype, with kEthernetSubtype and kNcmSubtype.
constexpr UCHAR kCsInterface = 0x24;
constexpr UCHAR kEthernetSubtype = 0x0F;
constexpr UCHAR kNcmSubtype = 0x1A;
// CDC ECM 1.2 table 3: the Ethernet Networking functional descriptor is 13 bytes.
constexpr UCHAR kEthernetDescriptorLength = 13;
constexpr UCHAR kGetNtbParameters = 0x80;
constexpr USHORT kLanguageEnglishUs = 0x0409;
// ReadMacAddress takes a string of exactly this many UTF-16 characters, two for each of the six
// bytes that NcmParseMacAddress writes.
constexpr ULONG kMacCharacters = 12;

// Only the exact class, subclass and protocol triple matches. The same class with another protocol
// value is passed over.
bool IsNcmCommunication(const USB_INTERFACE_DESCRIPTOR& d)
{
    return d.bInterfaceClass == 0x02 && d.bInterfaceSubClass == 0x0D && d.bInterfaceProtocol == 0x00;
}

// Both settings of the data interface carry this triple. NcmParseConfiguration tells them apart by
// bAlternateSetting.
bool IsNcmData(const USB_INTERFACE_DESCRIPTOR& d)
{
    return d.bInterfaceClass == 0x0A && d.bInterfaceSubClass == 0x00 && d.bInterfaceProtocol == 0x01;
}

// The multiple must not be 0. The packet sizes passed here are refused at 0 by TakeBulkPipes, and
// the out divisor is refused at 0 by the remainder check. The out alignment is at least 4.
// Example: RoundUp(16000, 512) is 16384.
ULONG RoundUp(ULONG value, ULONG multiple) { return (value + multiple - 1) / multiple * multiple; }

NTSTATUS RetrieveConfiguration(PDEVICE_CONTEXT Context)
{
    if (Context->DeviceDescriptor.bNumConfigurations == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    USHORT length = 0;
    // The first call passes no buffer only to learn the length. Any answer other than
    // STATUS_BUFFER_TOO_SMALL, success included, means that length was not reported.
    NTSTATUS status = WdfUsbTargetDeviceRetrieveConfigDescriptor(Context->UsbDevice, nullptr, &length);
    if (status != STATUS_BUFFER_TOO_SMALL) {
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    // The descriptor lives in a buffer of 4096 bytes: a longer one is
    // refused rather than read past its end.
    if (length == 0 || length > NCM_DESCRIPTOR_BUFFER) {
        return STATUS_UNSUCCESSFUL;
    }
    status = WdfUsbTargetDeviceRetrieveConfigDescriptor(Context->UsbDevice, Context->ConfigDescriptor, &length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // NcmParseConfiguration bounds its walk by this length as well as by wTotalLength.
    Context->ConfigDescriptorLength = length;
    NcmDump(NCM_DEBUG_DUMP_USB, Context->ConfigDescriptor, length);
    return STATUS_SUCCESS;
}

// Runs after NcmParseConfiguration, because it uses the interface indexes and descriptor pointers
// found by that walk.
NTSTATUS SelectConfiguration(PDEVICE_CONTEXT Context)
{
    const UCHAR interfaces = WdfUsbTargetDeviceGetNumInterfaces(Context->UsbDevice);
    Context->CommInterface = WdfUsbTargetDeviceGetInterface(Context->UsbDevice, Context->CommInterfaceIndex);
    Context->DataInterface = WdfUsbTargetDeviceGetInterface(Context->UsbDevice, Context->DataAlt0Index);
    if (Context->CommInterface == nullptr || Context->DataInterface == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    // The pairs name the communication interface at its own setting and the data interface at
    // setting 0. NcmUsbInit moves the data interface to its other setting only after the
    // notification reader is configured.
    Context->SettingPairs[0] = {Context->CommInterface, Context->CommInterfaceDescriptor->bAlternateSetting};
    Context->SettingPairs[1] = {Context->DataInterface, Context->DataAlt0Descriptor->bAlternateSetting};
    Context->SettingPairs[2] = {Context->DataInterface, Context->DataAlt1Descriptor->bAlternateSetting};
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_MULTIPLE_INTERFACES(&Context->SelectConfigParams, interfaces,
                                                                 interfaces != 0 ? Context->SettingPairs : nullptr);
    return WdfUsbTargetDeviceSelectConfig(Context->UsbDevice, WDF_NO_OBJECT_ATTRIBUTES, &Context->SelectConfigParams);
}

NTSTATUS ReadMacAddress(PDEVICE_CONTEXT Context)
{
    // Byte 3 of the Ethernet functional descriptor is the string index of the MAC address.
    const UCHAR index = Context->EthernetDescriptor[3];
    USHORT count = 0;
    // With no buffer, the call only reports the string's length in characters in count.
    NTSTATUS status = WdfUsbTargetDeviceQueryString(Context->UsbDevice, nullptr, nullptr, nullptr, &count, index,
                                                    kLanguageEnglishUs);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // CDC ECM 1.2 5.4: the address is exactly 12 hexadecimal characters; a
    // longer string would overrun the buffer and a shorter one names no
    // address, so both are refused.
    if (count != kMacCharacters) {
        return STATUS_UNSUCCESSFUL;
    }
    USHORT characters[kMacCharacters] = {};
    // The second call reads count as the buffer's capacity and rewrites it with the characters
    // returned, so it is reset to 12 first.
    count = kMacCharacters;
    status = WdfUsbTargetDeviceQueryString(Context->UsbDevice, nullptr, nullptr, characters, &count, index,
                                           kLanguageEnglishUs);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Checked again because the second reply sets count anew, and NcmParseMacAddress must see all
    // 12 characters.
    if (count != kMacCharacters) {
        return STATUS_UNSUCCESSFUL;
    }
    NcmDump(NCM_DEBUG_DUMP_USB, characters, sizeof(characters));
    NcmParseMacAddress(characters, count, Context->Adapter->MacAddress);
    NcmDump(NCM_DEBUG_DUMP_MAC, Context->Adapter->MacAddress, sizeof(Context->Adapter->MacAddress));
    return STATUS_SUCCESS;
}

// The communication interface's first configured pipe must be an interrupt pipe with a nonzero
// packet size. Each read asks for one packet of that size.
NTSTATUS PrepareNotificationReader(PDEVICE_CONTEXT Context)
{
    WDF_USB_PIPE_INFORMATION_INIT(&Context->InterruptPipeInfo);
    Context->InterruptPipe = WdfUsbInterfaceGetConfiguredPipe(Context->CommInterface, 0, &Context->InterruptPipeInfo);
    if (Context->InterruptPipe == nullptr || Context->InterruptPipeInfo.PipeType != WdfUsbPipeTypeInterrupt ||
        Context->InterruptPipeInfo.MaximumPacketSize == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    WDF_USB_CONTINUOUS_READER_CONFIG config;
    WDF_USB_CONTINUOUS_READER_CONFIG_INIT(&config, NcmNotificationReadComplete, Context,
                                          Context->InterruptPipeInfo.MaximumPacketSize);
    // With one pending read, notifications reach NcmNotificationReadComplete one at a time, in
    // order.
    config.NumPendingReads = 1;
    config.EvtUsbTargetPipeReadersFailed = NcmNotificationReadersFailed;
    return WdfUsbTargetPipeConfigContinuousReader(Context->InterruptPipe, &config);
}

// Runs only after the data interface is switched to its alternate setting, because
// WdfUsbInterfaceGetConfiguredPipe returns the pipes of the setting currently selected. Pipes that
// are not bulk are skipped. If a direction has more than one bulk pipe, the last one found is
// kept.
NTSTATUS TakeBulkPipes(PDEVICE_CONTEXT Context)
{
    const UCHAR endpoints = Context->DataAlt1Descriptor->bNumEndpoints;
    for (UCHAR index = 0; index < endpoints; ++index) {
        WDF_USB_PIPE_INFORMATION info;
        WDF_USB_PIPE_INFORMATION_INIT(&info);
        WDFUSBPIPE pipe = WdfUsbInterfaceGetConfiguredPipe(Context->DataInterface, index, &info);
        if (pipe == nullptr || info.PipeType != WdfUsbPipeTypeBulk) {
            continue;
        }
        // Bit 7 of the endpoint address set means an IN endpoint, which is device to host.
        if ((info.EndpointAddress & 0x80) != 0) {
            Context->BulkInPipe = pipe;
            Context->BulkInPipeInfo = info;
        } else {
            Context->BulkOutPipe = pipe;
            Context->BulkOutPipeInfo = info;
        }
    }
    // The transfer lengths are whole packets of these pipes: a pipe that
    // reports a packet size of 0 cannot carry a block.
    if (Context->BulkInPipe == nullptr || Context->BulkOutPipe == nullptr ||
        Context->BulkInPipeInfo.MaximumPacketSize == 0 || Context->BulkOutPipeInfo.MaximumPacketSize == 0) {
        // Both pipes are cleared on refusal, so NcmBulkMaxPacketSize then reports 0 for either
        // direction.
        Context->BulkInPipe = nullptr;
        Context->BulkOutPipe = nullptr;
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

} // namespace

// Bytes are read high nibble first, two characters per byte. Example: characters "02AbcD0012FF"
// give 02:AB:CD:00:12:FF. Upper and lower case hex are both accepted.
void NcmParseMacAddress(const USHORT* Characters, ULONG Count, UCHAR* Address)
{
    auto nibble = [](USHORT c) -> UCHAR {
        if (c >= '0' && c <= '9') {
            return static_cast<UCHAR>(c - '0');
        }
        if (c >= 'A' && c <= 'F') {
            return static_cast<UCHAR>(c - 'A' + 10);
        }
        if (c >= 'a' && c <= 'f') {
            return static_cast<UCHAR>(c - 'a' + 10);
        }
        // A character that is not hex counts as nibble 0, so the address is never refused here.
        return 0;
    };
    for (ULONG i = 0; i < 6; ++i) {
        // When Count is below 12, the missing characters are read as '0'. ReadMacAddress only ever
        // passes exactly 12.
        const USHORT high = 2 * i < Count ? Characters[2 * i] : '0';
        const USHORT low = 2 * i + 1 < Count ? Characters[2 * i + 1] : '0';
        Address[i] = static_cast<UCHAR>(nibble(high) << 4 | nibble(low));
    }
}

// The stored pointers point into ConfigDescriptor, so they stay valid only as long as that memory
// does. When a descriptor repeats, the later one replaces the earlier one.
NTSTATUS NcmParseConfiguration(PDEVICE_CONTEXT Context)
{
    const auto* bytes = reinterpret_cast<const UCHAR*>(Context->ConfigDescriptor);
    if (Context->ConfigDescriptorLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        return STATUS_UNSUCCESSFUL;
    }
    // USB 2.0 9.6.3: wTotalLength covers the whole configuration; the walk
    // stays within it and within the bytes the device returned.
    const ULONG total = NcmReadWord(bytes + 2);
    // Example: if wTotalLength says 200 but 180 bytes arrived, the walk stops at 180.
    const ULONG end = total < Context->ConfigDescriptorLength ? total : Context->ConfigDescriptorLength;
    ULONG interfaces = 0;
    ULONG matches = 0;
    for (ULONG offset = 0; offset < end;) {
        if (end - offset < 2) {
            return STATUS_UNSUCCESSFUL; // a descriptor cut off before its type
        }
        const UCHAR length = bytes[offset];
        const UCHAR type = bytes[offset + 1];
        // USB 2.0 9.5: every descriptor starts with its own length. One of
        // length 0 would never advance; one running past the end would be
        // read beyond the configuration. Either makes it unusable.
        if (length < 2 || length > end - offset) {
            return STATUS_UNSUCCESSFUL;
        }
        const UCHAR* descriptor = bytes + offset;
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE && length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            auto* interface = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(const_cast<UCHAR*>(descriptor));
            // The index is the ordinal of the interface descriptor in the walk, counting every
            // descriptor including alternate settings. It is not the bInterfaceNumber field.
            const auto index = static_cast<UCHAR>(interfaces);
            if (IsNcmCommunication(*interface)) {
                Context->CommInterfaceDescriptor = interface;
                Context->CommInterfaceIndex = index;
                ++matches;
            } else if (IsNcmData(*interface) && interface->bAlternateSetting != 0) {
                Context->DataAlt1Descriptor = interface;
                Context->DataAlt1Index = index;
                ++matches;
            } else if (IsNcmData(*interface)) {
                Context->DataAlt0Descriptor = interface;
                Context->DataAlt0Index = index;
                ++matches;
            }
            ++interfaces;
        } else if (type == USB_INTERFACE_DESCRIPTOR_TYPE) {
            // Too short to match, but still counted so the indexes of later interfaces stay in
            // step.
            ++interfaces; // too short to read, still an interface descriptor
        } else if (type == kCsInterface && length >= 3) {
            const UCHAR subtype = descriptor[2];
            if (subtype == kEthernetSubtype && length >= kEthernetDescriptorLength) {
                Context->EthernetDescriptor = const_cast<UCHAR*>(descriptor);
                // wMaxSegmentSize is at offset 8, after the descriptor's 4-byte statistics bitmap.
                Context->MaxSegmentSize = NcmReadWord(descriptor + 8);
                ++matches;
            } else if (subtype == kNcmSubtype) {
                Context->NcmDescriptor = const_cast<UCHAR*>(descriptor);
                ++matches;
            }
        }
        // Length is at least 2, so the walk always advances.
        offset += length;
    }
    // Every hit adds to matches, including the NCM functional descriptor, but only these four
    // pointers are required by name.
    if (matches < 5 || Context->CommInterfaceDescriptor == nullptr || Context->DataAlt0Descriptor == nullptr ||
        Context->DataAlt1Descriptor == nullptr || Context->EthernetDescriptor == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Each step runs only if all the earlier steps succeeded. The first failure is returned, and the
// later steps are skipped.
NTSTATUS NcmUsbInit(WDFDEVICE Device)
{
    PDEVICE_CONTEXT context = NcmGetDeviceContext(Device);
    PADAPTER_CONTEXT adapter = context->Adapter;
    NTSTATUS status = WdfUsbTargetDeviceCreate(Device, WDF_NO_OBJECT_ATTRIBUTES, &context->UsbDevice);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The adapter keeps its own copy of the USB target handle.
    adapter->UsbDevice = context->UsbDevice;

    WDF_USB_DEVICE_INFORMATION information;
    WDF_USB_DEVICE_INFORMATION_INIT(&information);
    status = WdfUsbTargetDeviceRetrieveInformation(context->UsbDevice, &information);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // NcmRemoteWakeCapable reports this value later.
    context->RemoteWakeCapable = (information.Traits & WDF_USB_DEVICE_TRAIT_REMOTE_WAKE_CAPABLE) != 0;

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Device;
    // Both buffers are parented to the device, so they are freed along with it. The control buffer
    // receives the NTB parameter reply.
    status = WdfMemoryCreate(&attributes, NonPagedPool, NCM_TAG_USB, NCM_DESCRIPTOR_BUFFER,
                             &context->ConfigDescriptorMemory, reinterpret_cast<PVOID*>(&context->ConfigDescriptor));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = WdfMemoryCreate(&attributes, NonPagedPool, NCM_TAG_USB, NCM_DESCRIPTOR_BUFFER,
                             &context->ControlBufferMemory, reinterpret_cast<PVOID*>(&context->ControlBuffer));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // RetrieveConfiguration relies on bNumConfigurations, so the device descriptor must be read
    // first.
    WdfUsbTargetDeviceGetDeviceDescriptor(context->UsbDevice, &context->DeviceDescriptor);

    status = RetrieveConfiguration(context);
    if (NT_SUCCESS(status)) {
        status = NcmParseConfiguration(context);
    }
    if (NT_SUCCESS(status)) {
        status = SelectConfiguration(context);
    }
    if (NT_SUCCESS(status)) {
        status = ReadMacAddress(context);
    }
    if (NT_SUCCESS(status)) {
        status = PrepareNotificationReader(context);
    }
    // Moving to the alternate setting must come before TakeBulkPipes, which reads that setting's
    // pipes.
    if (NT_SUCCESS(status)) {
        WDF_USB_INTERFACE_SELECT_SETTING_PARAMS params;
        WDF_USB_INTERFACE_SELECT_SETTING_PARAMS_INIT_SETTING(&params, context->DataAlt1Descriptor->bAlternateSetting);
        status = WdfUsbInterfaceSelectSetting(context->DataInterface, WDF_NO_OBJECT_ATTRIBUTES, &params);
    }
    if (NT_SUCCESS(status)) {
        status = TakeBulkPipes(context);
    }
    if (NT_SUCCESS(status)) {
        // Needs the bulk packet sizes from TakeBulkPipes to round the transfer lengths. Carriers
        // are built only after ReadLength and WriteLength are set.
        status = NcmGetNtbParameters(Device);
    }
    if (NT_SUCCESS(status)) {
        status = NcmBuildCarriers(Device);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    context->LastConnection = 0;
    context->LastUlBitRate = 0xFFFFFFFF;
    context->LastDlBitRate = 0xFFFFFFFF;
    return STATUS_SUCCESS;
}

// A class request sent to the communication interface. It runs synchronously and gives up after 10
// seconds.
NTSTATUS NcmGetNtbParameters(WDFDEVICE Device)
{
    PDEVICE_CONTEXT context = NcmGetDeviceContext(Device);
    WDF_USB_CONTROL_SETUP_PACKET setup;
    WDF_USB_CONTROL_SETUP_PACKET_INIT_CLASS(&setup, BmRequestDeviceToHost, BmRequestToInterface, kGetNtbParameters, 0,
                                            context->CommInterfaceDescriptor->bInterfaceNumber);
    WDF_MEMORY_DESCRIPTOR memory;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&memory, context->ControlBuffer, sizeof(NCM_NTB_PARAMETERS));
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_SEC(10));
    ULONG transferred = 0;
    NTSTATUS status = WdfUsbTargetDeviceSendControlTransferSynchronously(context->UsbDevice, nullptr, &options, &setup,
                                                                         &memory, &transferred);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A reply of any other length, short or long, is refused before any field is read.
    if (transferred != sizeof(NCM_NTB_PARAMETERS)) {
        return STATUS_UNSUCCESSFUL;
    }
    NdisMoveMemory(context->NtbParameters, context->ControlBuffer, sizeof(NCM_NTB_PARAMETERS));
    status = NcmValidateNtbParameters(context->Adapter, context->NtbParameters);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    NCM_NTB_PARAMETERS parameters;
    // NtbParameters is held as bytes, so it is copied into a typed structure to read the sizes.
    NdisMoveMemory(&parameters, context->NtbParameters, sizeof(parameters));
    // Each length is a whole number of bulk packets. Example: a maximum of 16000 with 512-byte
    // packets gives 16384.
    context->ReadLength = RoundUp(parameters.dwNtbInMaxSize, context->BulkInPipeInfo.MaximumPacketSize);
    context->WriteLength = RoundUp(parameters.dwNtbOutMaxSize, context->BulkOutPipeInfo.MaximumPacketSize);
    return STATUS_SUCCESS;
}

// Checks the segment size, then the block limits, then whether a block holding one frame fits. The
// out fields are stored before that last check, so a refusal there leaves them set. Only
// DatagramPad waits until the check passes.
NTSTATUS NcmValidateNtbParameters(PADAPTER_CONTEXT Adapter, const UCHAR* Parameters)
{
    NCM_NTB_PARAMETERS p;
    NdisMoveMemory(&p, Parameters, sizeof(p));
    Adapter->MaxSegmentSize = NcmGetDeviceContext(Adapter->Device)->MaxSegmentSize;
    // The segment size comes from the Ethernet descriptor found during the walk.
    if (Adapter->MaxSegmentSize < NCM_MAX_FRAME) {
        return STATUS_UNSUCCESSFUL;
    }
    // Example: a segment size of 1514 gives slots of 1520.
    Adapter->RxSlotSize = RoundUp(Adapter->MaxSegmentSize, 8);
    // CDC NCM 1.0 table 6-3 and 3.2: 16-bit blocks, sizes a 16-bit block can
    // hold, alignments that are even and at least 4, remainders below their divisors.
    if (p.wLength != sizeof(NCM_NTB_PARAMETERS) || (p.bmNtbFormatsSupported & 0x1) == 0 ||
        p.dwNtbInMaxSize > 65536 || p.dwNtbInMaxSize < 2048 || p.dwNtbOutMaxSize > 65536 ||
        p.dwNtbOutMaxSize < 2048 || (p.wNdpInAlignment & 1) != 0 || p.wNdpInAlignment < 4 ||
        (p.wNdpOutAlignment & 1) != 0 || p.wNdpOutAlignment < 4 || p.wNdpInPayloadRemainder >= p.wNdpInDivisor ||
        p.wNdpOutPayloadRemainder >= p.wNdpOutDivisor) {
        return STATUS_UNSUCCESSFUL;
    }
    Adapter->NtbOutMaxSize = p.dwNtbOutMaxSize;
    Adapter->NdpOutDivisor = p.wNdpOutDivisor;
    Adapter->NdpOutPayloadRemainder = p.wNdpOutPayloadRemainder;
    Adapter->NdpOutAlignment = p.wNdpOutAlignment;
    Adapter->NtbOutMaxDatagrams = p.wNtbOutMaxDatagrams;
    // The pad puts the Ethernet payload, 14 bytes into the datagram, at the
    // device's remainder modulo its divisor.
    const ULONG divisor = p.wNdpOutDivisor;
    const ULONG remainder = p.wNdpOutPayloadRemainder;
    // Example: divisor 4, remainder 0. Then r is 2 and the pad is 2, so a datagram starts 2 past a
    // multiple of 4 and its payload starts at a multiple of 4. With remainder 2 the pad would come
    // to 4 and is reduced to 0.
    const ULONG r = 14 % divisor;
    ULONG pad = r == 0 ? remainder : divisor - r + remainder;
    if (pad >= divisor) {
        pad -= divisor;
    }
    // NCM 1.0 3.2: no block may exceed dwNtbOutMaxSize. The transmit path
    // places the first frame of a block without a size check, so a block of
    // one largest frame, laid out by this divisor, pad and alignment, must
    // fit; a device whose divisor or alignment leaves no room for it would
    // have blocks written past their buffer.
    const ULONG datagramEnd = RoundUp(RoundUp(12, divisor) + pad + NCM_MAX_FRAME, divisor);
    // The first datagram starts at the header length rounded up to the divisor, plus the pad. The
    // 16 bytes are the NDP16 header (8) plus one entry and the terminating entry (4 each).
    const ULONG oneFrameBlock = RoundUp(datagramEnd, p.wNdpOutAlignment) + 16;
    if (oneFrameBlock > p.dwNtbOutMaxSize) {
        return STATUS_UNSUCCESSFUL;
    }
    // Stored only once a one-frame block is known to fit.
    Adapter->DatagramPad = static_cast<USHORT>(pad);
    return STATUS_SUCCESS;
}

// Returns the trait recorded by NcmUsbInit. It is false until that runs.
BOOLEAN NcmRemoteWakeCapable(WDFDEVICE Device) { return NcmGetDeviceContext(Device)->RemoteWakeCapable; }

// Returns 0 for a direction whose pipe was not taken, including after TakeBulkPipes refused.
ULONG NcmBulkMaxPacketSize(WDFDEVICE Device, BOOLEAN IsIn)
{
    PDEVICE_CONTEXT context = NcmGetDeviceContext(Device);
    if (IsIn) {
        return context->BulkInPipe != nullptr ? context->BulkInPipeInfo.MaximumPacketSize : 0;
    }
    return context->BulkOutPipe != nullptr ? context->BulkOutPipeInfo.MaximumPacketSize : 0;
}

} // namespace x9trzvncm
