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

long long Milliseconds(LONGLONG ticks) { return static_cast<long long>(ticks / platform::kTicksPerMillisecond); }

nlohmann::ordered_json Strings(const std::vector<std::u16string>& list)
{
    auto array = nlohmann::ordered_json::array();
    for (const auto& item : list) {
        array.push_back(Utf16ToUtf8(item));
    }
    return array;
}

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
    if (node.Service.empty()) {
        return nullptr;
    }
    return Utf16ToUtf8(node.Service);
}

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
    if (node.PortName.empty()) {
        return nullptr;
    }
    platform::wdf::Device* device =
        node.Fdo != nullptr ? platform::wdf::ResolveDevice(node.Fdo, "x9tr devices") : nullptr;
    nlohmann::ordered_json port;
    port["deviceName"] = device != nullptr && !device->DeviceName.empty()
                             ? nlohmann::ordered_json(Utf16ToUtf8(device->DeviceName))
                             : nlohmann::ordered_json(nullptr);
    port["comName"] = Utf16ToUtf8(node.PortName);
    port["state"] = StateName(node.NodeState);
    port["status"] = StatusJson(node.StartStatus);
    port["open"] = device != nullptr && !device->Files.empty();
    return port;
}

// Why a node's start failed, as the platform recorded it: the driver and
// start callback that failed, and the failing framework call or check the
// platform saw in it (kind, what and status null when it saw none).
nlohmann::ordered_json Failure(const DeviceNode& node)
{
    if (!node.Failure) {
        return nullptr;
    }
    const auto& failure = *node.Failure;
    nlohmann::ordered_json json;
    json["driver"] = Utf16ToUtf8(failure.Driver);
    json["callback"] = failure.Callback;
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

nlohmann::ordered_json LinkSpeed(ULONG64 speed)
{
    return speed == NDIS_LINK_SPEED_UNKNOWN ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(speed);
}

// The network adapter NDIS made of a child: its state, the address and link
// it reports to the network stack, the NDIS version and its control device.
nlohmann::ordered_json Adapter(platform::Platform& world, const DeviceNode& node)
{
    if (node.Adapter == nullptr) {
        return nullptr;
    }
    const platform::ndis::Adapter& adapter = *node.Adapter;
    nlohmann::ordered_json json;
    json["state"] = AdapterStateName(adapter.CurrentState());
    json["status"] = StatusJson(adapter.InitStatus());
    char version[16];
    const UINT ndis = world.Ndis().Version();
    std::snprintf(version, sizeof(version), "%u.%u", static_cast<unsigned>(ndis >> 16), static_cast<unsigned>(ndis & 0xFFFF));
    json["ndisVersion"] = version;
    if (!adapter.HasGeneral()) {
        json["macAddress"] = nullptr;
        json["mtu"] = nullptr;
    } else {
        const auto& general = adapter.General();
        std::string mac;
        for (USHORT i = 0; i < general.MacAddressLength && i < NDIS_MAX_PHYS_ADDRESS_LENGTH; ++i) {
            char octet[4];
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
    if (const platform::net::BoundAdapter* bound = world.Network().For(&adapter)) {
        if (const auto last = bound->LastLinkState()) {
            state = last->MediaConnectState;
            transmit = last->XmitLinkSpeed;
            receive = last->RcvLinkSpeed;
        }
    }
    json["link"] = state == MediaConnectStateConnected      ? "connected"
                   : state == MediaConnectStateDisconnected ? "disconnected"
                                                            : "unknown";
    json["transmitLinkSpeed"] = LinkSpeed(transmit);
    json["receiveLinkSpeed"] = LinkSpeed(receive);
    const auto names = adapter.ControlDeviceNames();
    json["controlDevice"] = names.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(Utf16ToUtf8(names.front()));
    return json;
}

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

// The bytes quoted as a C string literal: \r, \n, \t, \", \\ and \xNN for
// anything else that does not print.
std::string QuotedText(const std::vector<std::byte>& bytes)
{
    std::string text = "\"";
    for (std::byte b : bytes) {
        const auto c = std::to_integer<unsigned char>(b);
        switch (c) {
        case '\r':
            text += "\\r";
            break;
        case '\n':
            text += "\\n";
            break;
        case '\t':
            text += "\\t";
            break;
        case '"':
            text += "\\\"";
            break;
        case '\\':
            text += "\\\\";
            break;
        default:
            if (c >= 0x20 && c < 0x7F) {
                text.push_back(static_cast<char>(c));
            } else {
                char escape[8];
                std::snprintf(escape, sizeof(escape), "\\x%02X", c);
                text += escape;
            }
        }
    }
    return text + "\"";
}

std::string HexText(const std::vector<std::byte>& bytes) { return HexBytes(bytes, true); }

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

// Name-value lines in two columns, as the whole report is laid out.
void Line(std::string& text, const std::string& indent, const std::string& name, const std::string& value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%-16s", name.c_str());
    text += indent + buffer + value + "\n";
}

// A failed start in two lines: the driver's callback that failed, and why.
void FailureText(std::string& text, const std::string& indent, const DeviceNode& node)
{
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
    const auto json = DeviceTreeJson(world, parent)["parent"];
    std::string text;
    auto line = [&text](const std::string& indent, const std::string& name, const std::string& value) {
        Line(text, indent, name, value);
    };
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
    std::size_t index = 0;
    for (const auto& child : json["children"]) {
        const DeviceNode& node = *parent.Children[index];
        text += "  child " + std::to_string(++index) + ": " + child["deviceId"].get<std::string>() + "\n";
        bool first = true;
        for (const auto& id : child["hardwareIds"]) {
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
            if (state == "started") {
                state += port["open"].get<bool>() ? ", open" : ", closed";
            } else {
                state += ", " + StatusText(node.StartStatus);
            }
            line("    ", "port state", state);
        }
        if (const auto& adapter = child["adapter"]; !adapter.is_null()) {
            std::string state = adapter["state"].get<std::string>();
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
    if (index == 0) {
        text += "  no children\n";
    }
    return text;
}

const DeviceNode* ModemPortNode(const DeviceNode& parent)
{
    const DeviceNode* first = nullptr;
    for (const auto& child : parent.Children) {
        if (child->Service != u"X9TRmdm" || child->PortName.empty()) {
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

std::optional<ModemRead> ReadModemPort(platform::Platform& world, const DeviceNode& parent)
{
    const DeviceNode* node = ModemPortNode(parent);
    if (node == nullptr) {
        return std::nullopt;
    }
    platform::Platform::Scope scope(world);
    auto& dispatcher = world.Dispatcher();
    ModemRead read;
    read.ComName = node->PortName;
    auto fail = [&](ModemRead::Step step, NTSTATUS status) {
        read.FailedStep = step;
        read.Status = status;
        read.SentAt = read.EndedAt = dispatcher.Now();
        read.Handle.reset();
        return std::move(read);
    };

    NTSTATUS status = STATUS_UNSUCCESSFUL;
    read.Handle = platform::pnp::FileHandle::Open(read.ComName, &status);
    if (read.Handle == nullptr) {
        return fail(ModemRead::Step::Open, status);
    }
    // The read ends when its buffer is full, when kModemReadIntervalMs pass
    // without new bytes (the serial core counts that from the start of the
    // read as well, so a silent handset ends it then), or kModemReadTotalMs
    // after it was sent.
    SERIAL_TIMEOUTS timeouts{kModemReadIntervalMs, 0, kModemReadTotalMs, 0, 0};
    std::vector<std::byte> record(sizeof(timeouts));
    std::memcpy(record.data(), &timeouts, sizeof(timeouts));
    status = read.Handle->DeviceControl(IOCTL_SERIAL_SET_TIMEOUTS, record, 0).Status;
    if (!NT_SUCCESS(status)) {
        return fail(ModemRead::Step::Timeouts, status);
    }

    read.SentAt = dispatcher.Now();
    auto pending = read.Handle->StartRead(kModemReadLength);
    platform::pnp::IoResult result = pending->Wait(kModemReadDeadline);
    if (!pending->Done()) {
        pending->Cancel();
        result = pending->Wait();
        read.FailedStep = ModemRead::Step::Read;
    }
    read.EndedAt = dispatcher.Now();
    read.Status = result.Status;
    if (!NT_SUCCESS(result.Status)) {
        read.FailedStep = ModemRead::Step::Read;
    }
    const std::size_t length = std::min<std::size_t>(result.Information, result.Data.size());
    read.Bytes.assign(result.Data.begin(), result.Data.begin() + static_cast<std::ptrdiff_t>(length));
    return read;
}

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

} // namespace x9tr
