// The frames of the main job's network exchange and how it is printed.
#include "tools/network_exchange.h"

#include "platform/net/network_stack.h"
#include "tools/byte_text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string_view>

namespace x9tr {
namespace {

// Hex pairs of at most the first `most` bytes, with " ..." added when there were more: bytes 01 02
// 03 with most 2 give "01 02 ...". The four-char buffer holds " XX" and its NUL.
std::string Hex(const std::vector<std::byte>& bytes, std::size_t most)
{
    std::string text;
    char one[4];
    for (std::size_t i = 0; i < bytes.size() && i < most; ++i) {
        std::snprintf(one, sizeof(one), i == 0 ? "%02X" : " %02X", std::to_integer<unsigned>(bytes[i]));
        text += one;
    }
    return bytes.size() > most ? text + " ..." : text;
}

} // namespace

// Offsets 0–5 hold the destination, 6–11 the source, 12–13 the EtherType and 14 on the text. Every
// loop stops at length, so a short frame is its header cut off.
std::vector<std::byte> ExampleFrame(const UCHAR (&source)[6], std::string_view text, std::size_t length)
{
    std::vector<std::byte> frame(length, std::byte{0});
    for (std::size_t i = 0; i < 6 && i < length; ++i) {
        frame[i] = std::byte{0xFF};
    }
    for (std::size_t i = 0; i < 6 && 6 + i < length; ++i) {
        frame[6 + i] = static_cast<std::byte>(source[i]);
    }
    const std::byte type[] = {std::byte{0x88}, std::byte{0xB5}};
    for (std::size_t i = 0; i < 2 && 12 + i < length; ++i) {
        frame[12 + i] = type[i];
    }
    for (std::size_t i = 0; i < text.size() && 14 + i < length; ++i) {
        frame[14 + i] = static_cast<std::byte>(text[i]);
    }
    // Filler starts right after the text and runs to length. For frame 1 (41 text bytes, length
    // 60) offsets 55–59 get 0x37–0x3B; in the 1514-byte frame offset 300 gets 0x2C. Text that
    // reaches past length leaves no filler.
    for (std::size_t i = 14 + text.size(); i < length; ++i) {
        frame[i] = static_cast<std::byte>(i & 0xFF);
    }
    return frame;
}

// Every child is visited, so the last child that has an Adapter decides the result, even when the
// stack has no binding for it.
platform::net::BoundAdapter* BoundAdapterOf(platform::Platform& world, const platform::pnp::DeviceNode& parent)
{
    platform::net::BoundAdapter* bound = nullptr;
    for (const auto& child : parent.Children) {
        if (child->Adapter != nullptr) {
            bound = world.Network().For(child->Adapter);
        }
    }
    return bound;
}

void AdapterAddress(platform::net::BoundAdapter& bound, UCHAR (&address)[6])
{
    const auto answer = bound.Query(OID_802_3_CURRENT_ADDRESS, 6);
    // Zeroing first means a short or empty answer leaves the rest of the address zero, and at most
    // 6 bytes are copied.
    std::memset(address, 0, sizeof(address));
    std::memcpy(address, answer.Data.data(), std::min<std::size_t>(answer.Data.size(), sizeof(address)));
}

std::optional<NetworkExchange> ExchangeFrames(platform::Platform& world, const platform::pnp::DeviceNode& parent)
{
    platform::net::BoundAdapter* bound = BoundAdapterOf(world, parent);
    // A halted adapter is treated like a missing one.
    if (bound == nullptr || bound->Halted()) {
        return std::nullopt;
    }
    UCHAR source[6];
    AdapterAddress(*bound, source);

    NetworkExchange exchange;
    exchange.Sent = {ExampleFrame(source, "X9TR frame 1: the smallest Ethernet frame", 60),
                     ExampleFrame(source, "X9TR frame 2: the size of a ping", 98),
                     ExampleFrame(source, "X9TR frame 3: a full one", 1514)};
    // Received also holds frames from before this exchange; only those from this index on belong
    // to it.
    const std::size_t before = bound->Received().size();
    std::vector<platform::net::ListSpec> lists;
    for (const auto& frame : exchange.Sent) {
        lists.push_back({{platform::net::FrameSpec{{frame}, 0}}, nullptr});
    }
    // Send returns an identifier that marks this send's completions. The frames move and their
    // completions appear only while the dispatcher runs until idle. Statuses are kept in the order
    // Completions lists them.
    const std::size_t send = bound->Send(lists);
    world.Dispatcher().RunUntilIdle();
    for (const auto& completion : bound->Completions()) {
        if (completion.Send == send) {
            exchange.SendStatuses.push_back(completion.Status);
        }
    }
    for (std::size_t i = before; i < bound->Received().size(); ++i) {
        exchange.Received.push_back(bound->Received()[i].Bytes);
    }
    const auto statistics = bound->Query(OID_GEN_STATISTICS, sizeof(NDIS_STATISTICS_INFO));
    // The counters are set only on success with an answer of exactly the record's size; otherwise
    // they stay null and print as "unknown".
    if (statistics.Status == NDIS_STATUS_SUCCESS && statistics.Data.size() == sizeof(NDIS_STATISTICS_INFO)) {
        NDIS_STATISTICS_INFO info;
        std::memcpy(&info, statistics.Data.data(), sizeof(info));
        exchange.FramesSent = info.ifHCOutUcastPkts;
        exchange.BytesSent = info.ifHCOutOctets;
        exchange.SendErrors = info.ifOutErrors;
        exchange.FramesReceived = info.ifHCInUcastPkts;
        exchange.BytesReceived = info.ifHCInOctets;
        exchange.ReceiveErrors = info.ifInErrors;
    }
    return exchange;
}

std::string NetworkExchangeText(const std::optional<NetworkExchange>& exchange)
{
    std::ostringstream text;
    if (!exchange) {
        text << "network exchange: no running network adapter\n";
        return text.str();
    }
    text << "network exchange through the adapter (the handset loops every frame back)\n";
    for (std::size_t i = 0; i < exchange->Sent.size(); ++i) {
        const auto& sent = exchange->Sent[i];
        // A frame with no completion at its index shows "nothing".
        const std::string status =
            i < exchange->SendStatuses.size() ? NdisStatusText(exchange->SendStatuses[i]) : std::string("nothing");
        text << "  sent " << i + 1 << "          " << sent.size() << " bytes, send completed with " << status << "\n";
    }
    for (std::size_t i = 0; i < exchange->Received.size(); ++i) {
        const auto& back = exchange->Received[i];
        // The i-th frame that came back is compared with the i-th frame sent, so a reordered or
        // extra frame shows as "NOT the bytes sent".
        const bool same = i < exchange->Sent.size() && back == exchange->Sent[i];
        text << "  came back " << i + 1 << "     " << back.size() << " bytes, "
             << (same ? "the same bytes as sent" : "NOT the bytes sent") << "\n";
        text << "    hex           " << Hex(back, 24) << "\n";
    }
    if (exchange->Received.empty()) {
        text << "  nothing came back\n";
    }
    auto number = [](const std::optional<ULONG64>& value) {
        return value ? std::to_string(*value) : std::string("unknown");
    };
    text << "  statistics      sent " << number(exchange->FramesSent) << " frames (" << number(exchange->BytesSent)
         << " bytes, " << number(exchange->SendErrors) << " errors), received " << number(exchange->FramesReceived)
         << " frames (" << number(exchange->BytesReceived) << " bytes, " << number(exchange->ReceiveErrors)
         << " errors)\n";
    return text.str();
}

} // namespace x9tr
