// "x9tr devices" and the main job: plug a handset, let the machine settle,
// and report the device tree (the parent's start, its instance number and
// keys, every child with its IDs, text, address, driver and the port its
// driver made) and what one read on the modem port brings, done the way an
// application does it: open by COM name, set read time-outs, read.
#pragma once

#include "handset/handset.h"
#include "platform/pnp/application.h"
#include "platform/pnp/pnp_manager.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace x9tr {

nlohmann::ordered_json DeviceTreeJson(platform::Platform& world, const platform::pnp::DeviceNode& parent);
std::string DeviceTreeText(platform::Platform& world, const platform::pnp::DeviceNode& parent);

// The read time-outs the main job sets on the modem port (milliseconds, as
// SERIAL_TIMEOUTS carries them) and the most it asks for in one read.
inline constexpr ULONG kModemReadIntervalMs = 50;
inline constexpr ULONG kModemReadTotalMs = 500;
inline constexpr std::size_t kModemReadLength = 256;

// One read on a modem port and how far it got.
struct ModemRead {
    std::u16string ComName;
    // The step that failed: none, the open, setting the time-outs, or the
    // read (it ended with an error, or had not ended after 10 s of virtual
    // time and was cancelled).
    enum class Step { None, Open, Timeouts, Read } FailedStep = Step::None;
    // Of the failed step, else of the read.
    NTSTATUS Status = STATUS_PENDING;
    std::vector<std::byte> Bytes;
    // Virtual time, in 100 ns ticks, when the read was sent and when it ended
    // (for a failed step, both when it ended).
    LONGLONG SentAt = 0;
    LONGLONG EndedAt = 0;
    // The application's handle, held until the report is made so that the
    // tree shows the port open; reset it to close the port.
    std::unique_ptr<platform::pnp::FileHandle> Handle;
};

// The parent's port of a port driver (its service name): the first child
// with that driver and a COM name whose device started, else the first such
// child (its open then tells why it cannot be used), else null.
const platform::pnp::DeviceNode* PortNodeOf(const platform::pnp::DeviceNode& parent, std::u16string_view service);
// The parent's modem port (X9TRmdm).
const platform::pnp::DeviceNode* ModemPortNode(const platform::pnp::DeviceNode& parent);

// Opens a port by its COM name as an application does and sets the read
// time-outs above; on a failure *Status is the failing step's status and no
// handle is kept.
enum class PortOpening { Opened, OpenFailed, TimeoutsFailed };
PortOpening OpenForReading(const std::u16string& comName, std::unique_ptr<platform::pnp::FileHandle>* handle,
                           NTSTATUS* status);
// One read of up to kModemReadLength bytes with those time-outs; a read that
// has not ended after 10 s of virtual time (the time-outs end it long
// before, unless the driver lost it) is cancelled and *Cancelled set.
platform::pnp::IoResult ReadOnce(platform::pnp::FileHandle& handle, bool* cancelled);

// Name-value lines in two columns, as the whole report is laid out.
void ReportLine(std::string& text, const std::string& indent, const std::string& name, const std::string& value);

// Opens the parent's modem port by its COM name, sets the read time-outs
// above and reads once; none when the parent has no modem port.
std::optional<ModemRead> ReadModemPort(platform::Platform& world, const platform::pnp::DeviceNode& parent);

// The read as the report shows it; null or "no modem port" without one.
nlohmann::ordered_json ModemReadJson(const std::optional<ModemRead>& read);
std::string ModemReadText(const std::optional<ModemRead>& read);

// What a terminal program then does on the open modem port: sets 115200 8N1,
// raises DTR and RTS, sends "ATI" and reads the reply; and what the handset's
// ACM function holds after it, and the modem status the port reports.
inline constexpr ULONG kModemSessionBaud = 115200;
inline constexpr char kModemSessionCommand[] = "ATI\r";

struct ModemSession {
    // Each control code or write of the session, by name, with its status.
    struct Step {
        std::string Name;  // the control code's name, or "write" or "read"
        std::string Label; // as the text report shows it
        NTSTATUS Status;
    };
    std::vector<Step> Steps;
    std::vector<std::byte> Reply;
    // The handset's line coding after the session (7 bytes), if it has an ACM function.
    std::optional<std::vector<std::byte>> HandsetLineCoding;
    // IOCTL_SERIAL_GET_MODEMSTATUS: its status, and the bits when it succeeded.
    NTSTATUS ModemStatusResult = STATUS_PENDING;
    ULONG ModemStatus = 0;
};

// Runs the session on the read's open handle; none when the port did not open.
// Handset is the device behind the parent, for its line coding.
std::optional<ModemSession> RunModemSession(platform::Platform& world, ModemRead* read, const handset::Handset& device);
nlohmann::ordered_json ModemSessionJson(const std::optional<ModemSession>& session);
std::string ModemSessionText(const std::optional<ModemSession>& session);

} // namespace x9tr
