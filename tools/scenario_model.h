// What a scenario is once read: its handset, registry and steps, each step
// with what it does and what its completion is expected to be. Reading,
// running and the transcript all work on these records.
#pragma once

#include "handset/profile.h"
#include "platform/platform.h"
#include "platform/usb/usbdi.h"
#include "tools/scenario.h"
#include "tools/serial_records.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace x9tr::scenario {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using Bytes = std::vector<std::byte>;

// A fault in the file: the message names the step and what is wrong.
struct ScenarioError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Longest a waited-for request may take before the step gives up on it.
inline constexpr LONGLONG kWaitLimit = 60'000 * platform::kTicksPerMillisecond;
// Most bytes one step's data may have.
inline constexpr std::size_t kMostBytes = 64u << 20;
// Longest a settle step runs the clock.
inline constexpr LONGLONG kSettleLimit = 3'600'000 * platform::kTicksPerMillisecond;

// The expectations of one completing step.
struct Expectation {
    std::optional<NTSTATUS> Status;
    std::optional<ULONG_PTR> Information;
    std::optional<Bytes> Data;
    std::optional<Bytes> OutBytes;
    std::optional<json> OutFields;
    std::optional<LONGLONG> AtTicks;
    std::optional<LONGLONG> WithinTicks;
};

enum class Kind {
    Plug,
    Unplug,
    Replug,
    Open,
    Close,
    Ioctl,
    InternalIoctl,
    Read,
    Write,
    Cancel,
    Wait,
    HandsetSend,
    HandsetStall,
    HandsetFail,
    HandsetHold,
    HandsetRelease,
    PortLock,
    PortUnlock,
    HandsetLink,
    HandsetSpeed,
    Advance,
    Settle,
};

struct Step {
    std::size_t Number = 0;
    std::string Do;
    Kind What = Kind::Settle;
    std::string Handle;
    std::string Path;
    std::string Id;
    ULONG Code = 0;
    const ControlCode* KnownCode = nullptr;
    Bytes In;
    std::size_t OutSize = 0;
    std::size_t Length = 0;
    Bytes Data;
    std::string Function;
    std::string Pipe;
    UCHAR Endpoint = 0;
    std::size_t TransferSize = 0;
    USBD_STATUS UsbdStatus = USBD_STATUS_SUCCESS;
    std::size_t Count = 1;
    bool Connected = false;  // handset.link
    ULONG Downlink = 0;      // handset.speed, bits per second
    ULONG Uplink = 0;
    LONGLONG Ticks = 0;
    std::optional<Expectation> Expect;
};

struct Scenario {
    handset::Profile Profile;
    std::string HandsetName;
    std::optional<std::string> RegistryText;
    std::string RegistryOrigin;
    std::vector<Step> Steps;
};

// How a request ended, timed from the start of the run.
struct Completion {
    NTSTATUS Status = STATUS_SUCCESS;
    ULONG_PTR Information = 0;
    Bytes Data;   // a read's bytes, or a control code's output
    LONGLONG AtTicks = 0;
};

// Reads and checks the whole file; a fault throws ScenarioError naming the step.
Scenario ReadScenario(const std::string& fileName);

// Values as the transcript writes them; statuses as every output of the
// program does (tools/byte_text.h).
std::string HexText(const Bytes& bytes);
std::string PrintableText(const Bytes& bytes);
double TicksToMs(LONGLONG ticks);
std::string MsText(LONGLONG ticks);

} // namespace x9tr::scenario
