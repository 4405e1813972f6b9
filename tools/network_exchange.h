// The main job's network part: the stack sends a few frames through the
// handset's network adapter; the default handset loops every frame it takes
// back to the host, and what came back is shown with the adapter's
// statistics as its OIDs report them.
#pragma once

#include "platform/platform.h"
#include "platform/ndis.h"
#include "platform/pnp/pnp_manager.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace x9tr {

struct NetworkExchange {
    std::vector<std::vector<std::byte>> Sent;
    std::vector<std::vector<std::byte>> Received;
    std::vector<NDIS_STATUS> SendStatuses;
    // As the adapter answers OID_GEN_STATISTICS (null when it did not).
    std::optional<ULONG64> FramesSent, BytesSent, SendErrors, FramesReceived, BytesReceived, ReceiveErrors;
};

// None when the handset has no network adapter that is bound and running.
std::optional<NetworkExchange> ExchangeFrames(platform::Platform& world, const platform::pnp::DeviceNode& parent);
std::string NetworkExchangeText(const std::optional<NetworkExchange>& exchange);

} // namespace x9tr
