// The hub port: Plug and Play answers for its device and the URB engine.
#include "platform/usb/hub_port.h"

#include "platform/platform.h"

#include <algorithm>
#include <cstring>

namespace platform::usb {

// Maps a USBD status to the NTSTATUS put in the IRP. The named codes map one to one, and the four
// invalid-input codes all collapse to STATUS_INVALID_PARAMETER. Any other code that USBD_SUCCESS
// counts as success becomes STATUS_SUCCESS, and every other failure becomes STATUS_UNSUCCESSFUL.
NTSTATUS UsbdStatusToNtStatus(USBD_STATUS status)
{
    switch (status) {
    case USBD_STATUS_SUCCESS: return STATUS_SUCCESS;
    case USBD_STATUS_CANCELED: return STATUS_CANCELLED;
    case USBD_STATUS_DEVICE_GONE: return STATUS_DEVICE_NOT_CONNECTED;
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR: return STATUS_INVALID_PARAMETER;
    case USBD_STATUS_TIMEOUT: return STATUS_IO_TIMEOUT;
    case USBD_STATUS_BUFFER_TOO_SMALL: return STATUS_BUFFER_TOO_SMALL;
    case USBD_STATUS_INSUFFICIENT_RESOURCES: return STATUS_INSUFFICIENT_RESOURCES;
    default: return USBD_SUCCESS(status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
}

namespace {

// The USB bus interface's functions; BusContext is the port.
HubPort* PortOf(PVOID context) { return static_cast<HubPort*>(context); }

// The port gives out no counted reference through the bus interface, so reference and dereference
// do nothing.
void BusInterfaceReference(PVOID) {}
void BusInterfaceDereference(PVOID) {}

// Writes fixed version values, and only through the pointers that are non-null. Capabilities are
// always reported as none.
void BusGetUsbdiVersion(PVOID, PUSBD_VERSION_INFORMATION version, PULONG capabilities)
{
    if (version != nullptr) {
        version->USBDI_Version = 0x00000600;
        version->Supported_USB_Version = 0x00000200;
    }
    if (capabilities != nullptr) {
        *capabilities = 0;
    }
}

// A null output pointer is refused before the port is read. Otherwise the frame comes from
// HubPort::CurrentFrame.
NTSTATUS BusQueryBusTime(PVOID context, PULONG frame)
{
    if (frame == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *frame = PortOf(context)->CurrentFrame();
    return STATUS_SUCCESS;
}

// Isochronous OUT submission through the bus interface is always refused.
NTSTATUS BusSubmitIsoOutUrb(PVOID, PURB) { return STATUS_NOT_SUPPORTED; }

// Bus information queries are always refused, and none of the output pointers is written.
NTSTATUS BusQueryBusInformation(PVOID, ULONG, PVOID, PULONG, PULONG) { return STATUS_NOT_SUPPORTED; }

BOOLEAN BusIsDeviceHighSpeed(PVOID context) { return PortOf(context)->IsHighSpeed(); }

// Builds a setup packet. wLength is a 16-bit field, so the length is clamped first: 0x10000
// becomes 0xFFFF, while 255 passes unchanged.
USB_DEFAULT_PIPE_SETUP_PACKET Setup(UCHAR requestType, UCHAR request, USHORT value, USHORT index, ULONG length)
{
    return USB_DEFAULT_PIPE_SETUP_PACKET{requestType, request, value, index,
                                         static_cast<USHORT>(std::min<ULONG>(length, 0xFFFF))};
}

// Gives the recipient bits of bmRequestType for a URB function. Callers OR them into the request
// type. Every function not listed here, including all the *_DEVICE ones, goes to the device.
UCHAR RecipientOf(USHORT function)
{
    switch (function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_CLASS_INTERFACE:
        return BMREQUEST_TO_INTERFACE;
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_CLASS_ENDPOINT:
        return BMREQUEST_TO_ENDPOINT;
    case URB_FUNCTION_CLASS_OTHER:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER:
        return BMREQUEST_TO_OTHER;
    default:
        return BMREQUEST_TO_DEVICE;
    }
}

} // namespace

// The PDO points back at its port through Handler. The cancel routines below cast device->Handler
// back to HubPort to reach device_.
HubPort::HubPort(Peripheral& device, ULONG portNumber, UCHAR deviceAddress, Capture* capture)
    : device_(device), portNumber_(portNumber), deviceAddress_(deviceAddress), capture_(capture)
{
    pdo_.DeviceType = FILE_DEVICE_UNKNOWN;
    pdo_.StackSize = 1;
    pdo_.Handler = this;
}

// Clears the back pointer that the cancel routines read, so the PDO no longer names a destroyed
// port.
HubPort::~HubPort() { pdo_.Handler = nullptr; }

BOOLEAN HubPort::IsHighSpeed() const { return device_.DeviceSpeed() == Speed::High ? TRUE : FALSE; }

// Treats one frame as one millisecond of dispatcher time, truncated to 32 bits. For example, a
// Now() of 2.5 ms worth of ticks gives frame 2.
ULONG HubPort::CurrentFrame() const
{
    return static_cast<ULONG>(Platform::Current().Dispatcher().Now() / kTicksPerMillisecond);
}

// Calling this more than once is harmless. Only the first call reaches device_.Disconnect, and
// every later control or transfer is refused with USBD_STATUS_DEVICE_GONE.
void HubPort::Disconnect()
{
    if (!connected_) {
        return;
    }
    connected_ = false;
    device_.Disconnect();
}

namespace {

// What the device answered, as the host controller hands it back: IN data
// copied into the buffer, never more than the host asked for, the bytes
// moved in *Length, and the end of the transfer in the capture.
void TakeControlAnswer(const ControlAnswer& answer, bool in, ULONG asked, void* buffer, ULONG* length,
                       Capture* capture, std::uint64_t id, const CapturedTransfer& captured, bool cancelled)
{
    // For IN, copies min(answer size, asked). A device that answers 18 bytes to an 8-byte request
    // yields 8. With no buffer, *length is 0 even when the device sent data.
    if (in) {
        const ULONG received = static_cast<ULONG>(std::min<std::size_t>(answer.Data.size(), asked));
        if (received != 0 && buffer != nullptr) {
            std::memcpy(buffer, answer.Data.data(), received);
        }
        *length = buffer != nullptr ? received : 0;
    } else {
        *length = USBD_SUCCESS(answer.Status) ? asked : 0;
    }
    // The capture records only the bytes that actually landed in the caller's buffer, never the
    // device's full answer.
    if (capture != nullptr) {
        const std::span<const std::byte> received =
            in && buffer != nullptr ? std::span<const std::byte>(static_cast<const std::byte*>(buffer), *length)
                                    : std::span<const std::byte>();
        capture->Complete(id, captured, answer.Status, cancelled, *length, received);
    }
}

} // namespace

// Runs a control transfer synchronously and returns the device's status. No IRP is completed here.
// It is used by the URB paths that complete through CompleteLater and by enumeration. The request
// is logged in the capture before any check, so refusals show up as well.
USBD_STATUS HubPort::Control(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, void* buffer, ULONG* length)
{
    const bool in = (setup.bmRequestType & BMREQUEST_DEVICE_TO_HOST) != 0;
    // The transfer is bounded by both the caller's buffer and wLength. For example, *length 255
    // with wLength 4 gives asked = 4.
    const ULONG asked = std::min<ULONG>(*length, setup.wLength);
    std::span<const std::byte> out;
    if (!in && asked != 0 && buffer != nullptr) {
        out = std::span<const std::byte>(static_cast<const std::byte*>(buffer), asked);
    }
    const CapturedTransfer captured{TransferType::Control, static_cast<UCHAR>(in ? USB_ENDPOINT_DIRECTION_MASK : 0),
                                    deviceAddress_, &setup, 0};
    const std::uint64_t id = capture_ != nullptr ? capture_->Submit(captured, asked, out) : 0;
    // Every early exit reports zero bytes and closes the capture entry that was opened above.
    auto refuse = [&](USBD_STATUS status) {
        *length = 0;
        if (capture_ != nullptr) {
            capture_->Refuse(id, captured, status);
        }
        return status;
    };
    if (!connected_) {
        return refuse(USBD_STATUS_DEVICE_GONE);
    }
    if (!in && asked != 0 && buffer == nullptr) {
        return refuse(USBD_STATUS_INVALID_PARAMETER);
    }
    const ControlAnswer answer = device_.Control(setup, out);
    TakeControlAnswer(answer, in, asked, buffer, length, capture_, id, captured, false);
    return answer.Status;
}

// Reads the device descriptor and, if the device has one, its serial string. It also decides
// uniqueId_, which HandlePnp later reports as the UniqueID capability.
std::optional<HubPort::Identity> HubPort::ReadIdentity()
{
    Identity identity;
    ULONG length = sizeof(USB_DEVICE_DESCRIPTOR);
    // A short answer counts as failure, so a descriptor is never used with unread fields.
    if (!USBD_SUCCESS(Control(Setup(0x80, USB_REQUEST_GET_DESCRIPTOR, USB_DEVICE_DESCRIPTOR_TYPE << 8, 0, length),
                              &identity.Descriptor, &length)) ||
        length < sizeof(USB_DEVICE_DESCRIPTOR)) {
        return std::nullopt;
    }
    // A zero iSerialNumber means there is no serial string. The serial then stays empty, and
    // uniqueId_ ends up false.
    if (identity.Descriptor.iSerialNumber != 0) {
        UCHAR languages[4] = {};
        ULONG languagesLength = sizeof(languages);
        USHORT language = 0x0409;
        // Reads the first four bytes of string descriptor 0 and takes the language ID at bytes 2
        // and 3, little-endian. If that read fails or comes back short, the fixed default stays.
        if (USBD_SUCCESS(Control(Setup(0x80, USB_REQUEST_GET_DESCRIPTOR, USB_STRING_DESCRIPTOR_TYPE << 8, 0, 4),
                                 languages, &languagesLength)) &&
            languagesLength >= 4) {
            language = static_cast<USHORT>(languages[2] | languages[3] << 8);
        }
        UCHAR text[255] = {};
        ULONG textLength = sizeof(text);
        const USHORT value = static_cast<USHORT>(USB_STRING_DESCRIPTOR_TYPE << 8 | identity.Descriptor.iSerialNumber);
        if (USBD_SUCCESS(Control(Setup(0x80, USB_REQUEST_GET_DESCRIPTOR, value, language, sizeof(text)), text,
                                 &textLength))) {
            // The string's own bLength (text[0]) bounds the decode as well as the received length.
            // UTF-16LE code units start at byte 2. For example, bLength 10 gives four characters;
            // bLength 9 gives three, and the odd trailing byte is dropped.
            const ULONG usable = textLength >= 2 ? std::min<ULONG>(textLength, text[0]) : 0;
            for (ULONG i = 2; i + 1 < usable; i += 2) {
                identity.SerialNumber.push_back(static_cast<WCHAR>(text[i] | text[i + 1] << 8));
            }
        }
    }
    // A serial qualifies only if it is non-empty and every character lies in 0x21 to 0x7E,
    // excluding comma and backslash. The device must also report that it has a unique ID.
    bool printable = !identity.SerialNumber.empty();
    for (char16_t c : identity.SerialNumber) {
        printable = printable && c > 0x20 && c < 0x7F && c != u',' && c != u'\\';
    }
    uniqueId_ = device_.ReportsUniqueId() && printable;
    return identity;
}

// Reads the configuration descriptor in two steps. The first read fetches the fixed header, to
// learn wTotalLength. The second reads the whole block. On success, configuration_ holds exactly
// the bytes the device returned.
bool HubPort::LoadConfiguration()
{
    USB_CONFIGURATION_DESCRIPTOR header{};
    ULONG length = sizeof(header);
    if (!USBD_SUCCESS(Control(Setup(0x80, USB_REQUEST_GET_DESCRIPTOR, USB_CONFIGURATION_DESCRIPTOR_TYPE << 8, 0, length),
                              &header, &length)) ||
        length < sizeof(header)) {
        return false;
    }
    // If wTotalLength is below the header size, the buffer is still at least one header long.
    std::vector<UCHAR> bytes(std::max<std::size_t>(header.wTotalLength, sizeof(header)));
    length = static_cast<ULONG>(bytes.size());
    if (!USBD_SUCCESS(Control(Setup(0x80, USB_REQUEST_GET_DESCRIPTOR, USB_CONFIGURATION_DESCRIPTOR_TYPE << 8, 0, length),
                              bytes.data(), &length))) {
        return false;
    }
    // configuration_ is replaced before the size check. A short second answer therefore still
    // discards the previous bytes, and the function returns false.
    bytes.resize(length);
    configuration_ = std::move(bytes);
    return configuration_.size() >= sizeof(USB_CONFIGURATION_DESCRIPTOR);
}

// Fills one caller-supplied interface entry from configuration_. It matches InterfaceNumber and
// AlternateSetting, then creates a handle for the interface and one for each endpoint. room is the
// entry's byte size, checked before any pipe slot is written.
USBD_STATUS HubPort::FillInterface(USBD_INTERFACE_INFORMATION& entry, std::size_t room)
{
    auto* buffer = configuration_.data();
    const auto total = static_cast<ULONG>(configuration_.size());
    UCHAR* position = buffer;
    const USB_INTERFACE_DESCRIPTOR* found = nullptr;
    // Each pass restarts USBD_ParseDescriptors just past the previous interface descriptor. A
    // descriptor too short to be an interface ends the search with an error rather than being read
    // out of bounds.
    while (auto* descriptor = USBD_ParseDescriptors(buffer, total, position, USB_INTERFACE_DESCRIPTOR_TYPE)) {
        if (descriptor->bLength < sizeof(USB_INTERFACE_DESCRIPTOR)) {
            return USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR;
        }
        auto* interface = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(descriptor);
        if (interface->bInterfaceNumber == entry.InterfaceNumber &&
            interface->bAlternateSetting == entry.AlternateSetting) {
            found = interface;
            break;
        }
        position = reinterpret_cast<UCHAR*>(descriptor) + descriptor->bLength;
    }
    if (found == nullptr) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    // The setting's endpoints: what follows it up to the next interface.
    std::vector<const USB_ENDPOINT_DESCRIPTOR*> endpoints;
    std::size_t offset = static_cast<std::size_t>(reinterpret_cast<const UCHAR*>(found) - buffer) + found->bLength;
    // Walks the descriptors that follow and stops at the next interface descriptor, at a length
    // below 2, or at one that runs past the end. Class-specific descriptors are skipped, and only
    // endpoint descriptors of full size are kept.
    while (offset + 2 <= total) {
        const UCHAR length = buffer[offset];
        const UCHAR type = buffer[offset + 1];
        if (length < 2 || offset + length > total || type == USB_INTERFACE_DESCRIPTOR_TYPE) {
            break;
        }
        if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && length >= sizeof(USB_ENDPOINT_DESCRIPTOR)) {
            endpoints.push_back(reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(buffer + offset));
        }
        offset += length;
    }
    // The entry must have room for every endpoint's pipe slot. If it does not, nothing is created,
    // and the caller's entry is left as it was.
    if (GET_USBD_INTERFACE_SIZE(static_cast<ULONG>(endpoints.size())) > room) {
        return USBD_STATUS_BUFFER_TOO_SMALL;
    }
    entry.Class = found->bInterfaceClass;
    entry.SubClass = found->bInterfaceSubClass;
    entry.Protocol = found->bInterfaceProtocol;
    // Handles are raw pointers to objects owned by interfaces_ and pipes_. liveHandles_ records
    // which of them are still valid, so that FindPipe can reject stale ones.
    interfaces_.push_back(std::make_unique<InterfaceHandle>(InterfaceHandle{found->bInterfaceNumber, found->bAlternateSetting}));
    entry.InterfaceHandle = interfaces_.back().get();
    liveHandles_.insert(interfaces_.back().get());
    entry.NumberOfPipes = static_cast<ULONG>(endpoints.size());
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        const auto* endpoint = endpoints[i];
        auto& pipe = entry.Pipes[i];
        // Keeps bits 0 to 10, the packet size, and drops the high-bandwidth bits. For example,
        // 0x1400 gives 1024.
        pipe.MaximumPacketSize = static_cast<USHORT>(endpoint->wMaxPacketSize & 0x07FF);
        pipe.EndpointAddress = endpoint->bEndpointAddress;
        pipe.Interval = endpoint->bInterval;
        pipe.PipeType = static_cast<USBD_PIPE_TYPE>(endpoint->bmAttributes & USB_ENDPOINT_TYPE_MASK);
        // A MaximumTransferSize left at 0 by the caller defaults to 0x10000. A nonzero value is
        // kept.
        if (pipe.MaximumTransferSize == 0) {
            pipe.MaximumTransferSize = 0x10000;
        }
        pipes_.push_back(std::make_unique<Pipe>(Pipe{pipe.EndpointAddress, pipe.PipeType, pipe.MaximumPacketSize,
                                                     found->bInterfaceNumber, endpoint->bInterval}));
        pipe.PipeHandle = pipes_.back().get();
        liveHandles_.insert(pipes_.back().get());
    }
    return USBD_STATUS_SUCCESS;
}

// Handles SELECT_CONFIGURATION. The device's own configuration is reloaded, and its
// bConfigurationValue is used, rather than the descriptor the caller passed. Then every interface
// entry that follows in the URB is filled. A null descriptor unconfigures the device with
// SET_CONFIGURATION 0.
USBD_STATUS HubPort::SelectConfiguration(_URB_SELECT_CONFIGURATION& urb)
{
    // Every handle of the old configuration goes.
    liveHandles_.clear();
    // The old handles are dropped even if the new selection later fails. From then on,
    // SelectInterface is refused until a selection succeeds.
    pipes_.clear();
    interfaces_.clear();
    configurationHandle_.reset();
    if (urb.ConfigurationDescriptor == nullptr) {
        ULONG none = 0;
        return Control(Setup(0x00, USB_REQUEST_SET_CONFIGURATION, 0, 0, 0), nullptr, &none);
    }
    if (!LoadConfiguration()) {
        // A load that failed because the port was disconnected is reported as device gone, not as
        // a bad descriptor.
        return connected_ ? USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR : USBD_STATUS_DEVICE_GONE;
    }
    const auto value = reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(configuration_.data())->bConfigurationValue;
    ULONG none = 0;
    USBD_STATUS status = Control(Setup(0x00, USB_REQUEST_SET_CONFIGURATION, value, 0, 0), nullptr, &none);
    if (!USBD_SUCCESS(status)) {
        return status;
    }
    auto* const start = reinterpret_cast<std::byte*>(&urb);
    auto* const end = start + urb.Hdr.Length;
    auto* entry = reinterpret_cast<std::byte*>(&urb.Interface);
    // Entries are packed one after another, each sized by its own Length. The walk continues while
    // a fixed part up to Pipes still fits inside Hdr.Length. An entry shorter than that fixed
    // part, or one that runs past the end, ends the selection with an error.
    while (entry + offsetof(USBD_INTERFACE_INFORMATION, Pipes) <= end) {
        auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(entry);
        if (info->Length < offsetof(USBD_INTERFACE_INFORMATION, Pipes) || entry + info->Length > end) {
            return USBD_STATUS_INVALID_PARAMETER;
        }
        status = FillInterface(*info, info->Length);
        if (!USBD_SUCCESS(status)) {
            return status;
        }
        // SET_CONFIGURATION leaves each interface at alternate setting 0, so SET_INTERFACE is sent
        // only for other settings.
        if (info->AlternateSetting != 0) {
            status = Control(Setup(0x01, USB_REQUEST_SET_INTERFACE, info->AlternateSetting, info->InterfaceNumber, 0),
                             nullptr, &none);
            if (!USBD_SUCCESS(status)) {
                return status;
            }
        }
        entry += info->Length;
    }
    // The handle is a fresh heap allocation whose address serves only as an identity.
    // SelectInterface compares against it, and it is set only after every entry succeeded.
    configurationHandle_ = std::make_unique<int>(0);
    urb.ConfigurationHandle = configurationHandle_.get();
    return USBD_STATUS_SUCCESS;
}

// Handles SELECT_INTERFACE. It sends SET_INTERFACE, drops that interface's old pipes, and fills
// the entry anew. The configuration handle must be the one from the last successful selection.
USBD_STATUS HubPort::SelectInterface(_URB_SELECT_INTERFACE& urb)
{
    if (configurationHandle_ == nullptr || urb.ConfigurationHandle != configurationHandle_.get()) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    // room is the number of bytes of the URB after the fixed part. A Hdr.Length at or below that
    // offset gives 0, which is refused.
    const std::size_t room = urb.Hdr.Length > offsetof(_URB_SELECT_INTERFACE, Interface)
                                 ? urb.Hdr.Length - offsetof(_URB_SELECT_INTERFACE, Interface)
                                 : 0;
    if (room < offsetof(USBD_INTERFACE_INFORMATION, Pipes) || urb.Interface.Length > room) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    ULONG none = 0;
    USBD_STATUS status = Control(
        Setup(0x01, USB_REQUEST_SET_INTERFACE, urb.Interface.AlternateSetting, urb.Interface.InterfaceNumber, 0),
        nullptr, &none);
    if (!USBD_SUCCESS(status)) {
        return status;
    }
    // The interface's earlier pipes are no longer valid.
    for (auto it = pipes_.begin(); it != pipes_.end();) {
        if ((*it)->InterfaceNumber == urb.Interface.InterfaceNumber) {
            liveHandles_.erase(it->get());
            it = pipes_.erase(it);
        } else {
            ++it;
        }
    }
    return FillInterface(urb.Interface, std::min<std::size_t>(room, urb.Interface.Length));
}

// A handle is trusted only while liveHandles_ holds it, so a pointer from an earlier selection is
// rejected without being dereferenced. The scan over pipes_ still matters because interface
// handles are live too, and must not pass as pipes.
const HubPort::Pipe* HubPort::FindPipe(USBD_PIPE_HANDLE handle) const
{
    if (handle == nullptr || !liveHandles_.contains(handle)) {
        return nullptr;
    }
    for (const auto& pipe : pipes_) {
        if (pipe.get() == handle) {
            return pipe.get();
        }
    }
    return nullptr;
}

// Finishes a URB that already has its result. The IRP is marked pending, and IoCompleteRequest is
// posted to the dispatcher, so completion never runs inside the caller's dispatch call.
// Information is always 0; byte counts travel in the URB.
NTSTATUS HubPort::CompleteLater(PIRP irp, PURB urb, USBD_STATUS status)
{
    urb->UrbHeader.Status = status;
    irp->IoStatus.Status = UsbdStatusToNtStatus(status);
    irp->IoStatus.Information = 0;
    IoMarkIrpPending(irp);
    Platform::Current().Dispatcher().Post([irp] { IoCompleteRequest(irp, IO_NO_INCREMENT); }, "URB completion");
    return STATUS_PENDING;
}

// Asynchronous control transfer for vendor, class and raw control URBs. OUT bytes are copied,
// because the device may answer after this call returns. The setup packet is captured by value, so
// the completion never reads the caller's stack.
NTSTATUS HubPort::SubmitControl(PIRP irp, PURB urb, const USB_DEFAULT_PIPE_SETUP_PACKET& setup, void* buffer,
                               ULONG* length)
{
    const bool in = (setup.bmRequestType & BMREQUEST_DEVICE_TO_HOST) != 0;
    const ULONG asked = std::min<ULONG>(*length, setup.wLength);
    std::vector<std::byte> out;
    if (!in && asked != 0 && buffer != nullptr) {
        const auto* bytes = static_cast<const std::byte*>(buffer);
        out.assign(bytes, bytes + asked);
    }
    // The capture pointer is copied into a local so the completion lambda can carry it, rather
    // than reading capture_ when the transfer finishes.
    Capture* capture = capture_;
    const CapturedTransfer captured{TransferType::Control, static_cast<UCHAR>(in ? USB_ENDPOINT_DIRECTION_MASK : 0),
                                    deviceAddress_, &setup, 0};
    const std::uint64_t id = capture != nullptr ? capture->Submit(captured, asked, out) : 0;
    auto refuse = [&](USBD_STATUS status) {
        *length = 0;
        if (capture != nullptr) {
            capture->Refuse(id, captured, status);
        }
        return CompleteLater(irp, urb, status);
    };
    if (!connected_) {
        return refuse(USBD_STATUS_DEVICE_GONE);
    }
    if (!in && asked != 0 && buffer == nullptr) {
        return refuse(USBD_STATUS_INVALID_PARAMETER);
    }
    IoMarkIrpPending(irp);
    // A cancelled control transfer is taken back from the device.
    irp->CancelRoutine = [](PDEVICE_OBJECT device, PIRP) { static_cast<HubPort*>(device->Handler)->device_.AbortControl(); };
    device_.SubmitControl(setup, std::move(out),
                          [irp, urb, in, asked, buffer, length, capture, id, setup,
                           address = deviceAddress_](ControlAnswer answer) {
        // The cancel routine is cleared first, so a cancel arriving after the answer does not
        // abort a later control transfer.
        irp->CancelRoutine = nullptr;
        const CapturedTransfer done{TransferType::Control, static_cast<UCHAR>(in ? USB_ENDPOINT_DIRECTION_MASK : 0),
                                    address, &setup, 0};
        // length points into the URB, so the byte count the device answered lands in the caller's
        // TransferBufferLength. The cancelled flag comes from irp->Cancel.
        TakeControlAnswer(answer, in, asked, buffer, length, capture, id, done, irp->Cancel != FALSE);
        urb->UrbHeader.Status = answer.Status;
        irp->IoStatus.Status = UsbdStatusToNtStatus(answer.Status);
        irp->IoStatus.Information = 0;
        // Never inside the call that sent it, answered at once or later.
        Platform::Current().Dispatcher().Post([irp] { IoCompleteRequest(irp, IO_NO_INCREMENT); }, "URB completion");
    });
    return STATUS_PENDING;
}

// Builds the capture record for a bulk or interrupt pipe. Bulk pipes keep Interval 0.
CapturedTransfer HubPort::CapturedPipe(const Pipe& pipe) const
{
    CapturedTransfer captured{pipe.Type == UsbdPipeTypeInterrupt ? TransferType::Interrupt : TransferType::Bulk,
                              pipe.EndpointAddress, deviceAddress_, nullptr, 0};
    if (pipe.Type == UsbdPipeTypeInterrupt) {
        // USB 2.0 9.6.6: a high-speed interrupt endpoint polls every
        // 2^(bInterval-1) microframes, a full-speed one every bInterval frames.
        captured.Interval = device_.DeviceSpeed() == Speed::High
                                ? 1 << (std::clamp<int>(pipe.Interval, 1, 16) - 1)
                                : pipe.Interval;
    }
    return captured;
}

// Handles bulk and interrupt URBs asynchronously. The IRP's pointer serves as the transfer's tag
// with the device, so that a cancel can abort exactly that transfer. The completion writes the
// byte count back into the URB.
NTSTATUS HubPort::SubmitTransfer(PIRP irp, PURB urb)
{
    auto& transfer = urb->UrbBulkOrInterruptTransfer;
    const Pipe* pipe = FindPipe(transfer.PipeHandle);
    if (pipe == nullptr || (pipe->Type != UsbdPipeTypeBulk && pipe->Type != UsbdPipeTypeInterrupt)) {
        // No endpoint of the device: nothing goes on the cable, nor in the capture.
        return CompleteLater(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE);
    }
    // Direction comes from the endpoint address, not the URB's TransferFlags.
    const bool in = USB_ENDPOINT_DIRECTION_IN(pipe->EndpointAddress);
    // The completion may come after the port is gone: it keeps its own copy.
    Capture* capture = capture_;
    const CapturedTransfer captured = CapturedPipe(*pipe);
    std::span<const std::byte> outData;
    if (!in && transfer.TransferBuffer != nullptr) {
        outData = std::span<const std::byte>(static_cast<const std::byte*>(transfer.TransferBuffer),
                                             transfer.TransferBufferLength);
    }
    const std::uint64_t id = capture != nullptr ? capture->Submit(captured, transfer.TransferBufferLength, outData) : 0;
    auto refuse = [&](USBD_STATUS status) {
        if (capture != nullptr) {
            capture->Refuse(id, captured, status);
        }
        return CompleteLater(irp, urb, status);
    };
    // A null buffer is accepted only when the length is 0. This lets the completion's memcpy run
    // only with a real buffer.
    if (transfer.TransferBuffer == nullptr && transfer.TransferBufferLength != 0) {
        return refuse(USBD_STATUS_INVALID_PARAMETER);
    }
    if (!connected_) {
        return refuse(USBD_STATUS_DEVICE_GONE);
    }
    // OUT data is copied into an owned vector, while an IN request asks the device for at most
    // TransferBufferLength bytes.
    std::vector<std::byte> out(outData.begin(), outData.end());
    IoMarkIrpPending(irp);
    const UCHAR endpoint = pipe->EndpointAddress;
    // A cancelled transfer, and only it, is taken back from the device, as a
    // host controller unlinks the one URB; the IRP names it.
    irp->CancelRoutine = [](PDEVICE_OBJECT device, PIRP cancelled) {
        auto* port = static_cast<HubPort*>(device->Handler);
        // The cancel routine finds the URB again from the IRP's stack location. If that pipe's
        // handle has since been dropped, for example by a reselection, no abort is sent.
        auto* pending = static_cast<PURB>(IoGetCurrentIrpStackLocation(cancelled)->Parameters.Others.Argument1);
        if (const Pipe* owner = port->FindPipe(pending->UrbBulkOrInterruptTransfer.PipeHandle)) {
            port->device_.AbortTransfer(owner->EndpointAddress, reinterpret_cast<Peripheral::TransferTag>(cancelled));
        }
    };
    device_.SubmitTransfer(endpoint, std::move(out), in ? transfer.TransferBufferLength : 0,
                           [irp, urb, in, capture, id, captured](TransferAnswer answer) {
                               // Unlike SubmitControl, this completion calls IoCompleteRequest
                               // directly inside the callback rather than posting it.
                               irp->CancelRoutine = nullptr;
                               auto& done = urb->UrbBulkOrInterruptTransfer;
                               if (in) {
                                   // IN reports the bytes actually copied: a 64-byte answer into a
                                   // 512-byte buffer leaves TransferBufferLength at 64. OUT
                                   // reports what the device took, capped at the length that was
                                   // sent.
                                   const std::size_t copied = std::min<std::size_t>(answer.Data.size(), done.TransferBufferLength);
                                   if (copied != 0) {
                                       std::memcpy(done.TransferBuffer, answer.Data.data(), copied);
                                   }
                                   done.TransferBufferLength = static_cast<ULONG>(copied);
                               } else {
                                   done.TransferBufferLength = static_cast<ULONG>(
                                       std::min<std::size_t>(answer.Transferred, done.TransferBufferLength));
                               }
                               if (capture != nullptr) {
                                   // A cancelled IRP was unlinked by its driver; other
                                   // cancellations abort the whole endpoint.
                                   const auto* received = static_cast<const std::byte*>(done.TransferBuffer);
                                   capture->Complete(id, captured, answer.Status, irp->Cancel != FALSE,
                                                     done.TransferBufferLength,
                                                     in && received != nullptr
                                                         ? std::span<const std::byte>(received, done.TransferBufferLength)
                                                         : std::span<const std::byte>());
                               }
                               urb->UrbHeader.Status = answer.Status;
                               irp->IoStatus.Status = UsbdStatusToNtStatus(answer.Status);
                               irp->IoStatus.Information = 0;
                               IoCompleteRequest(irp, IO_NO_INCREMENT);
                           },
                           reinterpret_cast<Peripheral::TransferTag>(irp));
    return STATUS_PENDING;
}

namespace {

// The length of the structure of a URB function, without the interface entries
// of a selection; 0 for a function the stack does not know.
std::size_t StructureLength(USHORT function)
{
    // Unknown functions get 0, which passes the length check, and are then refused by HandleUrb's
    // default case. GET_CURRENT_FRAME_NUMBER also gets 0. Selection lengths stop before the
    // variable interface entries, which SelectConfiguration and SelectInterface check themselves.
    switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION: return offsetof(_URB_SELECT_CONFIGURATION, Interface);
    case URB_FUNCTION_SELECT_INTERFACE: return offsetof(_URB_SELECT_INTERFACE, Interface);
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT: return sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST);
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER: return sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    case URB_FUNCTION_CONTROL_TRANSFER: return sizeof(_URB_CONTROL_TRANSFER);
    case URB_FUNCTION_CONTROL_TRANSFER_EX: return sizeof(_URB_CONTROL_TRANSFER_EX);
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER: return sizeof(_URB_CONTROL_GET_STATUS_REQUEST);
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT: return sizeof(_URB_CONTROL_FEATURE_REQUEST);
    case URB_FUNCTION_GET_CONFIGURATION: return sizeof(_URB_CONTROL_GET_CONFIGURATION_REQUEST);
    case URB_FUNCTION_GET_INTERFACE: return sizeof(_URB_CONTROL_GET_INTERFACE_REQUEST);
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_ABORT_PIPE: return sizeof(_URB_PIPE_REQUEST);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: return sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
    default: return 0;
    }
}

} // namespace

// Routes one URB by its function. Requests answered synchronously through Control, selections and
// refusals all finish through CompleteLater. SubmitControl and SubmitTransfer complete from the
// device's answer. Every path returns STATUS_PENDING.
NTSTATUS HubPort::HandleUrb(PIRP irp, PURB urb)
{
    const USHORT function = urb->UrbHeader.Function;
    // A URB shorter than its function's structure is refused before any of
    // its fields is read.
    if (urb->UrbHeader.Length < StructureLength(function)) {
        return CompleteLater(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    }
    switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
        return CompleteLater(irp, urb, SelectConfiguration(urb->UrbSelectConfiguration));
    case URB_FUNCTION_SELECT_INTERFACE:
        return CompleteLater(irp, urb, SelectInterface(urb->UrbSelectInterface));
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT: {
        auto& request = urb->UrbControlDescriptorRequest;
        if (request.TransferBuffer == nullptr) {
            return CompleteLater(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        }
        // wValue carries the descriptor type in the high byte and the index in the low byte. For
        // example, type 3 with index 2 gives 0x0302.
        const USHORT value = static_cast<USHORT>(request.DescriptorType << 8 | request.Index);
        // wIndex is LanguageId for device descriptors and Reserved1 for the interface and endpoint
        // forms.
        const USHORT index = function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE ? request.LanguageId : request.Reserved1;
        ULONG length = request.TransferBufferLength;
        const USBD_STATUS status = Control(Setup(static_cast<UCHAR>(0x80 | RecipientOf(function)),
                                                 USB_REQUEST_GET_DESCRIPTOR, value, index, length),
                                           request.TransferBuffer, &length);
        // The byte count received replaces the caller's length, including 0 when the request
        // failed.
        request.TransferBufferLength = length;
        return CompleteLater(irp, urb, status);
    }
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER: {
        auto& request = urb->UrbControlVendorClassRequest;
        const bool in = (request.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
        const bool vendor = function == URB_FUNCTION_VENDOR_DEVICE || function == URB_FUNCTION_VENDOR_INTERFACE ||
                            function == URB_FUNCTION_VENDOR_ENDPOINT || function == URB_FUNCTION_VENDOR_OTHER;
        // The request type is the direction, the vendor or class type, and the recipient from the
        // function, ORed with the caller's reserved bits after masking them with 0x1C.
        const UCHAR type = static_cast<UCHAR>((in ? BMREQUEST_DEVICE_TO_HOST : 0) |
                                              (vendor ? BMREQUEST_VENDOR : BMREQUEST_CLASS) | RecipientOf(function) |
                                              (request.RequestTypeReservedBits & 0x1C));
        if (request.TransferBuffer == nullptr && request.TransferBufferLength != 0) {
            return CompleteLater(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        }
        return SubmitControl(irp, urb,
                             Setup(type, request.Request, request.Value, request.Index, request.TransferBufferLength),
                             request.TransferBuffer, &request.TransferBufferLength);
    }
    case URB_FUNCTION_CONTROL_TRANSFER:
    case URB_FUNCTION_CONTROL_TRANSFER_EX: {
        const bool ex = function == URB_FUNCTION_CONTROL_TRANSFER_EX;
        // The plain and the EX forms keep the buffer, the length and the setup packet in different
        // places, so each is picked by reference from the matching member.
        ULONG& bufferLength = ex ? urb->UrbControlTransferEx.TransferBufferLength : urb->UrbControlTransfer.TransferBufferLength;
        void* buffer = ex ? urb->UrbControlTransferEx.TransferBuffer : urb->UrbControlTransfer.TransferBuffer;
        const UCHAR* packet = ex ? urb->UrbControlTransferEx.SetupPacket : urb->UrbControlTransfer.SetupPacket;
        USB_DEFAULT_PIPE_SETUP_PACKET setup;
        // The 8-byte setup array is copied into a setup packet structure. The direction and
        // wLength then come from the caller's packet, not from TransferFlags.
        std::memcpy(&setup, packet, sizeof(setup));
        if (buffer == nullptr && bufferLength != 0) {
            return CompleteLater(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        }
        return SubmitControl(irp, urb, setup, buffer, &bufferLength);
    }
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER: {
        auto& request = urb->UrbControlGetStatusRequest;
        // GET_STATUS always asks for 2 bytes, and the caller's buffer can only lower that. A
        // 4-byte buffer receives 2, and a 0-length buffer receives nothing.
        ULONG length = std::min<ULONG>(request.TransferBufferLength, 2);
        if (request.TransferBuffer == nullptr) {
            return CompleteLater(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        }
        const USBD_STATUS status = Control(Setup(static_cast<UCHAR>(0x80 | RecipientOf(function)),
                                                 USB_REQUEST_GET_STATUS, 0, request.Index, 2),
                                           request.TransferBuffer, &length);
        request.TransferBufferLength = length;
        return CompleteLater(irp, urb, status);
    }
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT: {
        auto& request = urb->UrbControlFeatureRequest;
        // This relies on the set-feature function codes numbering below the clear-feature ones.
        // The request type is the recipient alone: standard, host to device.
        const bool set = function <= URB_FUNCTION_SET_FEATURE_TO_ENDPOINT;
        ULONG none = 0;
        const USBD_STATUS status = Control(Setup(RecipientOf(function), set ? USB_REQUEST_SET_FEATURE : USB_REQUEST_CLEAR_FEATURE,
                                                 request.FeatureSelector, request.Index, 0),
                                           nullptr, &none);
        return CompleteLater(irp, urb, status);
    }
    case URB_FUNCTION_GET_CONFIGURATION:
    case URB_FUNCTION_GET_INTERFACE: {
        const bool configuration = function == URB_FUNCTION_GET_CONFIGURATION;
        ULONG& bufferLength = configuration ? urb->UrbControlGetConfigurationRequest.TransferBufferLength
                                            : urb->UrbControlGetInterfaceRequest.TransferBufferLength;
        void* buffer = configuration ? urb->UrbControlGetConfigurationRequest.TransferBuffer
                                     : urb->UrbControlGetInterfaceRequest.TransferBuffer;
        if (buffer == nullptr || bufferLength == 0) {
            return CompleteLater(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        }
        // Both requests move exactly one byte, with 0x80 addressing the device and 0x81 an
        // interface. bufferLength is overwritten with the count received.
        ULONG length = 1;
        const USBD_STATUS status =
            configuration ? Control(Setup(0x80, USB_REQUEST_GET_CONFIGURATION, 0, 0, 1), buffer, &length)
                          : Control(Setup(0x81, USB_REQUEST_GET_INTERFACE, 0, urb->UrbControlGetInterfaceRequest.Interface, 1),
                                    buffer, &length);
        bufferLength = length;
        return CompleteLater(irp, urb, status);
    }
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_ABORT_PIPE: {
        const Pipe* pipe = FindPipe(urb->UrbPipeRequest.PipeHandle);
        if (pipe == nullptr) {
            return CompleteLater(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE);
        }
        // ABORT_PIPE aborts every transfer on the endpoint, not just one IRP. The result reflects
        // only whether the port is still connected.
        if (function == URB_FUNCTION_ABORT_PIPE) {
            device_.AbortTransfers(pipe->EndpointAddress);
            return CompleteLater(irp, urb, connected_ ? USBD_STATUS_SUCCESS : USBD_STATUS_DEVICE_GONE);
        }
        // RESET_PIPE sends nothing to the device and only reports the connection state.
        if (function == URB_FUNCTION_SYNC_RESET_PIPE) {
            return CompleteLater(irp, urb, connected_ ? USBD_STATUS_SUCCESS : USBD_STATUS_DEVICE_GONE);
        }
        ULONG none = 0;
        // The two clear-stall functions send CLEAR_FEATURE(ENDPOINT_HALT) to the pipe's endpoint,
        // with its address as wIndex.
        const USBD_STATUS status = Control(Setup(BMREQUEST_TO_ENDPOINT, USB_REQUEST_CLEAR_FEATURE,
                                                 USB_FEATURE_ENDPOINT_STALL, pipe->EndpointAddress, 0),
                                           nullptr, &none);
        return CompleteLater(irp, urb, status);
    }
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        return SubmitTransfer(irp, urb);
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
        // The URB is completed with success, and no frame number is written into it.
        return CompleteLater(irp, urb, USBD_STATUS_SUCCESS);
    default:
        return CompleteLater(irp, urb, USBD_STATUS_INVALID_URB_FUNCTION);
    }
}

// Handles internal device-control IRPs. A valid SUBMIT_URB passes to HandleUrb, which owns the
// IRP's completion from then on. Every other code, and a SUBMIT_URB refused here, is completed at
// once with its status.
NTSTATUS HubPort::HandleInternalControl(PIRP irp, PIO_STACK_LOCATION stack)
{
    NTSTATUS status = STATUS_SUCCESS;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB: {
        auto* urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
        // The header must be readable before HandleUrb looks at the function and its structure
        // length.
        if (urb == nullptr || urb->UrbHeader.Length < sizeof(_URB_HEADER)) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        return HandleUrb(irp, urb);
    }
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS:
        if (auto* portStatus = static_cast<PULONG>(stack->Parameters.Others.Argument1)) {
            *portStatus = connected_ ? (USBD_PORT_ENABLED | USBD_PORT_CONNECTED) : 0;
        } else {
            status = STATUS_INVALID_PARAMETER;
        }
        break;
    case IOCTL_INTERNAL_USB_RESET_PORT:
    case IOCTL_INTERNAL_USB_CYCLE_PORT:
    case IOCTL_INTERNAL_USB_ENABLE_PORT:
        // Reset, cycle and enable perform no action on the device and only report whether the port
        // is connected.
        status = connected_ ? STATUS_SUCCESS : STATUS_DEVICE_NOT_CONNECTED;
        break;
    default:
        status = STATUS_NOT_SUPPORTED;
        break;
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Answers the PnP queries that a bus driver's PDO owns. Any other minor function is completed with
// the IRP's existing status, left unchanged.
NTSTATUS HubPort::HandlePnp(PIRP irp, PIO_STACK_LOCATION stack)
{
    NTSTATUS status = irp->IoStatus.Status;
    if (stack->MinorFunction == IRP_MN_QUERY_CAPABILITIES) {
        PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
        // Only a version 1 structure at least as large as DEVICE_CAPABILITIES is filled.
        if (caps == nullptr || caps->Size < sizeof(DEVICE_CAPABILITIES) || caps->Version != 1) {
            status = STATUS_INVALID_PARAMETER;
        } else {
            caps->Removable = 1;
            caps->UniqueID = uniqueId_ ? 1 : 0;
            caps->SurpriseRemovalOK = 0;
            // The port number serves as both the bus address and the number shown to the user.
            caps->Address = portNumber_;
            caps->UINumber = portNumber_;
            caps->DeviceState[1] = 1; // S0: D0
            for (int state = 2; state < 7; ++state) {
                caps->DeviceState[state] = 4; // sleeping, hibernate, shutdown: D3
            }
            status = STATUS_SUCCESS;
        }
    } else if (stack->MinorFunction == IRP_MN_QUERY_INTERFACE) {
        const auto& query = stack->Parameters.QueryInterface;
        if (query.InterfaceType != nullptr && *query.InterfaceType == USB_BUS_INTERFACE_USBDI_GUID) {
            // Version 0 of the interface ends before IsDeviceHighSpeed, so its size is that
            // member's offset. Only bus.Size bytes are copied, which means a version-0 caller's
            // smaller buffer is never written past.
            constexpr std::size_t kVersion0Size = offsetof(USB_BUS_INTERFACE_USBDI_V1, IsDeviceHighSpeed);
            if (query.Version > USB_BUSIF_USBDI_VERSION_1 || query.Interface == nullptr ||
                query.Size < (query.Version == 0 ? kVersion0Size : sizeof(USB_BUS_INTERFACE_USBDI_V1))) {
                status = STATUS_NOT_SUPPORTED;
            } else {
                USB_BUS_INTERFACE_USBDI_V1 bus{};
                bus.Size = query.Version == 0 ? static_cast<USHORT>(kVersion0Size) : sizeof(bus);
                bus.Version = query.Version;
                bus.BusContext = this;
                bus.InterfaceReference = BusInterfaceReference;
                bus.InterfaceDereference = BusInterfaceDereference;
                bus.GetUSBDIVersion = BusGetUsbdiVersion;
                bus.QueryBusTime = BusQueryBusTime;
                bus.SubmitIsoOutUrb = BusSubmitIsoOutUrb;
                bus.QueryBusInformation = BusQueryBusInformation;
                bus.IsDeviceHighSpeed = BusIsDeviceHighSpeed;
                // The count rises on each successful query, even though the interface's own
                // reference functions do nothing.
                std::memcpy(query.Interface, &bus, bus.Size);
                ++busInterfaceReferences_;
                status = STATUS_SUCCESS;
            }
        }
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Routes by major function: PnP goes to HandlePnp, internal device control to
// HandleInternalControl. Any other major function is completed at once with
// STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS HubPort::DispatchIrp(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MajorFunction) {
    case IRP_MJ_PNP:
        return HandlePnp(irp, stack);
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        return HandleInternalControl(irp, stack);
    default: {
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    }
}

} // namespace platform::usb
