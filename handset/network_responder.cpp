// The handset's built-in network responder: ARP, ICMP echo, IPv6 neighbour
// discovery and ICMPv6 echo. Every field is read within the frame's bytes.
#include "handset/network_responder.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace handset {

namespace {

// Destination MAC at 0, source MAC at 6, EtherType at 12.
constexpr std::size_t kEthernetHeader = 14;
constexpr std::uint16_t kEtherTypeIpv4 = 0x0800;
constexpr std::uint16_t kEtherTypeArp = 0x0806;
constexpr std::uint16_t kEtherTypeIpv6 = 0x86DD;
constexpr std::size_t kArpLength = 28;
constexpr std::size_t kIpv6Header = 40;
constexpr std::uint8_t kProtocolIcmp = 1;
constexpr std::uint8_t kProtocolIcmpv6 = 58;
constexpr std::uint8_t kIcmpEchoRequest = 8;
constexpr std::uint8_t kIcmpEchoReply = 0;
constexpr std::uint8_t kIcmpv6EchoRequest = 128;
constexpr std::uint8_t kIcmpv6EchoReply = 129;
constexpr std::uint8_t kNeighbourSolicitation = 135;
constexpr std::uint8_t kNeighbourAdvertisement = 136;
constexpr std::uint8_t kOptionTargetLinkLayer = 2;

// Neither helper checks bounds; every caller checks the frame's size first. Words are big-endian
// (network order), unlike the little-endian USB fields in network_function.cpp.
std::uint8_t Byte(std::span<const std::byte> bytes, std::size_t at) { return std::to_integer<std::uint8_t>(bytes[at]); }
std::uint16_t Word(std::span<const std::byte> bytes, std::size_t at)
{
    return static_cast<std::uint16_t>(Byte(bytes, at) << 8 | Byte(bytes, at + 1));
}
void PutWord(std::span<std::byte> bytes, std::size_t at, std::uint16_t value)
{
    bytes[at] = std::byte(value >> 8);
    bytes[at + 1] = std::byte(value & 0xFF);
}
// Compares expected.size() bytes starting at At; the caller must make sure they lie within Bytes.
bool Equal(std::span<const std::byte> bytes, std::size_t at, std::span<const std::byte> expected)
{
    return std::equal(expected.begin(), expected.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}
void Put(std::span<std::byte> bytes, std::size_t at, std::span<const std::byte> value)
{
    std::copy(value.begin(), value.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

// The Internet checksum (RFC 1071) of the bytes, starting from Sum.
std::uint16_t Checksum(std::span<const std::byte> bytes, std::uint32_t sum = 0)
{
    // Sums big-endian 16-bit words, padding an odd last byte with a zero low byte, folds the
    // carries back in and complements. Words 0xFFFF and 0x0001 sum to 0x10000, fold to 0x0001 and
    // give 0xFFFE. Over data that includes a correct checksum the result is 0.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        sum += Word(bytes, i);
    }
    if (bytes.size() % 2 != 0) {
        sum += static_cast<std::uint32_t>(Byte(bytes, bytes.size() - 1)) << 8;
    }
    while (sum >> 16 != 0) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

// The ICMPv6 checksum: over the IPv6 pseudo-header (RFC 8200 8.1) and the message.
std::uint16_t Icmpv6Checksum(std::span<const std::byte> ipv6Packet)
{
    // Needs at least the 40-byte header. The pseudo-header adds the source and destination (bytes
    // 8 to 39), the 32-bit upper-layer length as two words, and next header 58.
    const std::size_t length = ipv6Packet.size() - kIpv6Header;
    std::uint32_t sum = 0;
    for (std::size_t i = 8; i < kIpv6Header; i += 2) {
        sum += Word(ipv6Packet, i); // source and destination
    }
    sum += static_cast<std::uint32_t>(length >> 16) + static_cast<std::uint32_t>(length & 0xFFFF);
    sum += kProtocolIcmpv6;
    return Checksum(ipv6Packet.subspan(kIpv6Header), sum);
}

// An Ethernet header from us to whoever sent Frame.
void AnswerHeader(std::span<std::byte> answer, std::span<const std::byte> frame, std::span<const std::byte, 6> mac)
{
    // Only the MAC addresses are written; each caller writes the EtherType at 12.
    Put(answer, 0, frame.subspan(6, 6));
    Put(answer, 6, mac);
}

} // namespace

std::string MacText(std::span<const std::byte, 6> mac)
{
    // 17 characters of uppercase hex and colons plus the terminating NUL.
    char text[18];
    std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", Byte(mac, 0), Byte(mac, 1), Byte(mac, 2),
                  Byte(mac, 3), Byte(mac, 4), Byte(mac, 5));
    return text;
}

std::string Ipv4Text(std::span<const std::byte, 4> address)
{
    char text[INET_ADDRSTRLEN];
    // An empty string when inet_ntop fails.
    return inet_ntop(AF_INET, address.data(), text, sizeof(text)) != nullptr ? text : "";
}

std::string Ipv6Text(std::span<const std::byte, 16> address)
{
    char text[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, address.data(), text, sizeof(text)) != nullptr ? text : "";
}

std::optional<std::array<std::byte, 4>> LinkLocalIpv4(const std::string& text)
{
    std::array<std::byte, 4> address{};
    if (inet_pton(AF_INET, text.c_str(), address.data()) != 1 || address[0] != std::byte{169} ||
        address[1] != std::byte{254}) {
        return std::nullopt;
    }
    return address;
}

std::optional<std::array<std::byte, 16>> LinkLocalIpv6(const std::string& text)
{
    std::array<std::byte, 16> address{};
    // Only fe80::/10: first byte FE, and the top two bits of the second byte are 10.
    if (inet_pton(AF_INET6, text.c_str(), address.data()) != 1 || address[0] != std::byte{0xFE} ||
        (Byte(address, 1) & 0xC0) != 0x80) {
        return std::nullopt;
    }
    return address;
}

std::optional<std::vector<std::byte>> NetworkResponder::Answer(std::span<const std::byte> frame) const
{
    // The 14-byte header must fit before the EtherType at 12 is read. Each handler checks the rest
    // of its own length.
    if (frame.size() < kEthernetHeader) {
        return std::nullopt;
    }
    switch (Word(frame, 12)) {
    case kEtherTypeArp:
        return AnswerArp(frame);
    case kEtherTypeIpv4:
        return AnswerIpv4(frame);
    case kEtherTypeIpv6:
        return AnswerIpv6(frame);
    default:
        return std::nullopt;
    }
}

// RFC 826: a request (Ethernet, IPv4) for our address gets our MAC address.
std::optional<std::vector<std::byte>> NetworkResponder::AnswerArp(std::span<const std::byte> frame) const
{
    if (frame.size() < kEthernetHeader + kArpLength) {
        return std::nullopt;
    }
    const auto arp = frame.subspan(kEthernetHeader, kArpLength);
    // Accepts only a request (operation 1) for Ethernet with IPv4, with lengths 6 and 4, whose
    // target protocol address at 24 is ours.
    if (Word(arp, 0) != 1 || Word(arp, 2) != kEtherTypeIpv4 || Byte(arp, 4) != 6 || Byte(arp, 5) != 4 ||
        Word(arp, 6) != 1 || !Equal(arp, 24, addresses_.Ipv4)) {
        return std::nullopt;
    }
    // Always 42 bytes, however much padding the request carried.
    std::vector<std::byte> answer(kEthernetHeader + kArpLength);
    AnswerHeader(answer, frame, addresses_.Mac);
    PutWord(answer, 12, kEtherTypeArp);
    const std::span<std::byte> reply = std::span(answer).subspan(kEthernetHeader);
    Put(reply, 0, arp.subspan(0, 6)); // hardware and protocol types and lengths
    // Operation 2 (reply). We become the sender at 8 and 14, and the asker's sender addresses
    // become the target at 18.
    PutWord(reply, 6, 2);
    Put(reply, 8, addresses_.Mac);
    Put(reply, 14, addresses_.Ipv4);
    Put(reply, 18, arp.subspan(8, 10)); // the asker's hardware and protocol addresses
    return answer;
}

// RFC 792: an echo request to our address comes back as a reply with the
// same identifier, sequence number and data. Fragments are dropped.
std::optional<std::vector<std::byte>> NetworkResponder::AnswerIpv4(std::span<const std::byte> frame) const
{
    const auto packet = frame.subspan(kEthernetHeader);
    if (packet.size() < 20 || Byte(packet, 0) >> 4 != 4) {
        return std::nullopt;
    }
    // The IHL counts 32-bit words: a first byte of 0x45 gives 20 bytes.
    const std::size_t headerLength = (Byte(packet, 0) & 0x0F) * 4u;
    const std::size_t total = Word(packet, 2);
    // Total must cover the header and an 8-byte ICMP header and fit in the frame; Ethernet padding
    // after it is ignored. The 0x3FFF mask covers the MF flag and the fragment offset, so DF alone
    // passes. The header's checksum, computed over the stored one, comes to 0 only when it is
    // correct.
    if (headerLength < 20 || total < headerLength + 8 || total > packet.size() || (Word(packet, 6) & 0x3FFF) != 0 ||
        Byte(packet, 9) != kProtocolIcmp || !Equal(packet, 16, addresses_.Ipv4) ||
        Checksum(packet.subspan(0, headerLength)) != 0) {
        return std::nullopt;
    }
    const auto icmp = packet.subspan(headerLength, total - headerLength);
    if (Byte(icmp, 0) != kIcmpEchoRequest || Byte(icmp, 1) != 0 || Checksum(icmp) != 0) {
        return std::nullopt;
    }
    // Copies up to Total only, so the padding is dropped. Identifier, sequence number and data
    // carry over unchanged.
    std::vector<std::byte> answer(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(kEthernetHeader + total));
    AnswerHeader(answer, frame, addresses_.Mac);
    const std::span<std::byte> ip = std::span(answer).subspan(kEthernetHeader);
    Put(ip, 12, addresses_.Ipv4);
    Put(ip, 16, packet.subspan(12, 4));
    ip[8] = std::byte{64}; // TTL
    // The checksum field is zeroed first; otherwise its old value would enter the new sum.
    PutWord(ip, 10, 0);
    PutWord(ip, 10, Checksum(ip.subspan(0, headerLength)));
    const std::span<std::byte> reply = ip.subspan(headerLength, total - headerLength);
    reply[0] = std::byte{kIcmpEchoReply};
    // Same for the ICMP checksum, which changes because the type went from 8 to 0.
    PutWord(reply, 2, 0);
    PutWord(reply, 2, Checksum(reply));
    return answer;
}

// RFC 4861 7.2.4: a solicitation for our address gets a solicited
// advertisement with our MAC address; RFC 4443 4.2: an echo request to our
// address comes back as a reply.
std::optional<std::vector<std::byte>> NetworkResponder::AnswerIpv6(std::span<const std::byte> frame) const
{
    const auto packet = frame.subspan(kEthernetHeader);
    // ICMPv6 must be the next header directly; packets with extension headers are dropped.
    if (packet.size() < kIpv6Header + 8 || Byte(packet, 0) >> 4 != 6 || Byte(packet, 6) != kProtocolIcmpv6) {
        return std::nullopt;
    }
    const std::size_t payload = Word(packet, 4);
    // Payload shorter than the frame is allowed and trailing bytes are ignored; a payload that
    // claims more than the frame holds is dropped.
    if (kIpv6Header + payload > packet.size() || payload < 8) {
        return std::nullopt;
    }
    const auto whole = packet.subspan(0, kIpv6Header + payload);
    if (Icmpv6Checksum(whole) != 0) {
        return std::nullopt;
    }
    const auto icmp = whole.subspan(kIpv6Header);
    const std::uint8_t type = Byte(icmp, 0);
    std::vector<std::byte> answer;
    const std::array<std::byte, 16> unspecified{};
    // A solicitation from the unspecified address is another node's duplicate
    // address detection of our address: a clash the host resolves, not a question.
    if (type == kNeighbourSolicitation && Byte(packet, 7) == 255 && payload >= 24 &&
        Equal(icmp, 8, addresses_.Ipv6) && !Equal(packet, 8, unspecified)) {
        // The advertisement: flags Solicited and Override, the target, and our link-layer address.
        answer.resize(kEthernetHeader + kIpv6Header + 32);
        // Hop limit 255 and at least 24 bytes of payload were required above. The 32 bytes are
        // type, code and checksum (4), flags (4), target (16), and one 8-byte option.
        const std::span<std::byte> ip = std::span(answer).subspan(kEthernetHeader);
        // Version, traffic class and flow label are copied from the solicitation.
        Put(ip, 0, whole.subspan(0, 4));
        PutWord(ip, 4, 32);
        ip[6] = std::byte{kProtocolIcmpv6};
        ip[7] = std::byte{255};
        const std::span<std::byte> advert = ip.subspan(kIpv6Header);
        advert[0] = std::byte{kNeighbourAdvertisement};
        advert[4] = std::byte{0x60};
        Put(advert, 8, addresses_.Ipv6);
        advert[24] = std::byte{kOptionTargetLinkLayer};
        // The option length counts 8-byte units: type, length and the 6-byte MAC make one.
        advert[25] = std::byte{1};
        Put(advert, 26, addresses_.Mac);
    } else if (type == kIcmpv6EchoRequest && Byte(icmp, 1) == 0 && Equal(packet, 24, addresses_.Ipv6)) {
        // The echo reply keeps the request's payload; here only the hop limit and the type change.
        answer.assign(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(kEthernetHeader + whole.size()));
        const std::span<std::byte> ip = std::span(answer).subspan(kEthernetHeader);
        ip[7] = std::byte{64};
        ip[kIpv6Header] = std::byte{kIcmpv6EchoReply};
    } else {
        return std::nullopt;
    }
    // Shared by both answers. The addresses must be in place before the checksum, because the
    // pseudo-header covers them.
    AnswerHeader(answer, frame, addresses_.Mac);
    PutWord(answer, 12, kEtherTypeIpv6);
    const std::span<std::byte> ip = std::span(answer).subspan(kEthernetHeader);
    Put(ip, 8, addresses_.Ipv6);
    Put(ip, 24, whole.subspan(8, 16)); // back to the asker's source address
    // Zeroed before the sum, as for IPv4.
    PutWord(ip, kIpv6Header + 2, 0);
    PutWord(ip, kIpv6Header + 2, Icmpv6Checksum(ip));
    return answer;
}

} // namespace handset
