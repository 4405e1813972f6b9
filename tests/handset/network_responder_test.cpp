// The handset's built-in network responder: what it answers (ARP, ICMP echo,
// neighbour solicitation, ICMPv6 echo at its own addresses) byte by byte,
// what it leaves unanswered, frames cut short anywhere, and the profile keys
// that set its addresses.
#include "handset/network_responder.h"
#include "handset/profile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using handset::NetworkResponder;
using handset::ResponderAddresses;
using Bytes = std::vector<std::byte>;

// The asking host: every request built here comes from this MAC and IPv4 address (and kHostIpv6
// for the IPv6 ones), so each reply must be addressed back to them.
const Bytes kHostMac{std::byte{0x02}, std::byte{0xA0}, std::byte{0xC9}, std::byte{0}, std::byte{0}, std::byte{0x01}};
const Bytes kHostIpv4{std::byte{169}, std::byte{254}, std::byte{9}, std::byte{2}};
const Bytes kBroadcast(6, std::byte{0xFF});

void Append(Bytes& bytes, const Bytes& more) { bytes.insert(bytes.end(), more.begin(), more.end()); }
// Appends big-endian, the byte order of every Ethernet, ARP, IP and ICMP field built here, so
// 0x0806 goes in as 0x08 then 0x06.
void AppendWord(Bytes& bytes, std::uint16_t value)
{
    bytes.push_back(std::byte(value >> 8));
    bytes.push_back(std::byte(value & 0xFF));
}
// Reads the big-endian word at at and at + 1; the caller keeps at + 1 inside the vector.
std::uint16_t WordAt(const Bytes& bytes, std::size_t at)
{
    return static_cast<std::uint16_t>(std::to_integer<int>(bytes[at]) << 8 | std::to_integer<int>(bytes[at + 1]));
}
// Unchecked: at plus length must not pass the end of bytes.
Bytes Slice(const Bytes& bytes, std::size_t at, std::size_t length)
{
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
}
// Copies an address held as a span into a vector so EXPECT_EQ can compare it with Bytes.
Bytes Of(std::span<const std::byte> bytes) { return Bytes(bytes.begin(), bytes.end()); }

// The Internet checksum of the bytes plus Sum: 0 over a packet whose checksum is right.
std::uint16_t Sum(const Bytes& bytes, std::uint32_t sum = 0)
{
    // Adds the bytes as big-endian 16-bit words, and an odd last byte is padded with a zero low
    // byte: {0x00, 0x01, 0xFF} adds 0x0001 + 0xFF00 = 0xFF01 and returns ~0xFF01 = 0x00FE.
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        sum += i + 1 < bytes.size() ? WordAt(bytes, i) : static_cast<std::uint32_t>(std::to_integer<int>(bytes[i]) << 8);
    }
    // Folds carries back in, as one's complement addition needs, and repeats because a fold can
    // carry again: 0x1FFFF becomes 0x10000, then 0x0001.
    while (sum >> 16 != 0) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

// A 14-byte Ethernet header from the host: destination, kHostMac as source, then the EtherType.
// Every offset the tests check counts from the start of this header.
Bytes Ethernet(const Bytes& destination, std::uint16_t type)
{
    Bytes frame = destination;
    Append(frame, kHostMac);
    AppendWord(frame, type);
    return frame;
}

// A broadcast ARP request from the host asking who holds target; the sender fields carry kHostMac
// and kHostIpv4, and the target MAC is left zero.
Bytes ArpRequest(const Bytes& target)
{
    Bytes frame = Ethernet(kBroadcast, 0x0806);
    // Hardware type Ethernet, protocol IPv4, address lengths 6 and 4, and opcode 1 for a request,
    // in ARP's order.
    AppendWord(frame, 1);
    AppendWord(frame, 0x0800);
    frame.push_back(std::byte{6});
    frame.push_back(std::byte{4});
    AppendWord(frame, 1);
    Append(frame, kHostMac);
    Append(frame, kHostIpv4);
    Append(frame, Bytes(6));
    Append(frame, target);
    return frame;
}

Bytes EchoRequest(const Bytes& destination, const Bytes& to, std::uint8_t type = 8)
{
    // The ICMP checksum field stays zero while the sum is taken; the identifier is 0x1234 and the
    // sequence is 7. Type 8 asks for an echo, and other types let a test send something that is
    // not a request.
    Bytes icmp{std::byte{type}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0x12}, std::byte{0x34},
               std::byte{0}, std::byte{7}};
    Append(icmp, Bytes{std::byte{'x'}, std::byte{'9'}, std::byte{'t'}});
    // The ICMP checksum covers the ICMP message alone and is stored at its bytes 2 and 3.
    const std::uint16_t icmpSum = Sum(icmp);
    icmp[2] = std::byte(icmpSum >> 8);
    icmp[3] = std::byte(icmpSum & 0xFF);
    // A 20-byte IPv4 header with no options. Its total length counts the header plus ICMP, and its
    // checksum bytes 10 and 11 stay zero until the sum over the header alone is stored.
    Bytes ip{std::byte{0x45}, std::byte{0}};
    AppendWord(ip, static_cast<std::uint16_t>(20 + icmp.size()));
    Append(ip, Bytes{std::byte{0}, std::byte{1}, std::byte{0x40}, std::byte{0}, std::byte{64}, std::byte{1}, {}, {}});
    Append(ip, kHostIpv4);
    Append(ip, to);
    const std::uint16_t ipSum = Sum(ip);
    ip[10] = std::byte(ipSum >> 8);
    ip[11] = std::byte(ipSum & 0xFF);
    Bytes frame = Ethernet(destination, 0x0800);
    Append(frame, ip);
    Append(frame, icmp);
    return frame;
}

const Bytes kHostIpv6{std::byte{0xFE}, std::byte{0x80}, {}, {}, {}, {}, {}, {},
                      std::byte{0x00}, std::byte{0xA0}, std::byte{0xC9}, std::byte{0xFF},
                      std::byte{0xFE}, std::byte{0x00}, std::byte{0x00}, std::byte{0x01}};

// Takes a whole IPv6 packet. The pseudo-header is the source and destination (bytes 8 to 39), the
// payload length as 32 bits, and three zero bytes with next header 58, followed by the ICMPv6
// message from byte 40. Over a zeroed checksum field this gives the value to store; over a
// finished packet it gives 0.
std::uint16_t Icmpv6Sum(const Bytes& ipv6)
{
    Bytes pseudo = Slice(ipv6, 8, 32);
    AppendWord(pseudo, 0);
    AppendWord(pseudo, static_cast<std::uint16_t>(ipv6.size() - 40));
    AppendWord(pseudo, 0);
    AppendWord(pseudo, 58);
    Append(pseudo, Slice(ipv6, 40, ipv6.size() - 40));
    return Sum(pseudo);
}

// message must arrive with its checksum bytes 2 and 3 zero, because the sum is taken over them
// before it is written at bytes 42 and 43 of the packet; the frame always goes to the broadcast
// MAC.
Bytes Icmpv6(const Bytes& source, const Bytes& destination, Bytes message, std::uint8_t hopLimit = 255)
{
    // Version 6, with traffic class and flow label zero.
    Bytes ip{std::byte{0x60}, {}, {}, {}};
    AppendWord(ip, static_cast<std::uint16_t>(message.size()));
    ip.push_back(std::byte{58});
    ip.push_back(std::byte{hopLimit});
    Append(ip, source);
    Append(ip, destination);
    Append(ip, message);
    const std::uint16_t sum = Icmpv6Sum(ip);
    ip[42] = std::byte(sum >> 8);
    ip[43] = std::byte(sum & 0xFF);
    Bytes frame = Ethernet(kBroadcast, 0x86DD);
    Append(frame, ip);
    return frame;
}

// A neighbour solicitation, type 135, sent straight to the target address with no link-layer
// option. Its first eight bytes hold the type, code, checksum and reserved word.
Bytes Solicitation(const Bytes& source, const Bytes& target)
{
    Bytes message{std::byte{135}, {}, {}, {}, {}, {}, {}, {}};
    Append(message, target);
    return Icmpv6(source, target, message);
}

// An ICMPv6 echo request from the host: type 128, identifier 9, sequence 1, two bytes of data and
// hop limit 64.
Bytes Echo6(const Bytes& to)
{
    return Icmpv6(kHostIpv6, to, Bytes{std::byte{128}, {}, {}, {}, std::byte{0}, std::byte{9}, std::byte{0},
                                       std::byte{1}, std::byte{'h'}, std::byte{'i'}}, 64);
}

TEST(NetworkResponder, AnswersArpAndEchoAtItsOwnAddresses)
{
    // Default addresses; the tests read them back rather than spell them out.
    const ResponderAddresses addresses;
    const NetworkResponder responder(addresses);
    const Bytes ipv4 = Of(addresses.Ipv4);
    const Bytes ipv6 = Of(addresses.Ipv6);
    const Bytes mac = Of(addresses.Mac);

    const auto arp = responder.Answer(ArpRequest(ipv4));
    ASSERT_TRUE(arp);
    // After the 14-byte Ethernet header, the ARP opcode sits at 20, the sender MAC and IPv4 at 22
    // and 28, and the target MAC and IPv4 at 32 and 38, so a reply puts the asker into the target
    // fields.
    EXPECT_EQ(Slice(*arp, 0, 6), kHostMac);
    EXPECT_EQ(Slice(*arp, 6, 6), mac);
    EXPECT_EQ(WordAt(*arp, 20), 2); // a reply
    EXPECT_EQ(Slice(*arp, 22, 6), mac);
    EXPECT_EQ(Slice(*arp, 28, 4), ipv4);
    EXPECT_EQ(Slice(*arp, 32, 6), kHostMac);
    EXPECT_EQ(Slice(*arp, 38, 4), kHostIpv4);

    const Bytes request = EchoRequest(mac, ipv4);
    const auto echo = responder.Answer(request);
    ASSERT_TRUE(echo);
    // The reply keeps the request's length; the addresses, the type and the checksums change.
    ASSERT_EQ(echo->size(), request.size());
    EXPECT_EQ(Slice(*echo, 0, 6), kHostMac);
    EXPECT_EQ(Slice(*echo, 26, 4), ipv4);
    EXPECT_EQ(Slice(*echo, 30, 4), kHostIpv4);
    // The IPv4 header spans bytes 14 to 33 and ICMP starts at 34. The source and destination at 26
    // and 30 are the request's, swapped.
    EXPECT_EQ(Sum(Slice(*echo, 14, 20)), 0) << "IPv4 header checksum";
    EXPECT_EQ(std::to_integer<int>((*echo)[34]), 0) << "echo reply";
    EXPECT_EQ(Sum(Slice(*echo, 34, echo->size() - 34)), 0) << "ICMP checksum";
    EXPECT_EQ(Slice(*echo, 38, echo->size() - 38), Slice(request, 38, request.size() - 38)) << "id, sequence, data";

    const auto advert = responder.Answer(Solicitation(kHostIpv6, ipv6));
    ASSERT_TRUE(advert);
    // Offsets from here count within the IPv6 packet: hop limit at 7, source at 8, destination at
    // 24, ICMPv6 type at 40, advert flags at 44, target at 48, and the link-layer option's address
    // from 66.
    const Bytes ip = Slice(*advert, 14, advert->size() - 14);
    EXPECT_EQ(std::to_integer<int>(ip[7]), 255) << "hop limit";
    EXPECT_EQ(Slice(ip, 8, 16), ipv6);
    EXPECT_EQ(Slice(ip, 24, 16), kHostIpv6);
    EXPECT_EQ(std::to_integer<int>(ip[40]), 136);
    EXPECT_EQ(std::to_integer<int>(ip[44]), 0x60) << "solicited, override";
    EXPECT_EQ(Slice(ip, 48, 16), ipv6);
    EXPECT_EQ(Slice(ip, 66, 6), mac) << "target link-layer address";
    EXPECT_EQ(Icmpv6Sum(ip), 0);

    const auto echo6 = responder.Answer(Echo6(ipv6));
    ASSERT_TRUE(echo6);
    const Bytes ip6 = Slice(*echo6, 14, echo6->size() - 14);
    // 129 is the echo reply type, sent back to the host's address.
    EXPECT_EQ(std::to_integer<int>(ip6[40]), 129);
    EXPECT_EQ(Slice(ip6, 24, 16), kHostIpv6);
    EXPECT_EQ(Icmpv6Sum(ip6), 0);
}

TEST(NetworkResponder, LeavesEverythingElseUnanswered)
{
    const ResponderAddresses addresses;
    const NetworkResponder responder(addresses);
    const Bytes ipv4 = Of(addresses.Ipv4);
    const Bytes ipv6 = Of(addresses.Ipv6);
    const Bytes other4{std::byte{169}, std::byte{254}, std::byte{9}, std::byte{77}};
    Bytes other6 = ipv6;
    // This differs from the responder's own address only in the last byte.
    other6[15] = std::byte{0x77};
    Bytes badChecksum = EchoRequest(Of(addresses.Mac), ipv4);
    // Flipping a data bit spoils the ICMP checksum and leaves the IPv4 header untouched.
    badChecksum.back() ^= std::byte{1};
    Bytes fragment = EchoRequest(Of(addresses.Mac), ipv4);
    fragment[20] = std::byte{0x20}; // more fragments
    // The hop limit lies outside the ICMPv6 pseudo-header, so the checksum stays right and the hop
    // limit is the only fault.
    Bytes lowHops = Solicitation(kHostIpv6, ipv6);
    lowHops[21] = std::byte{64}; // neighbour discovery comes with hop limit 255 only
    struct Case {
        const char* Name;
        Bytes Frame;
    };
    // Each case breaks one condition of an otherwise answerable frame; the 10-byte runt is shorter
    // than an Ethernet header.
    const Case cases[] = {
        {"ARP for another address", ArpRequest(other4)},
        {"echo to another address", EchoRequest(Of(addresses.Mac), other4)},
        {"echo reply", EchoRequest(Of(addresses.Mac), ipv4, 0)},
        {"ICMP checksum wrong", badChecksum},
        {"a fragment", fragment},
        {"solicitation for another address", Solicitation(kHostIpv6, other6)},
        {"solicitation from the unspecified address", Solicitation(Bytes(16), ipv6)},
        {"solicitation with hop limit 64", lowHops},
        {"ICMPv6 echo to another address", Echo6(other6)},
        {"runt", Bytes(10)},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(responder.Answer(c.Frame)) << c.Name;
    }
    // Cut short anywhere, a request is never read past its bytes (the
    // sanitizer watches) and is not answered from bytes it does not have.
    for (const Bytes& whole : {ArpRequest(ipv4), EchoRequest(Of(addresses.Mac), ipv4), Solicitation(kHostIpv6, ipv6),
                               Echo6(ipv6)}) {
        // Every proper prefix, from empty to one byte short, of each frame the first test shows
        // answered.
        for (std::size_t length = 0; length < whole.size(); ++length) {
            const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
            EXPECT_FALSE(responder.Answer(cut)) << "cut to " << length << " of " << whole.size();
        }
    }
}

TEST(NetworkResponder, ProfileSetsLinkLocalAddressesOnly)
{
    // head opens the JSON up to the NCM function's fields, so each text appended after it must
    // close with }]}.
    const std::string head = R"({"vendor": "0x0abc", "product": "0x1d2e", "functions": [{"type": "ncm", )";
    const auto profile = handset::ParseProfile(head + R"("responderMacAddress": "02a0c9000077",
        "responderIpv4": "169.254.200.9", "responderIpv6": "fe80::77"}]})", "test");
    // The one NCM function gives the one network entry. Its Responder holds the parsed addresses,
    // printed back in each helper's own text form, with the MAC as colon-separated upper-case hex.
    ASSERT_EQ(profile.Network.size(), 1u);
    const ResponderAddresses& set = profile.Network.begin()->second.Responder;
    EXPECT_EQ(handset::MacText(set.Mac), "02:A0:C9:00:00:77");
    EXPECT_EQ(handset::Ipv4Text(set.Ipv4), "169.254.200.9");
    EXPECT_EQ(handset::Ipv6Text(set.Ipv6), "fe80::77");

    struct Case {
        const char* Fields;
        const char* Fault;
    };
    const Case refused[] = {
        {R"("responderIpv4": "10.0.0.1")", "169.254.0.0/16"},
        {R"("responderIpv4": "169.254.1")", "169.254.0.0/16"},
        {R"("responderIpv6": "2001:db8::1")", "fe80::/10"},
        {R"("responderMacAddress": "02a0c9")", "12 hex digits"},
    };
    // Each refused field must make ParseProfile throw std::runtime_error naming the rule it broke.
    // A profile that parses fails the case, and an exception of another type escapes and fails the
    // test.
    for (const Case& c : refused) {
        try {
            handset::ParseProfile(head + c.Fields + "}]}", "test");
            ADD_FAILURE() << c.Fields << " was taken";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(c.Fault), std::string::npos) << error.what();
        }
    }
}

} // namespace
