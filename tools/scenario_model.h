// What a scenario is once read: its handset, registry and steps, each step
// with what it does and what its completion is expected to be. Reading,
// running and the transcript all work on these records.
#pragma once

#include "handset/profile.h"
#include "platform/ndis/ndis_types.h"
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

// A frame of a network step: its bytes, or only a length. A frame to send
// given by its length is made by the tool (docs/scenario.md); an expected
// one given by its length checks only the length.
struct NetFrame {
    std::optional<Bytes> Data;
    std::size_t Length = 0;
};

// The expectations of one completing step.
struct Expectation {
    std::optional<NTSTATUS> Status;
    std::optional<ULONG_PTR> Information;
    std::optional<Bytes> Data;
    std::optional<Bytes> OutBytes;
    std::optional<json> OutFields;
    std::optional<LONGLONG> AtTicks;
    std::optional<LONGLONG> WithinTicks;
    // Network steps: the frames the stack received since the last check;
    // an OID query's answer, as a number or as bytes; BytesNeeded.
    std::optional<std::vector<NetFrame>> Frames;
    std::optional<ULONG64> ValueNumber;
    std::optional<Bytes> Value;
    std::optional<ULONG> BytesNeeded;
    std::optional<json> Statistics; // counters of an OID_GEN_STATISTICS answer, by name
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
    HandsetSerialState,
    HandsetExpect,
    PortLock,
    PortUnlock,
    HandsetLink,
    HandsetSpeed,
    Advance,
    Settle,
    // The steps that drive the network stack.
    NetSend,
    NetReceived,
    NetOid,
    NetPause,
    NetRestart,
    NetSetPower,
    NetHold,
    NetReturn,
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
    // Network steps. net.send: the chain's lists of frames; handset.send
    // with "frames": the frames the handset packs. net.oid: the OID, a set
    // (else a query) with Data as its value, a query's buffer in OutSize.
    std::vector<std::vector<NetFrame>> Lists;
    std::vector<NetFrame> Frames;
    ULONG Oid = 0;
    bool OidSet = false;
    ULONG PowerState = 0; // net.set-power: 1 (D0) to 4 (D3)
    bool Hold = true;     // net.hold
    std::optional<Expectation> Expect;
    // The function's communication interface: its class requests, its serial
    // states and what it holds.
    UCHAR Interface = 0;
    USHORT SerialState = 0;
    // What the handset is expected to hold: the bytes and transfer lengths
    // taken on the function's bulk OUT since the last such check, its line
    // coding and control line state.
    std::optional<Bytes> ExpectOut;
    std::optional<std::vector<std::size_t>> ExpectTransfers;
    std::optional<Bytes> ExpectLineCoding;
    std::optional<USHORT> ExpectControlLineState;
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

// How a network step ended: its NDIS status (a send's: each list's, in
// order), an OID's bytes written or read and needed, a query's answer.
struct NetCompletion {
    NDIS_STATUS Status = NDIS_STATUS_SUCCESS;
    std::vector<NDIS_STATUS> ListStatuses;
    UINT Bytes = 0;
    UINT BytesNeeded = 0;
    scenario::Bytes Data;
    bool Pended = false;
    LONGLONG AtTicks = 0;
};

// The counters of an NDIS_STATISTICS_INFO answer by their names
// ("ifInErrors"), or null when the bytes are not one.
std::optional<ojson> StatisticsFields(const Bytes& answer);
bool IsStatisticsField(std::string_view name);

// Reads and checks the whole file; a fault throws ScenarioError naming the step.
Scenario ReadScenario(const std::string& fileName);

// Values as the transcript writes them; statuses as every output of the
// program does (tools/byte_text.h).
std::string HexText(const Bytes& bytes);
std::string PrintableText(const Bytes& bytes);
double TicksToMs(LONGLONG ticks);
std::string MsText(LONGLONG ticks);

} // namespace x9tr::scenario
