// What answers on the handset's network side when nothing else sits behind
// it: ARP requests for its IPv4 address and ICMP echo requests to it, IPv6
// neighbour solicitations for its address and ICMPv6 echo requests to it,
// each answered from its own MAC address (RFC 826, RFC 792, RFC 4861, RFC
// 4443). Every other frame is dropped. Its addresses are link-local
// (169.254.0.0/16, fe80::/10), so that a host reaches it with nothing set up
// but an address of its own on the link.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace handset {

struct ResponderAddresses {
    std::array<std::byte, 6> Mac{std::byte{0x02}, std::byte{0xA0}, std::byte{0xC9},
                                 std::byte{0x00}, std::byte{0x00}, std::byte{0xFE}};
    std::array<std::byte, 4> Ipv4{std::byte{169}, std::byte{254}, std::byte{9}, std::byte{1}};
    // fe80::a0:c9ff:fe00:fe, the EUI-64 address of the MAC address above.
    std::array<std::byte, 16> Ipv6{std::byte{0xFE}, std::byte{0x80}, {}, {}, {}, {}, {}, {},
                                   std::byte{0x00}, std::byte{0xA0}, std::byte{0xC9}, std::byte{0xFF},
                                   std::byte{0xFE}, std::byte{0x00}, std::byte{0x00}, std::byte{0xFE}};
};

// The addresses as people write them: "02:A0:C9:00:00:FE", "169.254.9.1", "fe80::a0:c9ff:fe00:fe".
std::string MacText(std::span<const std::byte, 6> mac);
std::string Ipv4Text(std::span<const std::byte, 4> address);
std::string Ipv6Text(std::span<const std::byte, 16> address);
// Parsed from that text; none unless the text is an address of the
// link-local range.
std::optional<std::array<std::byte, 4>> LinkLocalIpv4(const std::string& text);
std::optional<std::array<std::byte, 16>> LinkLocalIpv6(const std::string& text);

class NetworkResponder {
public:
    explicit NetworkResponder(const ResponderAddresses& addresses) : addresses_(addresses) {}

    const ResponderAddresses& Addresses() const { return addresses_; }
    // The answer to an Ethernet frame from the host, if it has one.
    std::optional<std::vector<std::byte>> Answer(std::span<const std::byte> frame) const;

private:
    std::optional<std::vector<std::byte>> AnswerArp(std::span<const std::byte> frame) const;
    std::optional<std::vector<std::byte>> AnswerIpv4(std::span<const std::byte> frame) const;
    std::optional<std::vector<std::byte>> AnswerIpv6(std::span<const std::byte> frame) const;

    ResponderAddresses addresses_;
};

} // namespace handset
