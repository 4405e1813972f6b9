// A handset profile: the descriptors a simulated handset serves, its string
// table, its speed and whether its hub port reports a unique ID. Profiles
// come from a JSON document (the schema is in docs/handset.md), from raw
// descriptors in the sysfs layout (sysfs_descriptors.h) or built in
// (default_handset.h).
#pragma once

#include "handset/network_function.h"
#include "platform/kernel/ntdef.h"
#include "platform/usb/peripheral.h"

#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace handset {

// Text of string descriptors by index. Index 0, the language table, is never
// in it: the handset answers it itself.
using StringTable = std::map<UCHAR, std::u16string>;

// A CDC line coding (PSTN subclass 6.3.11): dwDTERate little-endian,
// bCharFormat, bParityType, bDataBits.
using LineCoding = std::array<std::byte, 7>;
// 9600 bits per second, 1 stop bit, no parity, 8 data bits.
inline constexpr LineCoding kDefaultLineCoding{std::byte{0x80}, std::byte{0x25}, std::byte{0x00}, std::byte{0x00},
                                               std::byte{0x00}, std::byte{0x00}, std::byte{0x08}};

// What an ACM function of the configuration does, besides its descriptors.
struct AcmProfile {
    UCHAR CommInterface = 0;
    UCHAR InterruptIn = 0; // 0: the function has none
    UCHAR BulkIn = 0;
    UCHAR BulkOut = 0;
    // The line coding it reports until the host sets another.
    LineCoding Coding = kDefaultLineCoding;
    // It answers AT commands as a V.250 modem (handset/modem_responder.h).
    bool Modem = false;
};

// What an MDLM function does with what the host writes on its bulk OUT
// endpoint: nothing, or send each transfer back as it came on its bulk IN
// endpoint (a zero-length one too, so that the host's transfers end where
// they ended on the way out).
enum class MdlmResponder { None, Echo };

struct MdlmProfile {
    UCHAR Interface = 0;
    UCHAR BulkIn = 0;
    UCHAR BulkOut = 0;
    MdlmResponder Responder = MdlmResponder::None;
};

struct Profile {
    // The file or other source the profile came from, for messages.
    std::string Origin;
    // What GET_DESCRIPTOR(device) answers: 18 bytes, or whatever a raw profile gave.
    std::vector<std::byte> Device;
    // What GET_DESCRIPTOR(configuration) answers, as given: a raw profile's
    // bytes are served even when their lengths lie.
    std::vector<std::byte> Configuration;
    StringTable Strings;
    platform::usb::Speed Speed = platform::usb::Speed::High;
    bool UniqueId = false;
    // What a function sends of its own accord, by the bulk IN endpoint it
    // goes out on: queued when the endpoint is first read after each
    // SET_CONFIGURATION, as a modem announces itself once it is configured.
    // Empty: the handset sends only what it is fed.
    std::map<UCHAR, std::vector<std::byte>> Greetings;
    // The ACM functions built from "functions", in configuration order.
    std::vector<AcmProfile> Acm;
    // The MDLM functions built from "functions", in configuration order.
    std::vector<MdlmProfile> Mdlm;
    // How each network function behaves, by its communication interface
    // number; one not named here behaves as NetworkSettings' defaults say.
    std::map<UCHAR, NetworkSettings> Network;
};

// Reads a JSON profile. A malformed one is refused with a std::runtime_error
// whose message starts with Origin and names the fault.
Profile ParseProfile(std::string_view json, const std::string& origin);
// The same from a file; the file name is the origin.
Profile LoadProfile(const std::string& fileName);

} // namespace handset
