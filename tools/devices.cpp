// The device tree as text and as JSON, and the main job's read on the modem
// port. Everything here is what the platform shows of the machine (device
// nodes, framework devices, the object namespace, applications' handles);
// nothing reaches into a driver's own records.
#include "tools/devices.h"

#include "platform/kernel/ntddser.h"
#include "platform/kernel/ntstatus.h"
#include "platform/ndis/ndis_core.h"
#include "platform/net/network_stack.h"
#include "platform/wdf/device.h"
#include "tools/byte_text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace x9tr {

namespace {

using platform::Utf16ToUtf8;
using platform::pnp::DeviceNode;

// A read that has not ended this long after it was sent is cancelled: its
// time-outs end it long before, unless the driver has lost it.
constexpr LONGLONG kModemReadDeadline = 10'000 * platform::kTicksPerMillisecond;

// Integer division truncates: 15'999 ticks at 10'000 per millisecond give 1 ms.
long long Milliseconds(LONGLONG ticks) { return static_cast<long long>(ticks / platform::kTicksPerMillisecond); }

// Keeps the list's order. An empty list gives [] rather than null.
nlohmann::ordered_json Strings(const std::vector<std::u16string>& list)
{
    auto array = nlohmann::ordered_json::array();
    for (const auto& item : list) {
        array.push_back(Utf16ToUtf8(item));
    }
    return array;
}

// Null when the query on the node's hardware key fails or the value is not a DWORD. Otherwise it
// is the number.
nlohmann::ordered_json InstanceNumber(platform::Platform& world, const DeviceNode& node)
{
    platform::RegistryValue value;
    if (NT_SUCCESS(world.Registry().QueryValue(node.HardwareKeyPath(), u"InstanceNumber", &value))) {
        if (auto number = value.AsDword()) {
            return *number;
        }
    }
    return nullptr;
}

// The function driver the node was matched with, whether its start went
// well or not (the state, the status and the failure say how it went).
nlohmann::ordered_json Driver(const DeviceNode& node)
{
    // An empty service means no function driver was matched, shown as null.
    if (node.Service.empty()) {
        return nullptr;
    }
    return Utf16ToUtf8(node.Service);
}

// The fallback covers a value outside the listed enumerators.
const char* StateName(DeviceNode::State state)
{
    switch (state) {
    case DeviceNode::State::Added:
        return "added";
    case DeviceNode::State::Started:
        return "started";
    case DeviceNode::State::StartFailed:
        return "start failed";
    case DeviceNode::State::NoDriver:
        return "no driver";
    case DeviceNode::State::SurpriseRemoved:
        return "surprise removed";
    case DeviceNode::State::Removed:
        return "removed";
    }
    return "unknown";
}

// The port a child's function driver made: the ports class installer gave
// the child a COM name, and the driver's device (while it has one) carries
// the device name and the handles applications have open on it.
nlohmann::ordered_json Port(const DeviceNode& node)
{
    // Only a child that was given a COM name counts as a port. Others get null, whatever their
    // driver is.
    if (node.PortName.empty()) {
        return nullptr;
    }
    // Without an Fdo, or when resolving it gives null, deviceName is null and open is false. The
    // COM name, state and status still come from the node itself.
    platform::wdf::Device* device =
        node.Fdo != nullptr ? platform::wdf::ResolveDevice(node.Fdo, "x9tr devices") : nullptr;
    nlohmann::ordered_json port;
    port["deviceName"] = device != nullptr && !device->DeviceName.empty()
                             ? nlohmann::ordered_json(Utf16ToUtf8(device->DeviceName))
                             : nlohmann::ordered_json(nullptr);
    port["comName"] = Utf16ToUtf8(node.PortName);
    port["state"] = StateName(node.NodeState);
    port["status"] = StatusJson(node.StartStatus);
    // Open means the device currently holds at least one file object from an application.
    port["open"] = device != nullptr && !device->Files.empty();
    return port;
}

// Why a node's start failed, as the platform recorded it: the driver and
// start callback that failed, and the failing framework call or check the
// platform saw in it (kind, what and status null when it saw none).
nlohmann::ordered_json Failure(const DeviceNode& node)
{
    // A node with no failure record gives null for the whole object, not an object of nulls.
    if (!node.Failure) {
        return nullptr;
    }
    const auto& failure = *node.Failure;
    nlohmann::ordered_json json;
    json["driver"] = Utf16ToUtf8(failure.Driver);
    json["callback"] = failure.Callback;
    // Without a note the three keys are still written as null, so every failure object has the
    // same five keys.
    if (failure.Note) {
        json["kind"] = failure.Note->What == platform::FailureNote::Kind::Check ? "check" : "call";
        json["what"] = failure.Note->Text;
        json["status"] = StatusJson(failure.Note->Status);
    } else {
        json["kind"] = nullptr;
        json["what"] = nullptr;
        json["status"] = nullptr;
    }
    return json;
}

const char* AdapterStateName(platform::ndis::Adapter::State state)
{
    switch (state) {
    case platform::ndis::Adapter::State::Initializing:
        return "initializing";
    case platform::ndis::Adapter::State::Paused:
        return "paused";
    case platform::ndis::Adapter::State::Running:
        return "running";
    case platform::ndis::Adapter::State::Halted:
        return "halted";
    case platform::ndis::Adapter::State::InitFailed:
        return "initialization failed";
    }
    return "unknown";
}

// NDIS_LINK_SPEED_UNKNOWN becomes null. Any other value stays a number of bits per second.
nlohmann::ordered_json LinkSpeed(ULONG64 speed)
{
    return speed == NDIS_LINK_SPEED_UNKNOWN ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(speed);
}

// The network adapter NDIS made of a child: its state, the address and link
// it reports to the network stack, the NDIS version and its control device.
nlohmann::ordered_json Adapter(platform::Platform& world, const DeviceNode& node)
{
    // Null for a child that NDIS made no adapter of.
    if (node.Adapter == nullptr) {
        return nullptr;
    }
    const platform::ndis::Adapter& adapter = *node.Adapter;
    nlohmann::ordered_json json;
    json["state"] = AdapterStateName(adapter.CurrentState());
    json["status"] = StatusJson(adapter.InitStatus());
    char version[16];
    const UINT ndis = world.Ndis().Version();
    // The high 16 bits are the major number and the low 16 the minor. Example: 0x00060014 gives
    // "6.20".
    std::snprintf(version, sizeof(version), "%u.%u", static_cast<unsigned>(ndis >> 16), static_cast<unsigned>(ndis & 0xFFFF));
    json["ndisVersion"] = version;
    // Without general attributes the MAC and MTU are null. The link below then falls back to
    // unknown unless the network stack has an indication.
    if (!adapter.HasGeneral()) {
        json["macAddress"] = nullptr;
        json["mtu"] = nullptr;
    } else {
        const auto& general = adapter.General();
        std::string mac;
        // The loop is bounded by both the reported length and the array size, so an oversized
        // length cannot read past CurrentMacAddress. A length of 0 gives "", not null.
        for (USHORT i = 0; i < general.MacAddressLength && i < NDIS_MAX_PHYS_ADDRESS_LENGTH; ++i) {
            char octet[4];
            // Upper-case octets joined by hyphens, such as 02-00-4C-4F-4F-50.
            std::snprintf(octet, sizeof(octet), i == 0 ? "%02X" : "-%02X", general.CurrentMacAddress[i]);
            mac += octet;
        }
        json["macAddress"] = mac;
        json["mtu"] = general.MtuSize;
    }
    // The link as the adapter last indicated it, else as it described itself.
    NDIS_MEDIA_CONNECT_STATE state = adapter.HasGeneral() ? adapter.General().MediaConnectState : MediaConnectStateUnknown;
    ULONG64 transmit = adapter.HasGeneral() ? adapter.General().XmitLinkSpeed : NDIS_LINK_SPEED_UNKNOWN;
    ULONG64 receive = adapter.HasGeneral() ? adapter.General().RcvLinkSpeed : NDIS_LINK_SPEED_UNKNOWN;
    // A link indication the bound adapter recorded overrides all three general values at once.
    // Unbound adapters, or ones with no indication yet, keep the general values.
    if (const platform::net::BoundAdapter* bound = world.Network().For(&adapter)) {
        if (const auto last = bound->LastLinkState()) {
            state = last->MediaConnectState;
            transmit = last->XmitLinkSpeed;
            receive = last->RcvLinkSpeed;
        }
    }
    // Any other state, including MediaConnectStateUnknown, is written as "unknown".
    json["link"] = state == MediaConnectStateConnected      ? "connected"
                   : state == MediaConnectStateDisconnected ? "disconnected"
                                                            : "unknown";
    json["transmitLinkSpeed"] = LinkSpeed(transmit);
    json["receiveLinkSpeed"] = LinkSpeed(receive);
    // Only the first control device name is shown. None gives null.
    const auto names = adapter.ControlDeviceNames();
    json["controlDevice"] = names.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(Utf16ToUtf8(names.front()));
    return json;
}

// Whole megabits print as Mbit/s, so 100'000'000 gives "100 Mbit/s" and 9'600 gives "9600 bit/s".
// Zero is a whole multiple too and prints "0 Mbit/s".
std::string SpeedText(const nlohmann::ordered_json& speed)
{
    if (speed.is_null()) {
        return "unknown";
    }
    const auto bits = speed.get<ULONG64>();
    char text[48];
    if (bits % 1'000'000 == 0) {
        std::snprintf(text, sizeof(text), "%llu Mbit/s", static_cast<unsigned long long>(bits / 1'000'000));
    } else {
        std::snprintf(text, sizeof(text), "%llu bit/s", static_cast<unsigned long long>(bits));
    }
    return text;
}

// The bytes as JSON can carry them: printable ASCII, CR, LF and TAB as they
// are, every other byte as '.'; the hex is exact.
std::string PrintableText(const std::vector<std::byte>& bytes) { return PrintableBytes(bytes, true); }

std::string QuotedText(const std::vector<std::byte>& bytes) { return QuotedBytes(bytes); }

std::string HexText(const std::vector<std::byte>& bytes) { return HexBytes(bytes, true); }

// None maps to nullptr. ModemReadJson turns that into null, and ModemReadText passes only Open or
// Timeouts here.
const char* StepName(ModemRead::Step step)
{
    switch (step) {
    case ModemRead::Step::Open:
        return "open";
    case ModemRead::Step::Timeouts:
        return "time-outs";
    case ModemRead::Step::Read:
        return "read";
    case ModemRead::Step::None:
        break;
    }
    return nullptr;
}

// Forwards to ReportLine, so the tree, the read and the session all align their names in the same
// 16-column field.
void Line(std::string& text, const std::string& indent, const std::string& name, const std::string& value)
{
    ReportLine(text, indent, name, value);
}

// A failed start in two lines: the driver's callback that failed, and why.
void FailureText(std::string& text, const std::string& indent, const DeviceNode& node)
{
    // A node with no failure record adds no lines at all.
    if (!node.Failure) {
        return;
    }
    const auto& failure = *node.Failure;
    Line(text, indent, "failed in", failure.Callback + " of " + Utf16ToUtf8(failure.Driver));
    if (!failure.Note) {
        Line(text, indent, "why", "no failing framework call or check was recorded");
    } else if (failure.Note->What == platform::FailureNote::Kind::Check) {
        Line(text, indent, "why", failure.Note->Text + ": " + StatusText(failure.Note->Status));
    } else {
        Line(text, indent, "why", failure.Note->Text + " failed: " + StatusText(failure.Note->Status));
    }
}

} // namespace

// The scope is held for the whole walk. Children are entries of the given node only, one per
// child, in the node's order, and the result is wrapped under "parent".
nlohmann::ordered_json DeviceTreeJson(platform::Platform& world, const DeviceNode& parent)
{
    platform::Platform::Scope scope(world);
    nlohmann::ordered_json children = nlohmann::ordered_json::array();
    for (const auto& child : parent.Children) {
        nlohmann::ordered_json entry;
        entry["deviceId"] = Utf16ToUtf8(child->DeviceId);
        entry["hardwareIds"] = Strings(child->HardwareIds);
        entry["compatibleIds"] = Strings(child->CompatibleIds);
        entry["instanceId"] = Utf16ToUtf8(child->InstanceId);
        entry["description"] = Utf16ToUtf8(child->Description);
        entry["location"] = Utf16ToUtf8(child->Location);
        entry["address"] = child->Address;
        entry["driver"] = Driver(*child);
        entry["failure"] = Failure(*child);
        entry["port"] = Port(*child);
        entry["adapter"] = Adapter(world, *child);
        children.push_back(std::move(entry));
    }
    nlohmann::ordered_json node;
    node["instancePath"] = Utf16ToUtf8(parent.InstancePath);
    node["driver"] = Driver(parent);
    node["state"] = StateName(parent.NodeState);
    node["status"] = StatusJson(parent.StartStatus);
    node["failure"] = Failure(parent);
    node["instanceNumber"] = InstanceNumber(world, parent);
    node["hardwareKey"] = Utf16ToUtf8(parent.HardwareKeyPath());
    node["softwareKey"] = Utf16ToUtf8(parent.SoftwareKeyPath);
    node["children"] = std::move(children);
    nlohmann::ordered_json document;
    document["parent"] = std::move(node);
    return document;
}

std::string DeviceTreeText(platform::Platform& world, const DeviceNode& parent)
{
    // The text is built from the JSON so both views agree. The start status and failure lines are
    // formatted from the node itself, because StatusText gives "value name" where the JSON holds
    // an object.
    const auto json = DeviceTreeJson(world, parent)["parent"];
    std::string text;
    auto line = [&text](const std::string& indent, const std::string& name, const std::string& value) {
        Line(text, indent, name, value);
    };
    // Null prints as "none", strings print without quotes, and numbers print through dump.
    auto show = [](const nlohmann::ordered_json& value) {
        if (value.is_null()) {
            return std::string("none");
        }
        return value.is_string() ? value.get<std::string>() : value.dump();
    };
    text += "parent " + json["instancePath"].get<std::string>() + "\n";
    line("  ", "driver", show(json["driver"]));
    line("  ", "state", json["state"].get<std::string>());
    line("  ", "start status", StatusText(parent.StartStatus));
    FailureText(text, "  ", parent);
    line("  ", "instance number", show(json["instanceNumber"]));
    line("  ", "hardware key", json["hardwareKey"].get<std::string>());
    line("  ", "software key", show(json["softwareKey"]));
    // Pairing JSON children with parent.Children by index relies on DeviceTreeJson writing one
    // entry per child, in order. The ++ inside the header makes the numbering start at 1, and
    // after the loop index holds the child count.
    std::size_t index = 0;
    for (const auto& child : json["children"]) {
        const DeviceNode& node = *parent.Children[index];
        text += "  child " + std::to_string(++index) + ": " + child["deviceId"].get<std::string>() + "\n";
        bool first = true;
        for (const auto& id : child["hardwareIds"]) {
            // Only the first ID carries the label. Later ones get an empty name, which the
            // 16-column padding aligns beneath it.
            line("    ", first ? "hardware IDs" : "", id.get<std::string>());
            first = false;
        }
        first = true;
        for (const auto& id : child["compatibleIds"]) {
            line("    ", first ? "compatible IDs" : "", id.get<std::string>());
            first = false;
        }
        line("    ", "instance ID", child["instanceId"].get<std::string>());
        line("    ", "description", child["description"].get<std::string>());
        line("    ", "location", child["location"].get<std::string>());
        line("    ", "address", child["address"].dump());
        line("    ", "driver", show(child["driver"]));
        if (const auto& port = child["port"]; !port.is_null()) {
            line("    ", "port", show(port["deviceName"]));
            line("    ", "COM name", port["comName"].get<std::string>());
            std::string state = port["state"].get<std::string>();
            // A started port reports whether an application holds it open. Any other state shows
            // the node's start status instead.
            if (state == "started") {
                state += port["open"].get<bool>() ? ", open" : ", closed";
            } else {
                state += ", " + StatusText(node.StartStatus);
            }
            line("    ", "port state", state);
        }
        if (const auto& adapter = child["adapter"]; !adapter.is_null()) {
            std::string state = adapter["state"].get<std::string>();
            // Only a failed initialisation adds the adapter's init status. Other states print as
            // their bare name.
            if (state == "initialization failed") {
                state += ", " + StatusText(node.Adapter->InitStatus());
            }
            line("    ", "adapter", state);
            line("    ", "NDIS version", adapter["ndisVersion"].get<std::string>());
            line("    ", "MAC address", show(adapter["macAddress"]));
            line("    ", "link", adapter["link"].get<std::string>());
            line("    ", "speed", "transmit " + SpeedText(adapter["transmitLinkSpeed"]) + ", receive " +
                                        SpeedText(adapter["receiveLinkSpeed"]));
            line("    ", "control device", show(adapter["controlDevice"]));
        }
        FailureText(text, "    ", node);
    }
    // index stays 0 only when the loop ran for no child.
    if (index == 0) {
        text += "  no children\n";
    }
    return text;
}

void ReportLine(std::string& text, const std::string& indent, const std::string& name, const std::string& value)
{
    char buffer[64];
    // %-16s left-aligns and pads: "state" gets 11 trailing spaces. Longer names are not cut until
    // they pass the 63 characters the buffer holds.
    std::snprintf(buffer, sizeof(buffer), "%-16s", name.c_str());
    text += indent + buffer + value + "\n";
}

const DeviceNode* ModemPortNode(const DeviceNode& parent) { return PortNodeOf(parent, u"X9TRmdm"); }

// Considers only children whose service matches and that have a COM name. It prefers the first one
// with an Fdo, falls back to the first match, and gives nullptr when none matches.
const DeviceNode* PortNodeOf(const DeviceNode& parent, std::u16string_view service)
{
    const DeviceNode* first = nullptr;
    for (const auto& child : parent.Children) {
        if (child->Service != service || child->PortName.empty()) {
            continue;
        }
        if (child->Fdo != nullptr) {
            return child.get();
        }
        if (first == nullptr) {
            first = child.get();
        }
    }
    return first;
}

PortOpening OpenForReading(const std::u16string& comName, std::unique_ptr<platform::pnp::FileHandle>* handle,
                           NTSTATUS* status)
{
    *status = STATUS_UNSUCCESSFUL;
    *handle = platform::pnp::FileHandle::Open(comName, status);
    // When the open fails, status holds what Open reported, or STATUS_UNSUCCESSFUL if Open left it
    // unchanged.
    if (*handle == nullptr) {
        return PortOpening::OpenFailed;
    }
    // A read ends when its buffer is full, when kModemReadIntervalMs pass
    // without new bytes (the serial core counts that from the start of the
    // read as well, so a silent handset ends it then), or kModemReadTotalMs
    // after it was sent.
    SERIAL_TIMEOUTS timeouts{kModemReadIntervalMs, 0, kModemReadTotalMs, 0, 0};
    // The control's input is the raw bytes of the SERIAL_TIMEOUTS record, and it asks for no
    // output.
    std::vector<std::byte> record(sizeof(timeouts));
    std::memcpy(record.data(), &timeouts, sizeof(timeouts));
    *status = (*handle)->DeviceControl(IOCTL_SERIAL_SET_TIMEOUTS, record, 0).Status;
    if (!NT_SUCCESS(*status)) {
        // The handle is dropped on failure, so a caller that gets anything but Opened never holds
        // an open handle.
        handle->reset();
        return PortOpening::TimeoutsFailed;
    }
    return PortOpening::Opened;
}

platform::pnp::IoResult ReadOnce(platform::pnp::FileHandle& handle, bool* cancelled)
{
    // Exactly one read of up to kModemReadLength bytes is issued per call.
    auto pending = handle.StartRead(kModemReadLength);
    platform::pnp::IoResult result = pending->Wait(kModemReadDeadline);
    *cancelled = !pending->Done();
    if (*cancelled) {
        pending->Cancel();
        result = pending->Wait();
    }
    return result;
}

std::optional<ModemRead> ReadModemPort(platform::Platform& world, const DeviceNode& parent)
{
    // No matching port gives nullopt, which both report functions print as "no modem port".
    const DeviceNode* node = ModemPortNode(parent);
    if (node == nullptr) {
        return std::nullopt;
    }
    platform::Platform::Scope scope(world);
    auto& dispatcher = world.Dispatcher();
    ModemRead read;
    read.ComName = node->PortName;
    // A failed open or time-out step gets equal sent and end times, no handle and no bytes.
    // Returning by move hands the whole record back.
    auto fail = [&](ModemRead::Step step, NTSTATUS status) {
        read.FailedStep = step;
        read.Status = status;
        read.SentAt = read.EndedAt = dispatcher.Now();
        read.Handle.reset();
        return std::move(read);
    };

    NTSTATUS status = STATUS_UNSUCCESSFUL;
    const PortOpening opening = OpenForReading(read.ComName, &read.Handle, &status);
    if (opening != PortOpening::Opened) {
        // Any outcome other than OpenFailed here is TimeoutsFailed.
        return fail(opening == PortOpening::OpenFailed ? ModemRead::Step::Open : ModemRead::Step::Timeouts, status);
    }
    read.SentAt = dispatcher.Now();
    bool cancelled = false;
    const platform::pnp::IoResult result = ReadOnce(*read.Handle, &cancelled);
    // A cancelled read is marked failed even if its final status is a success.
    if (cancelled) {
        read.FailedStep = ModemRead::Step::Read;
    }
    read.EndedAt = dispatcher.Now();
    read.Status = result.Status;
    if (!NT_SUCCESS(result.Status)) {
        read.FailedStep = ModemRead::Step::Read;
    }
    // Bytes are taken up to the smaller of Information and the data size, so an Information larger
    // than the data cannot overrun it.
    const std::size_t length = std::min<std::size_t>(result.Information, result.Data.size());
    read.Bytes.assign(result.Data.begin(), result.Data.begin() + static_cast<std::ptrdiff_t>(length));
    return read;
}

// failedStep is null when every step went through. The text is the JSON-safe printable form and
// the hex is exact.
nlohmann::ordered_json ModemReadJson(const std::optional<ModemRead>& read)
{
    if (!read) {
        return nullptr;
    }
    nlohmann::ordered_json json;
    json["comName"] = Utf16ToUtf8(read->ComName);
    const char* step = StepName(read->FailedStep);
    json["failedStep"] = step != nullptr ? nlohmann::ordered_json(step) : nlohmann::ordered_json(nullptr);
    json["status"] = StatusJson(read->Status);
    json["bytes"] = read->Bytes.size();
    json["text"] = PrintableText(read->Bytes);
    json["hex"] = HexText(read->Bytes);
    json["sentAtMs"] = Milliseconds(read->SentAt);
    json["atMs"] = Milliseconds(read->EndedAt);
    return json;
}

std::string ModemReadText(const std::optional<ModemRead>& read)
{
    if (!read) {
        return "no modem port\n";
    }
    std::string text = "modem read on " + Utf16ToUtf8(read->ComName) + "\n";
    // After a failed open or time-out step no read was sent, so only the status and the single
    // time are shown.
    if (read->FailedStep == ModemRead::Step::Open || read->FailedStep == ModemRead::Step::Timeouts) {
        Line(text, "  ", "failed at", StepName(read->FailedStep));
        Line(text, "  ", "status", StatusText(read->Status));
        Line(text, "  ", "virtual time", std::to_string(Milliseconds(read->EndedAt)) + " ms");
        return text;
    }
    char timeouts[64];
    std::snprintf(timeouts, sizeof(timeouts), "interval %lu ms, total %lu ms, up to %zu bytes",
                  static_cast<unsigned long>(kModemReadIntervalMs), static_cast<unsigned long>(kModemReadTotalMs),
                  kModemReadLength);
    Line(text, "  ", "read time-outs", timeouts);
    Line(text, "  ", "status", StatusText(read->Status));
    Line(text, "  ", "bytes", std::to_string(read->Bytes.size()));
    Line(text, "  ", "text", QuotedText(read->Bytes));
    Line(text, "  ", "hex", read->Bytes.empty() ? "none" : HexText(read->Bytes));
    Line(text, "  ", "virtual time",
         "sent at " + std::to_string(Milliseconds(read->SentAt)) + " ms, ended at " +
             std::to_string(Milliseconds(read->EndedAt)) + " ms");
    return text;
}

namespace {

// A control code with a 32-bit or record input, as the application sends it.
template <class T>
NTSTATUS Send(platform::pnp::FileHandle& handle, ULONG code, const T& value)
{
    // Copies the value's bytes into the input buffer, so T must be a plain record or integer. The
    // control asks for no output.
    std::vector<std::byte> input(sizeof(T));
    std::memcpy(input.data(), &value, sizeof(T));
    return handle.DeviceControl(code, input, 0).Status;
}

// "115200 8N1" of a line coding (CDC PSTN 6.3.11).
std::string LineCodingText(const std::vector<std::byte>& coding)
{
    // Anything other than the 7-byte record is shown as plain hex.
    if (coding.size() != 7) {
        return HexText(coding);
    }
    ULONG rate = 0;
    // Bytes 0 to 3 hold the rate, least significant first. Example: 00 C2 01 00 gives 0x0001C200 =
    // 115200.
    for (int i = 3; i >= 0; --i) {
        rate = rate << 8 | std::to_integer<ULONG>(coding[static_cast<std::size_t>(i)]);
    }
    const auto stopBits = std::to_integer<unsigned>(coding[4]);
    const auto parity = std::to_integer<unsigned>(coding[5]);
    const auto dataBits = std::to_integer<unsigned>(coding[6]);
    // Parity indexes N, O, E, M, S. Codes 5 and up print '?'. Stop-bit codes 0, 1 and 2 print as
    // 1, 1.5 and 2.
    const char parities[] = "NOEMS";
    char text[64];
    std::snprintf(text, sizeof(text), "%lu %u%c%s", static_cast<unsigned long>(rate), dataBits,
                  parity < 5 ? parities[parity] : '?', stopBits == 0 ? "1" : stopBits == 1 ? "1.5" : stopBits == 2 ? "2" : "?");
    return text;
}

// The hex value comes first, then the names of the set lines in the fixed order CTS, DSR, RI, DCD.
// Example: DSR and DCD set give the value followed by " DSR DCD".
std::string ModemStatusText(ULONG status)
{
    std::string text = Hex32(status);
    const struct {
        ULONG Bit;
        const char* Name;
    } lines[] = {{SERIAL_CTS_STATE, "CTS"}, {SERIAL_DSR_STATE, "DSR"}, {SERIAL_RI_STATE, "RI"}, {SERIAL_DCD_STATE, "DCD"}};
    for (const auto& line : lines) {
        if ((status & line.Bit) != 0) {
            text += std::string(" ") + line.Name;
        }
    }
    return text;
}

} // namespace

std::optional<ModemSession> RunModemSession(platform::Platform& world, ModemRead* read, const handset::Handset& device)
{
    // Needs a ModemRead whose handle survived. A failed open or time-out step drops the handle, so
    // no session runs after it.
    if (read == nullptr || read->Handle == nullptr) {
        return std::nullopt;
    }
    platform::Platform::Scope scope(world);
    platform::pnp::FileHandle& handle = *read->Handle;
    ModemSession session;
    auto step = [&session](const char* name, const char* label, NTSTATUS status) {
        session.Steps.push_back({name, label, status});
    };
    // Each control's status is recorded and the next still runs, so a failed baud rate does not
    // stop the line control, DTR or RTS steps.
    step("IOCTL_SERIAL_SET_BAUD_RATE", "baud rate",
         Send(handle, IOCTL_SERIAL_SET_BAUD_RATE, SERIAL_BAUD_RATE{kModemSessionBaud}));
    step("IOCTL_SERIAL_SET_LINE_CONTROL", "line control",
         Send(handle, IOCTL_SERIAL_SET_LINE_CONTROL, SERIAL_LINE_CONTROL{STOP_BIT_1, NO_PARITY, 8}));
    step("IOCTL_SERIAL_SET_DTR", "DTR on", handle.DeviceControl(IOCTL_SERIAL_SET_DTR, {}, 0).Status);
    step("IOCTL_SERIAL_SET_RTS", "RTS on", handle.DeviceControl(IOCTL_SERIAL_SET_RTS, {}, 0).Status);

    const std::string command = kModemSessionCommand;
    std::vector<std::byte> bytes(command.size());
    // The string's size leaves out the terminating NUL, so only the command's characters are
    // written.
    std::memcpy(bytes.data(), command.data(), command.size());
    const auto written = handle.Write(bytes);
    step("write", "write", written.Status);
    // The reply is read only after a successful write. Otherwise there is no read step and Reply
    // stays empty.
    if (NT_SUCCESS(written.Status)) {
        // The reply, with the read's time-outs: it ends kModemReadIntervalMs after the last byte.
        bool cancelled = false;
        const platform::pnp::IoResult result = ReadOnce(handle, &cancelled);
        step("read", "read reply", result.Status);
        const std::size_t length = std::min<std::size_t>(result.Information, result.Data.size());
        session.Reply.assign(result.Data.begin(), result.Data.begin() + static_cast<std::ptrdiff_t>(length));
    }
    // The coding is taken from the handset object, not through the port. It stays empty when the
    // handset has no ACM function.
    if (const handset::ModemFunction* acm = device.Acm()) {
        const handset::LineCoding coding = acm->Coding();
        session.HandsetLineCoding = std::vector<std::byte>(coding.begin(), coding.end());
    }
    // The control asks for one ULONG. ModemStatus is filled only on success with at least four
    // bytes returned, and otherwise keeps whatever value ModemSession gives it.
    const auto status = handle.DeviceControl(IOCTL_SERIAL_GET_MODEMSTATUS, {}, sizeof(ULONG));
    session.ModemStatusResult = status.Status;
    if (NT_SUCCESS(status.Status) && status.Data.size() >= sizeof(ULONG)) {
        std::memcpy(&session.ModemStatus, status.Data.data(), sizeof(ULONG));
    }
    return session;
}

nlohmann::ordered_json ModemSessionJson(const std::optional<ModemSession>& session)
{
    if (!session) {
        return nullptr;
    }
    nlohmann::ordered_json json;
    auto steps = nlohmann::ordered_json::array();
    for (const auto& step : session->Steps) {
        // Each step keeps its control or operation name, while the text form uses the shorter
        // label instead.
        steps.push_back({{"step", step.Name}, {"status", StatusJson(step.Status)}});
    }
    json["steps"] = steps;
    const std::string command = kModemSessionCommand;
    json["sent"] = command;
    json["reply"] = {{"bytes", session->Reply.size()}, {"text", PrintableText(session->Reply)},
                     {"hex", HexText(session->Reply)}};
    if (session->HandsetLineCoding) {
        json["handsetLineCoding"] = {{"hex", HexText(*session->HandsetLineCoding)},
                                     {"settings", LineCodingText(*session->HandsetLineCoding)}};
    } else {
        json["handsetLineCoding"] = nullptr;
    }
    // The modem status is null when its query failed. modemStatusResult still carries why.
    json["modemStatus"] = NT_SUCCESS(session->ModemStatusResult) ? nlohmann::ordered_json(Hex32(session->ModemStatus))
                                                                 : nlohmann::ordered_json(nullptr);
    json["modemStatusResult"] = StatusJson(session->ModemStatusResult);
    return json;
}

std::string ModemSessionText(const std::optional<ModemSession>& session)
{
    if (!session) {
        return "";
    }
    // sizeof minus one leaves out the terminating NUL of the command's character array.
    std::string text = "modem session: 115200 8N1, DTR and RTS raised, then " +
                       QuotedText(std::vector<std::byte>(reinterpret_cast<const std::byte*>(kModemSessionCommand),
                                                         reinterpret_cast<const std::byte*>(kModemSessionCommand) +
                                                             sizeof(kModemSessionCommand) - 1)) +
                       " sent\n";
    for (const auto& step : session->Steps) {
        Line(text, "  ", step.Label, StatusText(step.Status));
    }
    Line(text, "  ", "reply", QuotedText(session->Reply));
    Line(text, "  ", "reply hex", session->Reply.empty() ? "none" : HexText(session->Reply));
    // The handset's record is shown decoded and then as hex, or "no ACM function" when there is
    // none.
    Line(text, "  ", "handset holds",
         session->HandsetLineCoding ? LineCodingText(*session->HandsetLineCoding) + " (" +
                                          HexText(*session->HandsetLineCoding) + ")"
                                    : "no ACM function");
    // A failed status query prints its status in place of the lines.
    Line(text, "  ", "modem status",
         NT_SUCCESS(session->ModemStatusResult) ? ModemStatusText(session->ModemStatus)
                                                : StatusText(session->ModemStatusResult));
    return text;
}

} // namespace x9tr
