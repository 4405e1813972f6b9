// The main job's diagnostic part: an application opens the handset's
// diagnostic port by its COM name, writes a short request and reads what
// comes back (the default handset's diagnostic function echoes what it is
// sent), as a service tool does before it streams its protocol.
#pragma once

#include "platform/pnp/application.h"
#include "platform/pnp/pnp_manager.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace x9tr {

// The request the main job writes to the diagnostic port.
inline constexpr char kDiagnosticRequest[] = "PING X9TR\r\n";

struct DiagnosticExchange {
    std::u16string ComName;
    // The step that failed: none, the open, setting the read time-outs, the
    // write, or the read (it ended with an error, or was cancelled).
    enum class Step { None, Open, Timeouts, Write, Read } FailedStep = Step::None;
    // Of the failed step, else of the read.
    NTSTATUS Status = STATUS_PENDING;
    std::vector<std::byte> Sent;
    NTSTATUS WriteStatus = STATUS_PENDING;
    std::vector<std::byte> Reply;
    // Virtual time, in 100 ns ticks, when the write was sent and the read ended.
    LONGLONG SentAt = 0;
    LONGLONG EndedAt = 0;
    // The application's handle, held until the report is made so that the
    // tree shows the port open; reset it to close the port.
    std::unique_ptr<platform::pnp::FileHandle> Handle;
};

// The parent's diagnostic port (the driver X9TRmdlm): opened, the request
// written and one read; none when the parent has no diagnostic port.
std::optional<DiagnosticExchange> ExchangeWithDiagnosticPort(platform::Platform& world,
                                                             const platform::pnp::DeviceNode& parent);
nlohmann::ordered_json DiagnosticExchangeJson(const std::optional<DiagnosticExchange>& exchange);
std::string DiagnosticExchangeText(const std::optional<DiagnosticExchange>& exchange);

} // namespace x9tr
