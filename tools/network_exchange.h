// The main job's network part: the stack sends a few frames through the
// handset's network adapter; the default handset loops every frame it takes
// back to the host, and what came back is shown with the adapter's
// statistics as its OIDs report them.
#pragma once

#include "platform/platform.h"
#include "platform/ndis.h"
#include "platform/net/network_stack.h"
#include "platform/pnp/pnp_manager.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace x9tr {

struct NetworkExchange {
    std::vector<std::vector<std::byte>> Sent;
    std::vector<std::vector<std::byte>> Received;
    std::vector<NDIS_STATUS> SendStatuses;
    // As the adapter answers OID_GEN_STATISTICS (null when it did not).
    std::optional<ULONG64> FramesSent, BytesSent, SendErrors, FramesReceived, BytesReceived, ReceiveErrors;
};

// A frame from Source to everyone (FF-FF-FF-FF-FF-FF) of a local
// experimental EtherType (IEEE 802 88B5), carrying Text, then bytes counting
// up to Length (each the low byte of its offset); a frame shorter than its
// header is the header cut short.
std::vector<std::byte> ExampleFrame(const UCHAR (&source)[6], std::string_view text, std::size_t length);

// The stack's binding of the handset's network adapter, or null.
platform::net::BoundAdapter* BoundAdapterOf(platform::Platform& world, const platform::pnp::DeviceNode& parent);
// The adapter's current address as OID_802_3_CURRENT_ADDRESS answers it (zeros when it does not).
void AdapterAddress(platform::net::BoundAdapter& bound, UCHAR (&address)[6]);

// None when the handset has no network adapter that is bound and running.
std::optional<NetworkExchange> ExchangeFrames(platform::Platform& world, const platform::pnp::DeviceNode& parent);
std::string NetworkExchangeText(const std::optional<NetworkExchange>& exchange);

} // namespace x9tr
