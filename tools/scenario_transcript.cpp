// The transcript of a scenario run: each step described as it starts, its
// completion with the data it brought, the handset's traffic when asked for,
// and every expectation that failed, naming the step.
#include "tools/scenario_transcript.h"

#include "handset/configuration_layout.h"
#include "tools/byte_text.h"

#include <cstdio>
#include <ostream>

namespace x9tr::scenario {

std::string HexText(const Bytes& bytes) { return HexBytes(bytes, false); }
std::string PrintableText(const Bytes& bytes) { return PrintableBytes(bytes, false); }

std::string StatusText(NTSTATUS status)
{
    const std::string name = NtStatusName(status);
    const std::string hex = Hex32(static_cast<ULONG>(status));
    return name == hex ? hex : name + " (" + hex + ")";
}

double TicksToMs(LONGLONG ticks) { return static_cast<double>(ticks) / platform::kTicksPerMillisecond; }

std::string MsText(LONGLONG ticks)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.3f ms", TicksToMs(ticks));
    return text;
}

namespace {

struct UsbdStatusName {
    const char* Name;
    USBD_STATUS Status;
};

const UsbdStatusName kUsbdStatuses[] = {
    {"USBD_STATUS_SUCCESS", USBD_STATUS_SUCCESS},
    {"USBD_STATUS_CRC", USBD_STATUS_CRC},
    {"USBD_STATUS_STALL_PID", USBD_STATUS_STALL_PID},
    {"USBD_STATUS_DEV_NOT_RESPONDING", USBD_STATUS_DEV_NOT_RESPONDING},
    {"USBD_STATUS_ENDPOINT_HALTED", USBD_STATUS_ENDPOINT_HALTED},
    {"USBD_STATUS_BABBLE_DETECTED", USBD_STATUS_BABBLE_DETECTED},
    {"USBD_STATUS_DEVICE_GONE", USBD_STATUS_DEVICE_GONE},
    {"USBD_STATUS_CANCELED", USBD_STATUS_CANCELED},
    {"USBD_STATUS_TIMEOUT", USBD_STATUS_TIMEOUT},
    {"USBD_STATUS_INSUFFICIENT_RESOURCES", USBD_STATUS_INSUFFICIENT_RESOURCES},
};

} // namespace

std::optional<USBD_STATUS> UsbdStatusFromName(std::string_view name)
{
    for (const auto& entry : kUsbdStatuses) {
        if (name == entry.Name) {
            return entry.Status;
        }
    }
    return std::nullopt;
}

std::string UsbdStatusText(USBD_STATUS status)
{
    const std::string hex = Hex32(static_cast<ULONG>(status));
    for (const auto& entry : kUsbdStatuses) {
        if (entry.Status == status) {
            return std::string(entry.Name) + " (" + hex + ")";
        }
    }
    return hex;
}

Transcript::Transcript(const Scenario& scenario, const ScenarioOptions& options, std::ostream& out)
    : scenario_(scenario), options_(options), out_(out)
{
    const handset::ConfigurationLayout layout(scenario.Profile.Configuration);
    for (const auto& setting : layout.Settings()) {
        for (const auto& endpoint : setting.Endpoints) {
            const UCHAR type = endpoint.Attributes & USB_ENDPOINT_TYPE_MASK;
            endpointKinds_[endpoint.Address] = type == USB_ENDPOINT_TYPE_INTERRUPT     ? "interrupt"
                                               : type == USB_ENDPOINT_TYPE_ISOCHRONOUS ? "isochronous"
                                                                                       : "bulk";
        }
    }
}

void Transcript::BeginStep(const Step& step, LONGLONG startedAt)
{
    record_ = ojson();
    record_["index"] = step.Number;
    record_["do"] = step.Do;
    record_["startedMs"] = TicksToMs(startedAt);
    record_["failures"] = ojson::array();
    if (!options_.Json) {
        char stamp[32];
        std::snprintf(stamp, sizeof(stamp), "[%11.3f ms] ", TicksToMs(startedAt));
        out_ << stamp << "step " << step.Number << ": " << Describe(step) << "\n";
    }
}

void Transcript::EndStep()
{
    if (options_.Wire && options_.Json) {
        record_["wire"] = wire_;
        wire_.clear();
    }
    // The failures come last, after what they are about.
    ojson failures = std::move(record_["failures"]);
    record_.erase("failures");
    record_["failures"] = std::move(failures);
    records_.push_back(std::move(record_));
    record_ = ojson();
}

void Transcript::Line(const std::string& text)
{
    if (!options_.Json) {
        out_ << "                " << text << "\n";
    }
}

void Transcript::Failure(const std::string& text)
{
    ++failures_;
    record_["failures"].push_back(text);
    Line("FAILED: step " + std::to_string(record_["index"].get<std::size_t>()) + ": " + text);
}

void Transcript::Report(const Step& step, const Step& started, LONGLONG startedAt, const Completion& done)
{
    record_["completedMs"] = TicksToMs(done.AtTicks);
    record_["status"] = StatusText(done.Status);
    record_["information"] = done.Information;
    std::string line = "completed at " + MsText(done.AtTicks) + ": " + StatusText(done.Status) + ", information " +
                       std::to_string(done.Information);
    Line(line);
    const bool output = started.What == Kind::Ioctl || started.What == Kind::InternalIoctl;
    if (!done.Data.empty()) {
        if (output) {
            record_["out"] = HexText(done.Data);
            if (started.KnownCode != nullptr && started.KnownCode->Output != nullptr) {
                record_["outFields"] = DecodeRecord(*started.KnownCode->Output, done.Data);
                Line("out: " + record_["outFields"].dump());
            } else {
                Line("out: " + HexText(done.Data));
            }
        } else {
            record_["data"] = HexText(done.Data);
            Line("data: " + HexText(done.Data) + "  \"" + PrintableText(done.Data) + "\"");
        }
    }
    if (!step.Expect) {
        return;
    }
    const Expectation& expect = *step.Expect;
    if (expect.Status && *expect.Status != done.Status) {
        Failure("status expected " + StatusText(*expect.Status) + ", got " + StatusText(done.Status));
    }
    if (expect.Information && *expect.Information != done.Information) {
        Failure("information expected " + std::to_string(*expect.Information) + ", got " +
                std::to_string(done.Information));
    }
    if (expect.Data && *expect.Data != done.Data) {
        Failure("data expected " + HexText(*expect.Data) + " \"" + PrintableText(*expect.Data) +
                "\", got " + HexText(done.Data) + " \"" + PrintableText(done.Data) + "\"");
    }
    if (expect.OutBytes && *expect.OutBytes != done.Data) {
        Failure("out expected " + HexText(*expect.OutBytes) + ", got " + HexText(done.Data));
    }
    if (expect.OutFields) {
        const ojson fields = DecodeRecord(*started.KnownCode->Output, done.Data);
        for (const auto& [key, value] : expect.OutFields->items()) {
            std::string fault;
            const auto wanted = DecodeRecord(*started.KnownCode->Output,
                                             EncodeRecord(*started.KnownCode->Output, json{{key, value}}, &fault));
            if (!fields.contains(key) || fields[key] != wanted[key]) {
                Failure("out." + key + " expected " + wanted[key].dump() + ", got " +
                        (fields.contains(key) ? fields[key].dump() : std::string("nothing")));
            }
        }
    }
    if (expect.AtTicks && *expect.AtTicks != done.AtTicks) {
        Failure("completion expected at " + MsText(*expect.AtTicks) + ", came at " + MsText(done.AtTicks));
    }
    if (expect.WithinTicks && done.AtTicks - startedAt > *expect.WithinTicks) {
        Failure("completion expected within " + MsText(*expect.WithinTicks) + ", took " +
                MsText(done.AtTicks - startedAt));
    }
}

ojson WireStatusJson(USBD_STATUS status) { return UsbdStatusText(status); }

// One entry of the JSON wire log: where the transfer went, its setup packet
// (control only), the bytes that went and how it ended.
ojson Transcript::WireObject(const handset::Handset::WireEvent& event, LONGLONG now) const
{
    ojson entry;
    entry["atMs"] = TicksToMs(now);
    if (event.Control) {
        entry["kind"] = "control";
        entry["endpoint"] = 0;
        // The setup packet is packed: its fields are read by value.
        const USB_DEFAULT_PIPE_SETUP_PACKET setup = event.Setup;
        entry["setup"] = {{"bmRequestType", unsigned{setup.bmRequestType}},
                          {"bRequest", unsigned{setup.bRequest}},
                          {"wValue", unsigned{setup.wValue}},
                          {"wIndex", unsigned{setup.wIndex}},
                          {"wLength", unsigned{setup.wLength}}};
    } else {
        const auto kind = endpointKinds_.find(event.Endpoint);
        entry["kind"] = kind != endpointKinds_.end() ? kind->second : "bulk";
        entry["endpoint"] = event.Endpoint;
    }
    entry["data"] = HexText(Bytes(event.Data.begin(), event.Data.end()));
    entry["requested"] = event.Requested;
    entry["transferred"] = event.Transferred;
    entry["status"] = WireStatusJson(event.Status);
    return entry;
}

void Transcript::Wire(const handset::Handset::WireEvent& event, LONGLONG now)
{
    if (options_.Json) {
        wire_.push_back(WireObject(event, now));
        return;
    }
    char text[160];
    if (event.Control) {
        const auto& setup = event.Setup;
        std::snprintf(text, sizeof(text),
                      "wire %11.3f ms: control %02x %02x wValue %04x wIndex %04x wLength %u: %zu bytes, %s",
                      TicksToMs(now), setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex,
                      setup.wLength, event.Transferred, Hex32(static_cast<ULONG>(event.Status)).c_str());
    } else {
        std::snprintf(text, sizeof(text), "wire %11.3f ms: %s endpoint %02x, %zu of %zu bytes, %s",
                      TicksToMs(now), USB_ENDPOINT_DIRECTION_IN(event.Endpoint) ? "IN " : "OUT",
                      event.Endpoint, event.Transferred, event.Requested,
                      Hex32(static_cast<ULONG>(event.Status)).c_str());
    }
    Line(text);
}

int Transcript::Finish()
{
    const bool ok = failures_ == 0;
    if (options_.Json) {
        ojson document;
        document["ok"] = ok;
        document["steps"] = records_;
        out_ << document.dump(2) << "\n";
    } else {
        out_ << (ok ? "scenario passed: " : "scenario FAILED: ") << scenario_.Steps.size() << " steps, "
             << failures_ << (failures_ == 1 ? " failure" : " failures") << "\n";
    }
    return ok ? 0 : 1;
}

std::string Transcript::Describe(const Step& step) const
{
    switch (step.What) {
    case Kind::Plug: return "plug " + scenario_.HandsetName;
    case Kind::Unplug: return "unplug the handset";
    case Kind::Replug: return "unplug and plug again " + scenario_.HandsetName;
    case Kind::Open: return "open " + step.Path + " as " + step.Handle;
    case Kind::Close: return "close " + step.Handle;
    case Kind::Ioctl:
    case Kind::InternalIoctl: {
        std::string text = (step.What == Kind::Ioctl ? "ioctl " : "internal ioctl ") +
                           (step.KnownCode != nullptr ? std::string(step.KnownCode->Name) : Hex32(step.Code)) +
                           " on " + step.Handle;
        if (!step.In.empty()) {
            text += ", in " + HexText(step.In);
        }
        if (step.OutSize != 0) {
            text += ", out " + std::to_string(step.OutSize) + " bytes";
        }
        return text + (step.Id.empty() ? "" : ", overlapped as " + step.Id);
    }
    case Kind::Read:
        return "read " + std::to_string(step.Length) + " bytes on " + step.Handle +
               (step.Id.empty() ? "" : ", overlapped as " + step.Id);
    case Kind::Write:
        return "write " + std::to_string(step.Data.size()) + " bytes on " + step.Handle +
               (step.Id.empty() ? "" : ", overlapped as " + step.Id);
    case Kind::Cancel: return step.Id.empty() ? "cancel the I/O of " + step.Handle : "cancel " + step.Id;
    case Kind::Wait: return "wait for " + step.Id;
    case Kind::HandsetSend:
        return "handset sends " + std::to_string(step.Data.size()) + " bytes on " + step.Function + " " +
               step.Pipe + (step.TransferSize != 0 ? " in transfers of " + std::to_string(step.TransferSize) : "");
    case Kind::HandsetStall: return "handset stalls " + step.Function + " " + step.Pipe;
    case Kind::HandsetFail:
        return "handset fails the next " + std::to_string(step.Count) + " transfers on " + step.Function + " " +
               step.Pipe + " with " + Hex32(static_cast<ULONG>(step.UsbdStatus));
    case Kind::HandsetHold: return "handset holds " + step.Function + " " + step.Pipe;
    case Kind::HandsetRelease: return "handset releases " + step.Function + " " + step.Pipe;
    case Kind::HandsetLink: return std::string("handset reports its network link ") + (step.Connected ? "connected" : "disconnected");
    case Kind::HandsetSpeed:
        return "handset reports its network speeds: " + std::to_string(step.Downlink) + " bit/s down, " +
               std::to_string(step.Uplink) + " bit/s up";
    case Kind::Advance: return "advance " + MsText(step.Ticks);
    case Kind::Settle: return "settle";
    }
    return step.Do;
}
} // namespace x9tr::scenario
