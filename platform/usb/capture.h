// A capture of the USB traffic at the hub ports, as Linux's usbmon shows it:
// a pcap file of link type 220 (LINKTYPE_USB_LINUX_MMAPPED), one 64-byte
// usbmon header in host byte order per record and the data after it, so
// that Wireshark and tshark dissect it like a capture of a real device.
// Every transfer has a submission record ('S') and a completion record ('C',
// or 'E' for a submission refused) with the same URB id. Each record is
// flushed to the file as it is written: a run that dies leaves a capture
// that is whole up to its last transfer. Hub ports may write from several
// threads; records go to the file one at a time, in the order written.
#pragma once

#include "platform/kernel/ntdef.h"
#include "platform/usb/peripheral.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace platform::usb {

// usbmon's transfer types (the header's xfer_type).
enum class TransferType : std::uint8_t { Isochronous = 0, Interrupt = 1, Control = 2, Bulk = 3 };

// What the records of one transfer say about where it went.
struct CapturedTransfer {
    TransferType Type = TransferType::Control;
    // The endpoint number with the direction bit, 0x80 for IN; on the
    // default pipe the direction of the request's data stage.
    UCHAR Endpoint = 0;
    UCHAR DeviceAddress = 0;
    // The setup packet of a control transfer, in the submission record.
    const USB_DEFAULT_PIPE_SETUP_PACKET* Setup = nullptr;
    // An interrupt endpoint's polling interval as Linux gives it: frames at
    // full speed, microframes at high speed.
    std::int32_t Interval = 0;
};

// The Linux status a transfer ends with (0, or a negative errno), from its
// USBD status. Unlinked: the host cancelled this very transfer, as opposed to
// its whole endpoint being aborted.
std::int32_t LinuxStatus(USBD_STATUS status, bool unlinked = false);

class Capture {
public:
    // The time a record carries, in 100 ns ticks since 1 January 1970 (the
    // machine's clock; a virtual clock starts there).
    using Clock = std::function<LONGLONG()>;

    // Creates the file (or empties it) and writes the pcap file header.
    // Throws std::runtime_error naming the file when it cannot be written.
    Capture(const std::string& fileName, Clock clock);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    const std::string& FileName() const { return fileName_; }

    // A transfer handed to the device: its 'S' record, Length bytes asked for
    // or sent, the OUT data with it. Returns the URB id its end carries.
    std::uint64_t Submit(const CapturedTransfer& transfer, std::uint32_t length, std::span<const std::byte> outData);
    // Its end: a 'C' record with its status as Linux gives it, the bytes
    // transferred and the IN data received.
    void Complete(std::uint64_t id, const CapturedTransfer& transfer, USBD_STATUS status, bool unlinked,
                  std::uint32_t length, std::span<const std::byte> inData);
    // A submission refused before it reached the device: an 'E' record
    // (-ENODEV when the device has left the bus).
    void Refuse(std::uint64_t id, const CapturedTransfer& transfer, USBD_STATUS status);

    // Empty while every record reached the file; else what went wrong first.
    std::string Fault() const;

private:
    void WriteLocked(std::uint64_t id, char type, const CapturedTransfer& transfer, std::int32_t status,
               std::uint32_t length, std::span<const std::byte> data);

    const std::string fileName_;
    const Clock clock_;
    // Guarded by mutex_: the file, the ids, the last time written, the fault.
    mutable std::mutex mutex_;
    struct Writer;
    std::unique_ptr<Writer> writer_;
    std::uint64_t nextId_ = 1;
    LONGLONG last_ = 0;
    std::string fault_;
};

} // namespace platform::usb
