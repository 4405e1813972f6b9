// The transcript of a scenario run: each step described as it starts, its
// completion with the data it brought, the handset's traffic when asked for,
// and every expectation that failed, naming the step.
#include "tools/scenario_transcript.h"

#include "handset/configuration_layout.h"
#include "tools/byte_text.h"

#include <algorithm>
#include <cstdio>
#include <ostream>

namespace x9tr::scenario {

// The whole bytes, never cut; used for failure messages and the JSON record.
std::string HexText(const Bytes& bytes) { return HexBytes(bytes, false); }
std::string PrintableText(const Bytes& bytes) { return PrintableBytes(bytes, false); }

namespace {

// Always "0x" followed by four lowercase hex digits, for example 0x0003 for 3. The buffer holds
// those six characters and the terminator.
std::string Hex16(USHORT value)
{
    char text[8];
    std::snprintf(text, sizeof(text), "0x%04x", value);
    return text;
}

// Bytes on a reader's line: hex and printable, long data cut (the JSON transcript keeps it whole).
std::string ShownBytes(const Bytes& bytes)
{
    return ShownHexBytes(bytes, false) + "  \"" + ShownPrintableBytes(bytes, false) + "\"";
}

} // namespace

// Builds the failure text for a data mismatch. When both sides fit within kShownBytes, both are
// shown whole, an empty one as "nothing". Otherwise the two lengths are given, plus a window of up
// to 16 bytes from the first byte that differs.
std::string Mismatch(const char* what, const Bytes& expected, const Bytes& got)
{
    if (expected.size() <= kShownBytes && got.size() <= kShownBytes) {
        auto whole = [](const Bytes& bytes) {
            return bytes.empty() ? std::string("nothing") : HexText(bytes) + " \"" + PrintableText(bytes) + "\"";
        };
        return std::string(what) + " expected " + whole(expected) + ", got " + whole(got);
    }
    std::size_t at = 0;
    // at stops at the first differing index, or at the shorter length when one side is a prefix of
    // the other. Example: 80 expected bytes against the first 70 of them gives at 70. The expected
    // window is then bytes 70 to 79 with no "...", and the got window is "nothing".
    while (at < expected.size() && at < got.size() && expected[at] == got[at]) {
        ++at;
    }
    constexpr std::size_t kWindow = 16;
    auto from = [at](const Bytes& bytes) {
        const std::size_t end = std::min(bytes.size(), at + kWindow);
        const Bytes part(bytes.begin() + static_cast<std::ptrdiff_t>(std::min(at, bytes.size())),
                         bytes.begin() + static_cast<std::ptrdiff_t>(end));
        // " ..." marks bytes left beyond the 16-byte window.
        return part.empty() ? std::string("nothing") : HexText(part) + (end < bytes.size() ? " ..." : "");
    };
    return std::string(what) + " expected " + Counted(expected.size(), "byte", "bytes") + ", got " +
           Counted(got.size(), "byte", "bytes") + "; from byte " + std::to_string(at) + " expected " +
           from(expected) + ", got " + from(got);
}

// Returned as a double, so a tick count below a millisecond keeps its fraction.
double TicksToMs(LONGLONG ticks) { return static_cast<double>(ticks) / platform::kTicksPerMillisecond; }

// Three decimals: half a millisecond of ticks prints "0.500 ms".
std::string MsText(LONGLONG ticks)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.3f ms", TicksToMs(ticks));
    return text;
}

// Maps each endpoint address in the profile's configuration to its transfer type, for the wire
// log. Any type that is neither interrupt nor isochronous is named bulk.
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
    // A fresh record per step. The empty failures array is there from the start, so Failure can
    // push to it and the key is present even when nothing failed.
    record_ = ojson();
    record_["index"] = step.Number;
    record_["do"] = step.Do;
    record_["startedMs"] = TicksToMs(startedAt);
    record_["failures"] = ojson::array();
    // Text mode prints the step's stamp and description at once; JSON mode writes nothing until
    // Finish.
    if (!options_.Json) {
        char stamp[32];
        std::snprintf(stamp, sizeof(stamp), "[%11.3f ms] ", TicksToMs(startedAt));
        out_ << stamp << "step " << step.Number << ": " << Describe(step) << "\n";
    }
}

void Transcript::EndStep()
{
    // Wire events are gathered per step only for JSON with the wire option; text mode printed them
    // as they came.
    if (options_.Wire && options_.Json) {
        record_["wire"] = wire_;
        wire_.clear();
    }
    // The failures come last, after what they are about.
    ojson failures = std::move(record_["failures"]);
    record_.erase("failures");
    record_["failures"] = std::move(failures);
    records_.push_back(std::move(record_));
    // Left empty until the next BeginStep.
    record_ = ojson();
}

void Transcript::Line(const std::string& text)
{
    if (!options_.Json) {
        // In JSON mode these lines are dropped; what JSON needs lives in the record.
        out_ << "                " << text << "\n";
    }
}

void Transcript::Failure(const std::string& text)
{
    // Counted in both modes, and Finish's verdict rests on this count.
    ++failures_;
    record_["failures"].push_back(text);
    // The index is read back from the open record, so Failure belongs between BeginStep and
    // EndStep.
    Line("FAILED: step " + std::to_string(record_["index"].get<std::size_t>()) + ": " + text);
}

// step supplies the expectations, started the kind and known code, and startedAt the point timing
// is measured from. For a plain request, step and started are the same step; for a wait, they
// differ.
void Transcript::Report(const Step& step, const Step& started, LONGLONG startedAt, const Completion& done)
{
    record_["completedMs"] = TicksToMs(done.AtTicks);
    record_["status"] = StatusJson(done.Status);
    record_["information"] = done.Information;
    std::string line = "completed at " + MsText(done.AtTicks) + ": " + StatusText(done.Status) + ", information " +
                       std::to_string(done.Information);
    Line(line);
    // Only ioctls have an output buffer; data from the other request kinds is shown as data.
    const bool output = started.What == Kind::Ioctl || started.What == Kind::InternalIoctl;
    if (!done.Data.empty()) {
        if (output) {
            record_["out"] = HexText(done.Data);
            // With a known code that has an output layout, the bytes are decoded into named fields
            // and bits. Otherwise the hex is shown, cut for the reader.
            if (started.KnownCode != nullptr && started.KnownCode->Output != nullptr) {
                record_["outFields"] = DecodeRecord(*started.KnownCode->Output, done.Data);
                const std::string bits = NamedBits(*started.KnownCode->Output, record_["outFields"]);
                Line("out: " + record_["outFields"].dump() + (bits.empty() ? "" : "  (" + bits + ")"));
            } else {
                Line("out: " + ShownHexBytes(done.Data, false));
            }
        } else {
            record_["data"] = HexText(done.Data);
            Line("data: " + ShownBytes(done.Data));
        }
    }
    // A step without expectations is reported but never fails here.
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
        Failure(Mismatch("data", *expect.Data, done.Data));
    }
    if (expect.OutBytes && *expect.OutBytes != done.Data) {
        Failure(Mismatch("out", *expect.OutBytes, done.Data));
    }
    // Each expected field is encoded into a record and decoded again, so it is compared in the
    // same form that decoding the output gives. A field missing from the output reads as
    // "nothing". This branch uses started's known code and its output layout.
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
    CheckTiming(expect, started, startedAt, done.AtTicks);
}

void Transcript::CheckTiming(const Expectation& expect, const Step& started, LONGLONG startedAt, LONGLONG at)
{
    // The exact expected time is compared with the relative completion time.
    if (expect.AtTicks && *expect.AtTicks != at) {
        Failure("completion expected at " + MsText(*expect.AtTicks) + ", came at " + MsText(at));
    }
    // Measured from the start of the request: its own step, or for a "wait"
    // the step that started the overlapped request.
    if (expect.WithinTicks && at - startedAt > *expect.WithinTicks) {
        // Example: a request started at 2 ms and completed at 7 ms with 4 ms allowed fails,
        // reporting 5.000 ms taken.
        Failure("completion expected within " + MsText(*expect.WithinTicks) + " of the request's start (step " +
                std::to_string(started.Number) + ", at " + MsText(startedAt) + "), took " + MsText(at - startedAt));
    }
}

// One entry of the JSON wire log: where the transfer went, its setup packet
// (control only), the bytes that went and how it ended.
ojson Transcript::WireObject(const handset::Handset::WireEvent& event, LONGLONG now) const
{
    ojson entry;
    entry["atMs"] = TicksToMs(now);
    // Control transfers get endpoint 0 and their setup fields. Other transfers take their kind
    // from the configuration map, bulk when the address is not in it.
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
    // The whole transfer's bytes, in hex and not cut.
    entry["data"] = HexText(Bytes(event.Data.begin(), event.Data.end()));
    entry["requested"] = event.Requested;
    entry["transferred"] = event.Transferred;
    entry["status"] = UsbdStatusJson(event.Status);
    return entry;
}

void Transcript::Wire(const handset::Handset::WireEvent& event, LONGLONG now)
{
    // JSON mode stores the event for EndStep or Finish to attach; text mode prints one line now.
    if (options_.Json) {
        wire_.push_back(WireObject(event, now));
        return;
    }
    char head[120];
    if (event.Control) {
        const auto& setup = event.Setup;
        std::snprintf(head, sizeof(head), "wire %11.3f ms: control %02x %02x wValue %04x wIndex %04x wLength %u: ",
                      TicksToMs(now), setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex, setup.wLength);
    } else {
        std::snprintf(head, sizeof(head), "wire %11.3f ms: %s endpoint %02x, %zu of ", TicksToMs(now),
                      USB_ENDPOINT_DIRECTION_IN(event.Endpoint) ? "IN " : "OUT", event.Endpoint, event.Transferred);
    }
    // For control transfers the count is what was transferred. For the others the head already
    // holds the transferred count, and this count is what was requested. Example: 10 bytes sent of
    // 64 requested on endpoint 02 reads "OUT endpoint 02, 10 of 64 bytes".
    const std::size_t bytes = event.Control ? event.Transferred : event.Requested;
    Line(head + Counted(bytes, "byte", "bytes") + ", " + UsbdStatusText(event.Status));
}

void Transcript::Shutdown(LONGLONG at)
{
    // Kept for the JSON "end" entry that Finish writes.
    shutdownAt_ = at;
    // Printed only with the wire option, where the shutdown's traffic follows this line.
    if (options_.Wire && !options_.Json) {
        char stamp[32];
        std::snprintf(stamp, sizeof(stamp), "[%11.3f ms] ", TicksToMs(at));
        out_ << stamp << "end: the handles close and the machine shuts down\n";
    }
}

int Transcript::Finish()
{
    // Passed means no step recorded any failure.
    const bool ok = failures_ == 0;
    if (options_.Json) {
        ojson document;
        document["ok"] = ok;
        document["steps"] = records_;
        if (options_.Wire) {
            // The traffic of the machine's shutdown after the last step.
            document["end"] = {{"startedMs", TicksToMs(shutdownAt_)}, {"wire", wire_}};
            wire_.clear();
        }
        out_ << document.dump(2) << "\n";
    } else {
        out_ << (ok ? "scenario passed: " : "scenario FAILED: ") << Counted(scenario_.Steps.size(), "step", "steps")
             << ", " << Counted(failures_, "failure", "failures") << "\n";
    }
    // The process exit code for a run that was able to start: 0 passed, 1 failed.
    return ok ? 0 : 1;
}

// Builds the reader's line for a step's kind. Network steps are described by DescribeNetwork.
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
        // A known code is named; an unknown one is shown in hex.
        std::string text = (step.What == Kind::Ioctl ? "ioctl " : "internal ioctl ") +
                           (step.KnownCode != nullptr ? std::string(step.KnownCode->Name) : Hex32(step.Code)) +
                           " on " + step.Handle;
        if (!step.In.empty()) {
            text += ", in " + ShownHexBytes(step.In, false);
        }
        if (step.OutSize != 0) {
            text += ", out " + Counted(step.OutSize, "byte", "bytes");
        }
        return text + (step.Id.empty() ? "" : ", overlapped as " + step.Id);
    }
    case Kind::Read:
        return "read " + Counted(step.Length, "byte", "bytes") + " on " + step.Handle +
               (step.Id.empty() ? "" : ", overlapped as " + step.Id);
    case Kind::Write:
        return "write " + Counted(step.Data.size(), "byte", "bytes") + " on " + step.Handle +
               (step.Id.empty() ? "" : ", overlapped as " + step.Id);
    case Kind::Cancel: return step.Id.empty() ? "cancel the I/O of " + step.Handle : "cancel " + step.Id;
    case Kind::Wait: return "wait for " + step.Id;
    case Kind::HandsetSend:
        if (!step.Frames.empty()) {
            return "handset sends " + Counted(step.Frames.size(), "frame", "frames") + " on " + step.Function +
                   ", packed into blocks";
        }
        return "handset sends " + Counted(step.Data.size(), "byte", "bytes") + " on " + step.Function + " " +
               step.Pipe + (step.TransferSize != 0 ? " in transfers of " + std::to_string(step.TransferSize) : "");
    case Kind::HandsetStall: return "handset stalls " + step.Function + " " + step.Pipe;
    case Kind::HandsetSerialState: return "handset's " + step.Function + " sends serial state " + Hex16(step.SerialState);
    case Kind::HandsetExpect: return "check what the handset's " + step.Function + " holds";
    case Kind::HandsetFail:
        // A count of one reads "the next transfer"; any other count is spelled out with Counted.
        return "handset fails the next " +
               (step.Count == 1 ? std::string("transfer") : Counted(step.Count, "transfer", "transfers")) + " on " +
               step.Function + " " + step.Pipe + " with " + UsbdStatusText(step.UsbdStatus);
    case Kind::HandsetHold: return "handset holds " + step.Function + " " + step.Pipe;
    case Kind::HandsetRelease: return "handset releases " + step.Function + " " + step.Pipe;
    case Kind::PortLock: return "another processor holds the device lock of " + step.Path;
    case Kind::PortUnlock: return "the device lock of " + step.Path + " is let go";
    case Kind::HandsetLink: return std::string("handset reports its network link ") + (step.Connected ? "connected" : "disconnected");
    case Kind::HandsetSpeed:
        return "handset reports its network speeds: " + std::to_string(step.Downlink) + " bit/s down, " +
               std::to_string(step.Uplink) + " bit/s up";
    case Kind::Advance: return "advance " + MsText(step.Ticks);
    case Kind::Settle: return "settle";
    default: return DescribeNetwork(step); // the steps that drive the network stack
    }
    return step.Do;
}
} // namespace x9tr::scenario
