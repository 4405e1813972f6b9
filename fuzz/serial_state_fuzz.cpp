// Fuzzes the modem port's serial-state notifications with the input as what
// the handset sends on its interrupt pipe: the parser over each transfer on
// its own, then the whole port with the input's transfers arriving while a
// read and a write wait, with DSR sensitivity and the error abort rule on.
// The input is a run of transfers, each a length byte (at most the pipe's 64
// bytes a transfer) and that many bytes. One machine serves every input,
// brought back to the same state before each. Any verifier report is a crash, as is anything the sanitizers see, a
// notification the parser reads outside its transfer, and a machine that
// does not settle.
#include "base/mdm/src/mdm.h"
#include "handset/default_handset.h"
#include "handset/handset.h"
#include "machine/machine.h"
#include "platform/pnp/application.h"
#include "platform/verifier/verifier.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr std::size_t kInterruptPacket = 64;
constexpr std::size_t kMaxEvents = 100'000;

const handset::Profile& Profile()
{
    static const handset::Profile profile = [] {
        nlohmann::json document = nlohmann::json::parse(handset::DefaultHandsetJson());
        document["functions"][0]["interruptMaxPacketSize"] = kInterruptPacket;
        document["functions"][0]["modem"] = false;
        return handset::ParseProfile(document.dump(), "fuzz handset");
    }();
    return profile;
}

void AbortOnReport(const platform::VerifierReport& report)
{
    std::fprintf(stderr, "verifier: %s: %s\n", platform::VerifierRuleName(report.Rule), report.Message.c_str());
    std::abort();
}

// The input's transfers: a length byte and that many bytes each.
std::vector<std::vector<std::byte>> Transfers(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::vector<std::byte>> transfers;
    std::size_t at = 0;
    while (at < size) {
        const std::size_t asked = data[at] % (kInterruptPacket + 1);
        ++at;
        const std::size_t length = std::min(asked, size - at);
        const auto* bytes = reinterpret_cast<const std::byte*>(data + at);
        transfers.emplace_back(bytes, bytes + length);
        at += length;
    }
    return transfers;
}

// The parser alone, on exactly the transfer's bytes: every notification it
// finds lies inside them, and it moves forward.
void Parse(const std::vector<std::byte>& transfer)
{
    const std::vector<UCHAR> bytes(reinterpret_cast<const UCHAR*>(transfer.data()),
                                   reinterpret_cast<const UCHAR*>(transfer.data()) + transfer.size());
    const auto length = static_cast<ULONG>(bytes.size());
    ULONG offset = 0;
    x9trmdm::MDM_NOTIFICATION notification;
    while (x9trmdm::MdmNextNotification(bytes.data(), length, offset, &notification)) {
        if (notification.Length < 8 || notification.Length > length - offset) {
            __builtin_trap();
        }
        offset += notification.Length;
    }
}

// One machine with the modem port open serves every input: opening makes the
// port's receive buffer, which is most of the cost. Each input starts from
// the same state: errors read (which ends the error abort rule), DSR on and
// carrier off, the hand-flow set again, and a read, a write and a wait pending.
struct Rig {
    Rig()
    {
        parent = machine.Plug(std::make_unique<handset::Handset>(Profile()));
        machine.Settle(kMaxEvents);
        std::u16string portName;
        for (const auto& child : parent->Children) {
            if (child->Service == u"X9TRmdm") {
                portName = child->PortName;
            }
        }
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        port = platform::pnp::FileHandle::Open(portName, &status);
        if (port == nullptr) {
            std::fprintf(stderr, "the modem port did not open: 0x%08x\n", static_cast<unsigned>(status));
            std::abort();
        }
    }

    template <class T>
    NTSTATUS Set(ULONG code, const T& value)
    {
        return port->DeviceControl(code, std::span(reinterpret_cast<const std::byte*>(&value), sizeof(value)), 0)
            .Status;
    }

    x9tr::Machine machine;
    platform::pnp::DeviceNode* parent = nullptr;
    std::unique_ptr<platform::pnp::FileHandle> port;
};

Rig& TheRig()
{
    static Rig rig;
    return rig;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto transfers = Transfers(data, size);
    for (const auto& transfer : transfers) {
        Parse(transfer);
    }

    Rig& rig = TheRig();
    platform::Platform::Scope scope(rig.machine.World());
    handset::Handset& device = rig.machine.HandsetAt(0);
    const handset::AcmProfile& acm = Profile().Acm.front();
    device.Feed(acm.InterruptIn, handset::SerialStateNotification(acm.CommInterface, 0x0002));
    rig.machine.Settle(kMaxEvents);
    rig.port->DeviceControl(IOCTL_SERIAL_GET_COMMSTATUS, {}, sizeof(SERIAL_STATUS));
    const SERIAL_HANDFLOW handFlow{SERIAL_DTR_CONTROL | SERIAL_DSR_SENSITIVITY | SERIAL_ERROR_ABORT,
                                   SERIAL_RTS_CONTROL, 0, 0};
    const SERIAL_TIMEOUTS waitForAll{};
    if (!NT_SUCCESS(rig.Set(IOCTL_SERIAL_SET_HANDFLOW, handFlow)) ||
        !NT_SUCCESS(rig.Set(IOCTL_SERIAL_SET_TIMEOUTS, waitForAll)) ||
        !NT_SUCCESS(rig.Set(IOCTL_SERIAL_SET_WAIT_MASK, ULONG{0x7FF}))) {
        std::fprintf(stderr, "the port did not take its settings\n");
        std::abort();
    }
    auto wait = rig.port->StartDeviceControl(IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG));
    auto read = rig.port->StartRead(16);
    const std::byte text[] = {std::byte{'A'}, std::byte{'T'}};
    auto write = rig.port->StartWrite(text);

    for (const auto& transfer : transfers) {
        device.Feed(acm.InterruptIn, transfer);
        const std::byte received[] = {std::byte{'!'}};
        device.Feed(acm.BulkIn, received);
        rig.machine.Settle(kMaxEvents);
    }
    // The port answers for what it was told.
    auto answer = rig.port->DeviceControl(IOCTL_SERIAL_GET_MODEMSTATUS, {}, sizeof(ULONG));
    if (NT_SUCCESS(answer.Status) && answer.Data.size() == sizeof(ULONG)) {
        ULONG modemStatus = 0;
        std::memcpy(&modemStatus, answer.Data.data(), sizeof(ULONG));
        if ((modemStatus & ~ULONG{0xF0}) != 0 || (modemStatus & SERIAL_CTS_STATE) == 0) {
            __builtin_trap();
        }
    }
    // What is still pending is cancelled; the buffer is emptied for the next input.
    wait.reset();
    read.reset();
    write.reset();
    rig.port->DeviceControl(IOCTL_SERIAL_GET_COMMSTATUS, {}, sizeof(SERIAL_STATUS));
    rig.Set(IOCTL_SERIAL_PURGE, ULONG{SERIAL_PURGE_RXCLEAR});
    rig.machine.Settle(kMaxEvents);
    if (rig.machine.World().Dispatcher().Pending() != 0) {
        std::fprintf(stderr, "the machine did not settle within %zu events\n", kMaxEvents);
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    platform::GetVerifier().SetHandler(AbortOnReport);
    Profile();
    return 0;
}
