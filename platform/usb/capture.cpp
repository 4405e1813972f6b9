// The capture file: libpcap's writer with a dead handle of the usbmon link
// type, flushed after every record. The usbmon header is laid out here as
// Linux's binary interface defines it (Documentation/usb/usbmon.rst).
#include "platform/usb/capture.h"

#include "platform/dispatch/dispatcher.h"
#include "platform/usb/usbdi.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace platform::usb {

namespace {

// struct usbmon_packet of the binary interface (mon_bin.c): 64 bytes, host byte order.
struct UsbmonHeader {
    std::uint64_t Id;
    char Type;                // 'S', 'C' or 'E'
    std::uint8_t TransferType;
    std::uint8_t Endpoint;    // with 0x80 for IN
    std::uint8_t Device;
    std::uint16_t Bus;
    char FlagSetup;           // 0: Setup holds the setup packet
    char FlagData;            // 0: the data follow; '<' IN not come yet, '>' OUT gone, 'E' refused
    std::int64_t Seconds;
    std::int32_t Microseconds;
    std::int32_t Status;
    std::uint32_t Length;     // asked for or sent (submission), transferred (completion)
    std::uint32_t Captured;   // bytes of data after the header
    std::uint8_t Setup[8];
    std::int32_t Interval;
    std::int32_t StartFrame;
    std::uint32_t TransferFlags;
    std::uint32_t IsoDescriptors;
};
static_assert(sizeof(UsbmonHeader) == 64, "the usbmon binary header is 64 bytes");
static_assert(offsetof(UsbmonHeader, Seconds) == 16 && offsetof(UsbmonHeader, Status) == 28 &&
              offsetof(UsbmonHeader, Setup) == 40 && offsetof(UsbmonHeader, Interval) == 48,
              "the usbmon binary header's fields are at their published offsets");

// LINKTYPE_USB_LINUX_MMAPPED.
constexpr int kLinkType = 220;
// The most data one record keeps: more than any transfer the stack carries
// (a URB moves at most 64 KiB here), as a real usbmon capture would.
constexpr std::uint32_t kSnapLength = 0x40000;
constexpr std::uint32_t kMostData = kSnapLength - sizeof(UsbmonHeader);
// usbmon's status of a submission.
constexpr std::int32_t kInProgress = -EINPROGRESS;
// The only bus the machine's hub ports sit on.
constexpr std::uint16_t kBusNumber = 1;
// URB_DIR_IN of the URB's transfer flags.
constexpr std::uint32_t kUrbDirIn = 0x0200;

} // namespace

std::int32_t LinuxStatus(USBD_STATUS status, bool unlinked)
{
    switch (status) {
    case USBD_STATUS_SUCCESS: return 0;
    case USBD_STATUS_STALL_PID:
    case USBD_STATUS_ENDPOINT_HALTED: return -EPIPE;
    // usb_unlink_urb() of one transfer, usb_kill_urb() of an aborted endpoint.
    case USBD_STATUS_CANCELED: return unlinked ? -ECONNRESET : -ENOENT;
    // Pending when the device left: the host controller shut the endpoint down.
    case USBD_STATUS_DEVICE_GONE: return -ESHUTDOWN;
    case USBD_STATUS_CRC: return -EILSEQ;
    case USBD_STATUS_BABBLE_DETECTED: return -EOVERFLOW;
    case USBD_STATUS_TIMEOUT: return -ETIMEDOUT;
    case USBD_STATUS_INSUFFICIENT_RESOURCES: return -ENOMEM;
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR:
    case USBD_STATUS_BUFFER_TOO_SMALL: return -EINVAL;
    default: return USBD_SUCCESS(status) ? 0 : -EPROTO;
    }
}

struct Capture::Writer {
    pcap_t* Dead = nullptr;
    pcap_dumper_t* Dumper = nullptr;
    // One record, header and data together as pcap_dump takes them; kept
    // between records so that writing one allocates nothing once it has grown.
    std::vector<std::byte> Record;

    ~Writer()
    {
        if (Dumper != nullptr) {
            pcap_dump_close(Dumper);
        }
        if (Dead != nullptr) {
            pcap_close(Dead);
        }
    }
};

Capture::Capture(const std::string& fileName, Clock clock)
    : fileName_(fileName), clock_(std::move(clock)), writer_(std::make_unique<Writer>())
{
    writer_->Dead = pcap_open_dead(kLinkType, static_cast<int>(kSnapLength));
    if (writer_->Dead == nullptr) {
        throw std::runtime_error(fileName + ": cannot start a capture");
    }
    // The file is opened here rather than by libpcap, which takes the name
    // "-" for standard output: the name given is always a file's.
    FILE* file = std::fopen(fileName.c_str(), "wb");
    if (file == nullptr) {
        throw std::runtime_error(fileName + ": " + std::strerror(errno));
    }
    writer_->Dumper = pcap_dump_fopen(writer_->Dead, file);
    if (writer_->Dumper == nullptr) {
        // libpcap has closed the file when it could not write the header.
        throw std::runtime_error(fileName + ": " + pcap_geterr(writer_->Dead));
    }
    if (pcap_dump_flush(writer_->Dumper) != 0) {
        throw std::runtime_error(fileName + ": cannot write: " + std::strerror(errno));
    }
}

Capture::~Capture() = default;

std::string Capture::Fault() const
{
    std::lock_guard lock(mutex_);
    return fault_;
}

std::uint64_t Capture::Submit(const CapturedTransfer& transfer, std::uint32_t length,
                              std::span<const std::byte> outData)
{
    std::lock_guard lock(mutex_);
    const std::uint64_t id = nextId_++;
    WriteLocked(id, 'S', transfer, kInProgress, length, outData);
    return id;
}

void Capture::Complete(std::uint64_t id, const CapturedTransfer& transfer, USBD_STATUS status, bool unlinked,
                       std::uint32_t length, std::span<const std::byte> inData)
{
    std::lock_guard lock(mutex_);
    WriteLocked(id, 'C', transfer, LinuxStatus(status, unlinked), length, inData);
}

void Capture::Refuse(std::uint64_t id, const CapturedTransfer& transfer, USBD_STATUS status)
{
    // usb_submit_urb() to a device no longer on the bus.
    std::lock_guard lock(mutex_);
    WriteLocked(id, 'E', transfer, status == USBD_STATUS_DEVICE_GONE ? -ENODEV : LinuxStatus(status), 0, {});
}

void Capture::WriteLocked(std::uint64_t id, char type, const CapturedTransfer& transfer, std::int32_t status,
                    std::uint32_t length, std::span<const std::byte> data)
{
    // Records stay in time order even if the clock were set back.
    const LONGLONG now = std::max(clock_ ? clock_() : 0, last_);
    last_ = now;
    const bool in = (transfer.Endpoint & 0x80) != 0;
    const bool submission = type == 'S';
    UsbmonHeader header{};
    header.Id = id;
    header.Type = type;
    header.TransferType = static_cast<std::uint8_t>(transfer.Type);
    header.Endpoint = transfer.Endpoint;
    header.Device = transfer.DeviceAddress;
    header.Bus = kBusNumber;
    header.FlagSetup = '-';
    if (submission && transfer.Type == TransferType::Control && transfer.Setup != nullptr) {
        header.FlagSetup = 0;
        const auto& setup = *transfer.Setup;
        header.Setup[0] = setup.bmRequestType;
        header.Setup[1] = setup.bRequest;
        std::memcpy(&header.Setup[2], &setup.wValue, 2);
        std::memcpy(&header.Setup[4], &setup.wIndex, 2);
        std::memcpy(&header.Setup[6], &setup.wLength, 2);
    }
    // OUT data travel with the submission, IN data with the completion.
    if (type == 'E' || (submission && in) || (!submission && !in)) {
        data = {};
        header.FlagData = type == 'E' ? 'E' : (in ? '<' : '>');
    }
    const std::uint32_t captured = static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), kMostData));
    header.Seconds = now / kTicksPerSecond;
    header.Microseconds = static_cast<std::int32_t>(now % kTicksPerSecond / kTicksPerMicrosecond);
    header.Status = status;
    header.Length = length;
    header.Captured = captured;
    // usbmon's error record says where and why, nothing of the transfer itself.
    if (type != 'E') {
        header.Interval = transfer.Type == TransferType::Interrupt ? transfer.Interval : 0;
        header.TransferFlags = in ? kUrbDirIn : 0;
    }

    auto& record = writer_->Record;
    record.resize(sizeof(header) + captured);
    std::memcpy(record.data(), &header, sizeof(header));
    if (captured != 0) {
        std::memcpy(record.data() + sizeof(header), data.data(), captured);
    }
    pcap_pkthdr packet{};
    packet.ts.tv_sec = static_cast<time_t>(header.Seconds);
    packet.ts.tv_usec = header.Microseconds;
    packet.caplen = static_cast<bpf_u_int32>(record.size());
    packet.len = static_cast<bpf_u_int32>(sizeof(header) + (captured < data.size() ? data.size() : captured));
    pcap_dump(reinterpret_cast<u_char*>(writer_->Dumper), &packet, reinterpret_cast<const u_char*>(record.data()));
    if (pcap_dump_flush(writer_->Dumper) != 0 && fault_.empty()) {
        fault_ = fileName_ + ": cannot write: " + std::strerror(errno);
    }
}

} // namespace platform::usb
