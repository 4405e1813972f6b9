// The main job's exchange on the diagnostic port: open by COM name, the
// read time-outs the modem read uses, one write, one read.
#include "tools/diagnostic_exchange.h"

#include "tools/byte_text.h"
#include "tools/devices.h"

#include <algorithm>
#include <cstring>

namespace x9tr {

namespace {

using platform::pnp::DeviceNode;

long long Milliseconds(LONGLONG ticks) { return static_cast<long long>(ticks / platform::kTicksPerMillisecond); }

const char* StepName(DiagnosticExchange::Step step)
{
    switch (step) {
    case DiagnosticExchange::Step::Open: return "open";
    case DiagnosticExchange::Step::Timeouts: return "time-outs";
    case DiagnosticExchange::Step::Write: return "write";
    case DiagnosticExchange::Step::Read: return "read";
    case DiagnosticExchange::Step::None: break;
    }
    return nullptr;
}

nlohmann::ordered_json BytesJson(const std::vector<std::byte>& bytes)
{
    return {{"bytes", bytes.size()}, {"text", PrintableBytes(bytes, true)}, {"hex", HexBytes(bytes, true)}};
}

} // namespace

std::optional<DiagnosticExchange> ExchangeWithDiagnosticPort(platform::Platform& world, const DeviceNode& parent)
{
    const DeviceNode* node = PortNodeOf(parent, u"X9TRmdlm");
    if (node == nullptr) {
        return std::nullopt;
    }
    platform::Platform::Scope scope(world);
    auto& dispatcher = world.Dispatcher();
    DiagnosticExchange exchange;
    exchange.ComName = node->PortName;
    const auto* request = reinterpret_cast<const std::byte*>(kDiagnosticRequest);
    // Leaving out the terminating NUL, which sizeof counts, makes "PING X9TR\r\n" go out as 11
    // bytes, not 12.
    exchange.Sent.assign(request, request + sizeof(kDiagnosticRequest) - 1);
    // The lambda records the failing step and its status and stamps EndedAt. Any failure before
    // the read also sets SentAt to that same time, so a failed write leaves both times equal.
    // Moving the exchange out carries any opened Handle with it, so the port stays open until the
    // report is made.
    auto fail = [&](DiagnosticExchange::Step step, NTSTATUS status) {
        exchange.FailedStep = step;
        exchange.Status = status;
        exchange.EndedAt = dispatcher.Now();
        if (step != DiagnosticExchange::Step::Read) {
            exchange.SentAt = exchange.EndedAt;
        }
        return std::move(exchange);
    };

    // OpenForReading overwrites this only on a failure, and only a failure reads it.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    const PortOpening opening = OpenForReading(exchange.ComName, &exchange.Handle, &status);
    if (opening != PortOpening::Opened) {
        // OpenForReading's two failures become the Open or Timeouts step; the header says that on
        // either no handle is kept, so Handle stays empty.
        return fail(opening == PortOpening::OpenFailed ? DiagnosticExchange::Step::Open
                                                       : DiagnosticExchange::Step::Timeouts,
                    status);
    }
    // Taken just before the write, so the reported span covers both the write and the read.
    exchange.SentAt = dispatcher.Now();
    // Only the write's status is checked; how many bytes it took (Information) is not looked at.
    exchange.WriteStatus = exchange.Handle->Write(exchange.Sent).Status;
    if (!NT_SUCCESS(exchange.WriteStatus)) {
        return fail(DiagnosticExchange::Step::Write, exchange.WriteStatus);
    }
    bool cancelled = false;
    const platform::pnp::IoResult result = ReadOnce(*exchange.Handle, &cancelled);
    // Clamping to the smaller of Information and the data size keeps the copy inside the buffer.
    // The reply is kept even when the read then fails or is cancelled, so partial bytes still
    // show.
    const std::size_t length = std::min<std::size_t>(result.Information, result.Data.size());
    exchange.Reply.assign(result.Data.begin(), result.Data.begin() + static_cast<std::ptrdiff_t>(length));
    // A cancelled read counts as a failure whatever status it carries, and that status is recorded
    // unchanged.
    if (cancelled || !NT_SUCCESS(result.Status)) {
        return fail(DiagnosticExchange::Step::Read, result.Status);
    }
    // On success FailedStep stays None, and Status holds the read's own status.
    exchange.Status = result.Status;
    exchange.EndedAt = dispatcher.Now();
    return exchange;
}

nlohmann::ordered_json DiagnosticExchangeJson(const std::optional<DiagnosticExchange>& exchange)
{
    if (!exchange) {
        return nullptr;
    }
    nlohmann::ordered_json json;
    json["comName"] = platform::Utf16ToUtf8(exchange->ComName);
    const char* step = StepName(exchange->FailedStep);
    // A successful exchange has no step name, so failedStep becomes JSON null.
    json["failedStep"] = step != nullptr ? nlohmann::ordered_json(step) : nlohmann::ordered_json(nullptr);
    json["status"] = StatusJson(exchange->Status);
    json["sent"] = BytesJson(exchange->Sent);
    json["writeStatus"] = StatusJson(exchange->WriteStatus);
    json["reply"] = BytesJson(exchange->Reply);
    json["sentAtMs"] = Milliseconds(exchange->SentAt);
    json["atMs"] = Milliseconds(exchange->EndedAt);
    return json;
}

std::string DiagnosticExchangeText(const std::optional<DiagnosticExchange>& exchange)
{
    if (!exchange) {
        return "no diagnostic port\n";
    }
    std::string text = "diagnostic port exchange on " + platform::Utf16ToUtf8(exchange->ComName) + "\n";
    // These failures come before anything was written, so only the step and its status are shown.
    if (exchange->FailedStep == DiagnosticExchange::Step::Open ||
        exchange->FailedStep == DiagnosticExchange::Step::Timeouts) {
        ReportLine(text, "  ", "failed at", StepName(exchange->FailedStep));
        ReportLine(text, "  ", "status", StatusText(exchange->Status));
        return text;
    }
    ReportLine(text, "  ", "sent", QuotedBytes(exchange->Sent));
    ReportLine(text, "  ", "write", StatusText(exchange->WriteStatus));
    // After a failed write no read was made, so the report stops here.
    if (exchange->FailedStep == DiagnosticExchange::Step::Write) {
        return text;
    }
    ReportLine(text, "  ", "read", StatusText(exchange->Status));
    ReportLine(text, "  ", "reply", QuotedBytes(exchange->Reply));
    // Shows "none" rather than an empty column when nothing came back.
    ReportLine(text, "  ", "reply hex", exchange->Reply.empty() ? "none" : HexBytes(exchange->Reply, true));
    ReportLine(text, "  ", "virtual time",
               "sent at " + std::to_string(Milliseconds(exchange->SentAt)) + " ms, ended at " +
                   std::to_string(Milliseconds(exchange->EndedAt)) + " ms");
    return text;
}

} // namespace x9tr
