// The network steps in the transcript: what each step asks of the stack,
// how it ended (NDIS statuses, an OID's answer), each frame the stack
// received and each block the handset took, with the offset and length of
// every datagram in it.
#include "tools/scenario_transcript.h"

#include "platform/ndis/ndis_oid.h"
#include "platform/net/network_stack.h"
#include "tools/byte_text.h"

#include <cstddef>
#include <optional>

namespace x9tr::scenario {

namespace {

// A block's datagrams on a reader's line: the first few, then how many more.
constexpr std::size_t kShownDatagrams = 8;

// The answer as a little-endian number, when it is one (1 to 8 bytes).
std::optional<ULONG64> NumberOf(const Bytes& bytes)
{
    // An empty answer, or one longer than 8 bytes, is not a number. The loop runs from the last
    // byte down and shifts in each one, so bytes 34 12 give 0x1234.
    if (bytes.empty() || bytes.size() > sizeof(ULONG64)) {
        return std::nullopt;
    }
    ULONG64 value = 0;
    for (std::size_t i = bytes.size(); i-- > 0;) {
        value = value << 8 | std::to_integer<ULONG64>(bytes[i]);
    }
    return value;
}

// The state is 1 to 4, as the reader stores it, so 1 gives "D0" and 4 gives "D3".
std::string PowerStateName(ULONG state) { return "D" + std::to_string(state - 1); }

// One counter of NDIS_STATISTICS_INFO: its member name, its byte offset and its width.
struct Counter {
    const char* Name;
    std::size_t Offset;
    std::size_t Size;
};

// The name is the member's own spelling. So the "statistics" keys of the transcript, and the names
// a scenario may expect, are exactly the structure's member names. Offset and width come from the
// structure itself.
#define X9TR_COUNTER(name) Counter{#name, offsetof(NDIS_STATISTICS_INFO, name), sizeof(NDIS_STATISTICS_INFO::name)}
// The order here is the order of keys in the ordered answer. The same table decides which names an
// expectation may use, through IsStatisticsField.
constexpr Counter kStatistics[] = {
    X9TR_COUNTER(SupportedStatistics),   X9TR_COUNTER(ifInDiscards),          X9TR_COUNTER(ifInErrors),
    X9TR_COUNTER(ifHCInOctets),          X9TR_COUNTER(ifHCInUcastPkts),       X9TR_COUNTER(ifHCInMulticastPkts),
    X9TR_COUNTER(ifHCInBroadcastPkts),   X9TR_COUNTER(ifHCOutOctets),         X9TR_COUNTER(ifHCOutUcastPkts),
    X9TR_COUNTER(ifHCOutMulticastPkts),  X9TR_COUNTER(ifHCOutBroadcastPkts),  X9TR_COUNTER(ifOutErrors),
    X9TR_COUNTER(ifOutDiscards),         X9TR_COUNTER(ifHCInUcastOctets),     X9TR_COUNTER(ifHCInMulticastOctets),
    X9TR_COUNTER(ifHCInBroadcastOctets), X9TR_COUNTER(ifHCOutUcastOctets),    X9TR_COUNTER(ifHCOutMulticastOctets),
    X9TR_COUNTER(ifHCOutBroadcastOctets),
};
#undef X9TR_COUNTER

} // namespace

std::optional<ojson> StatisticsFields(const Bytes& answer)
{
    // Only an answer of exactly the structure's size is decoded. A shorter or longer one is shown
    // as plain bytes.
    if (answer.size() != sizeof(NDIS_STATISTICS_INFO)) {
        return std::nullopt;
    }
    ojson fields = ojson::object();
    for (const Counter& counter : kStatistics) {
        const Bytes bytes(answer.begin() + static_cast<std::ptrdiff_t>(counter.Offset),
                          answer.begin() + static_cast<std::ptrdiff_t>(counter.Offset + counter.Size));
        // The dereference relies on every counter being 1 to 8 bytes wide, which NumberOf
        // requires.
        fields[counter.Name] = *NumberOf(bytes);
    }
    return fields;
}

bool IsStatisticsField(std::string_view name)
{
    // A linear search through the 19 names of kStatistics.
    for (const Counter& counter : kStatistics) {
        if (name == counter.Name) {
            return true;
        }
    }
    return false;
}

std::string Transcript::DescribeNetwork(const Step& step) const
{
    switch (step.What) {
    case Kind::NetSend: {
        // The frames of every list are summed. Lists of 2 frames and 1 frame read "the stack sends
        // 3 frames in 2 net buffer lists".
        std::size_t frames = 0;
        for (const auto& list : step.Lists) {
            frames += list.size();
        }
        return "the stack sends " + Counted(frames, "frame", "frames") + " in " +
               Counted(step.Lists.size(), "net buffer list", "net buffer lists") +
               (step.Id.empty() ? "" : ", overlapped as " + step.Id);
    }
    case Kind::NetReceived: return "check the frames the stack received";
    case Kind::NetOid:
        return step.OidSet ? "set " + platform::net::OidName(step.Oid) + " to " + ShownHexBytes(step.Data, false)
                           : "query " + platform::net::OidName(step.Oid) + ", buffer " +
                                 Counted(step.OutSize, "byte", "bytes");
    case Kind::NetPause: return "the stack pauses the adapter";
    case Kind::NetRestart: return "the stack restarts the adapter";
    case Kind::NetSetPower: return "the stack sets the adapter's power to " + PowerStateName(step.PowerState);
    case Kind::NetHold:
        return step.Hold ? "the stack holds the frames it receives" : "the stack returns each frame as it receives it";
    case Kind::NetReturn:
        // SIZE_MAX is the count the reader stores when the step gives none.
        return step.Count == static_cast<std::size_t>(-1)
                   ? std::string("the stack returns every frame it holds")
                   : "the stack returns " + Counted(step.Count, "held frame", "held frames");
    // Steps that are not network kinds fall back to their "do" text.
    default: return step.Do;
    }
}

void Transcript::ReportNetwork(const Step& step, const Step& started, LONGLONG startedAt, const NetCompletion& done)
{
    // step holds the expectations (a wait step, for an overlapped send). started is the step that
    // began the request, and it decides which fields appear.
    record_["completedMs"] = TicksToMs(done.AtTicks);
    record_["status"] = NdisStatusJson(done.Status);
    std::string line = "completed at " + MsText(done.AtTicks) + ": " + NdisStatusText(done.Status);
    if (started.What == Kind::NetOid) {
        record_["information"] = done.Bytes;
        record_["bytesNeeded"] = done.BytesNeeded;
        // A set's byte count is what was read from its value; a query's is what was written into
        // its buffer.
        line += ", " + Counted(done.Bytes, "byte", "bytes") + (started.OidSet ? " read" : " written") + ", " +
                std::to_string(done.BytesNeeded) + " needed";
    }
    if (done.Pended) {
        record_["pended"] = true;
        line += ", after pending";
    }
    Line(line);
    if (started.What == Kind::NetSend) {
        record_["lists"] = ojson::array();
        for (std::size_t i = 0; i < done.ListStatuses.size(); ++i) {
            record_["lists"].push_back(NdisStatusJson(done.ListStatuses[i]));
            Line("list " + std::to_string(i + 1) + ": " + NdisStatusText(done.ListStatuses[i]));
        }
    }
    // The answer is shown as statistics when it is an OID_GEN_STATISTICS answer of the structure's
    // size. Otherwise it is shown as a number when it is 1 to 8 bytes, and otherwise as hex and
    // printable text. A 4-byte answer 01 00 00 00 shows "(1)".
    const auto number = NumberOf(done.Data);
    const auto statistics = started.What == Kind::NetOid && started.Oid == OID_GEN_STATISTICS
                                ? StatisticsFields(done.Data)
                                : std::nullopt;
    if (started.What == Kind::NetOid && !done.Data.empty()) {
        record_["data"] = HexText(done.Data);
        if (statistics) {
            record_["statistics"] = *statistics;
            Line("statistics: " + statistics->dump());
        } else if (number) {
            record_["value"] = *number;
            Line("value: " + HexText(done.Data) + "  (" + std::to_string(*number) + ")");
        } else {
            Line("value: " + ShownHexBytes(done.Data, false) + "  \"" + ShownPrintableBytes(done.Data, false) + "\"");
        }
    }
    // Without expectations the step only reports.
    if (!step.Expect) {
        return;
    }
    const Expectation& expect = *step.Expect;
    if (expect.Status) {
        // A send's expected status is that of every one of its lists.
        const std::vector<NDIS_STATUS> statuses =
            started.What == Kind::NetSend ? done.ListStatuses : std::vector<NDIS_STATUS>{done.Status};
        for (std::size_t i = 0; i < statuses.size(); ++i) {
            if (statuses[i] != *expect.Status) {
                Failure((started.What == Kind::NetSend ? "list " + std::to_string(i + 1) + ": " : std::string()) +
                        "status expected " + NdisStatusText(*expect.Status) + ", got " + NdisStatusText(statuses[i]));
            }
        }
    }
    // The expected information is compared with the bytes read or written.
    if (expect.Information && *expect.Information != done.Bytes) {
        Failure("information expected " + std::to_string(*expect.Information) + ", got " + std::to_string(done.Bytes));
    }
    if (expect.BytesNeeded && *expect.BytesNeeded != done.BytesNeeded) {
        Failure("bytesNeeded expected " + std::to_string(*expect.BytesNeeded) + ", got " +
                std::to_string(done.BytesNeeded));
    }
    // An answer that is not 1 to 8 bytes fails a numeric expectation, and the failure reports its
    // length instead of a value.
    if (expect.ValueNumber && (!number || *number != *expect.ValueNumber)) {
        Failure("value expected " + std::to_string(*expect.ValueNumber) + ", got " +
                (number ? std::to_string(*number) : Counted(done.Data.size(), "byte", "bytes")));
    }
    if (expect.Value && *expect.Value != done.Data) {
        Failure(Mismatch("value", *expect.Value, done.Data));
    }
    if (expect.Statistics) {
        for (const auto& [name, count] : expect.Statistics->items()) {
            // Each expected counter is compared by name. Without decoded statistics, every one
            // fails with "no statistics". The names were checked against kStatistics when the file
            // was read.
            if (!statistics || (*statistics)[name] != count.get<ULONG64>()) {
                Failure("statistics." + name + " expected " + count.dump() + ", got " +
                        (statistics ? (*statistics)[name].dump() : std::string("no statistics")));
            }
        }
    }
    // Timing is measured from the step that started the request, not from the wait step.
    CheckTiming(expect, started, startedAt, done.AtTicks);
}

void Transcript::ReceivedFrame(const Bytes& frame, LONGLONG at)
{
    // The array is made on the first frame of a step's record, so a step that received none has no
    // "received" key.
    if (!record_.contains("received")) {
        record_["received"] = ojson::array();
    }
    record_["received"].push_back({{"atMs", TicksToMs(at)}, {"length", frame.size()}, {"data", HexText(frame)}});
    Line("the stack received a frame of " + Counted(frame.size(), "byte", "bytes") + " at " + MsText(at) + ": " +
         ShownHexBytes(frame, false));
}

void Transcript::HandsetBlock(const handset::NtbBlock& block)
{
    // As with frames, the "blocks" array appears only once a step has a block to report.
    if (!record_.contains("blocks")) {
        record_["blocks"] = ojson::array();
    }
    ojson entry;
    entry["length"] = block.TransferLength;
    // The sequence appears in JSON and in the line only when the block has one.
    if (block.Sequence) {
        entry["sequence"] = *block.Sequence;
    }
    entry["datagrams"] = ojson::array();
    std::string datagrams;
    for (std::size_t i = 0; i < block.Datagrams.size(); ++i) {
        const auto& datagram = block.Datagrams[i];
        entry["datagrams"].push_back({{"offset", datagram.Offset}, {"length", datagram.Length}});
        // The JSON lists every datagram, while the line shows the first 8 and then a count, so 11
        // datagrams end with ", and 3 more".
        if (i < kShownDatagrams) {
            datagrams += (i == 0 ? "" : ", ") + std::to_string(datagram.Offset) + " (" +
                         Counted(datagram.Length, "byte", "bytes") + ")";
        }
    }
    if (block.Datagrams.size() > kShownDatagrams) {
        datagrams += ", and " + std::to_string(block.Datagrams.size() - kShownDatagrams) + " more";
    }
    // Violations go into the record, and each one also becomes its own failure line below.
    entry["violations"] = block.Violations;
    record_["blocks"].push_back(std::move(entry));
    Line("the handset took a block of " + Counted(block.TransferLength, "byte", "bytes") +
         (block.Sequence ? ", sequence " + std::to_string(*block.Sequence) : std::string()) + ": " +
         Counted(block.Datagrams.size(), "datagram", "datagrams") + (datagrams.empty() ? "" : " at " + datagrams));
    // Every block the adapter sends keeps the rules of NTB16.
    for (const auto& violation : block.Violations) {
        Failure("the handset's block breaks a rule: " + violation);
    }
}

void Transcript::CheckFrames(const std::vector<NetFrame>& expected, const std::vector<Bytes>& got)
{
    // A count mismatch lists the lengths received, as in "expected 1, got 2 (60, 42 bytes)", or no
    // lengths when nothing came.
    if (expected.size() != got.size()) {
        std::string lengths;
        for (const auto& frame : got) {
            lengths += (lengths.empty() ? " (" : ", ") + std::to_string(frame.size());
        }
        Failure("frames received expected " + std::to_string(expected.size()) + ", got " +
                std::to_string(got.size()) + (lengths.empty() ? "" : lengths + " bytes)"));
    }
    // Frames are still compared pair by pair, up to the shorter of the two lists.
    for (std::size_t i = 0; i < expected.size() && i < got.size(); ++i) {
        const std::string which = "frame " + std::to_string(i + 1);
        // A frame given by bytes must match exactly. A frame given only by length checks only the
        // size.
        if (expected[i].Data && *expected[i].Data != got[i]) {
            Failure(Mismatch(which.c_str(), *expected[i].Data, got[i]));
        } else if (!expected[i].Data && expected[i].Length != got[i].size()) {
            Failure(which + " expected " + Counted(expected[i].Length, "byte", "bytes") + ", got " +
                    Counted(got[i].size(), "byte", "bytes"));
        }
    }
}

} // namespace x9tr::scenario
