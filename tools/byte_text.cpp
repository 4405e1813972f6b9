// Statuses, counts and bytes as the x9tr program prints them.
#include "tools/byte_text.h"

#include "platform/net/network_stack.h"
#include "platform/usb/usbd_status.h"

#include <cstdio>

namespace x9tr {

namespace {

// Gives the hex value alone when the name is empty, else the value, one space and the name, so an
// unnamed status never carries a trailing space.
std::string ValueAndName(ULONG value, const std::string& name)
{
    return name.empty() ? Hex32(value) : Hex32(value) + " " + name;
}

// Keys go in as "value" then "name", and ordered_json keeps that order. An empty name becomes JSON
// null rather than "", so readers can test for null.
nlohmann::ordered_json ValueAndNameJson(ULONG value, const std::string& name)
{
    nlohmann::ordered_json json;
    json["value"] = Hex32(value);
    json["name"] = name.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(name);
    return json;
}

// The name of an NTSTATUS, empty for one without a name (NtStatusName gives its value then).
std::string NtName(NTSTATUS status)
{
    std::string name = NtStatusName(status);
    // Only a fallback spelled exactly as Hex32 spells it ("0x" and eight upper-case digits) is
    // recognised as a missing name.
    return name == Hex32(static_cast<ULONG>(status)) ? std::string() : name;
}

// Copies at most kShownBytes from the front: 100 bytes give the first 64, while 64 or fewer come
// back whole.
std::vector<std::byte> Shown(const std::vector<std::byte>& bytes)
{
    return bytes.size() <= kShownBytes ? bytes : std::vector<std::byte>(bytes.begin(), bytes.begin() + kShownBytes);
}

} // namespace

std::string Hex32(ULONG value)
{
    // "0x", eight digits and the terminating NUL take 11 bytes, so 16 never truncates.
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(value));
    return text;
}

std::string StatusText(NTSTATUS status) { return ValueAndName(static_cast<ULONG>(status), NtName(status)); }

nlohmann::ordered_json StatusJson(NTSTATUS status)
{
    return ValueAndNameJson(static_cast<ULONG>(status), NtName(status));
}

std::string UsbdStatusText(USBD_STATUS status)
{
    return ValueAndName(static_cast<ULONG>(status), platform::usb::UsbdStatusName(status));
}

nlohmann::ordered_json UsbdStatusJson(USBD_STATUS status)
{
    return ValueAndNameJson(static_cast<ULONG>(status), platform::usb::UsbdStatusName(status));
}

std::string NdisStatusText(LONG status)
{
    return ValueAndName(static_cast<ULONG>(status), platform::net::NdisStatusName(status));
}

nlohmann::ordered_json NdisStatusJson(LONG status)
{
    return ValueAndNameJson(static_cast<ULONG>(status), platform::net::NdisStatusName(status));
}

// A space goes before every pair but the first, so there is no leading or trailing space, and no
// bytes give "".
std::string HexBytes(const std::vector<std::byte>& bytes, bool upper)
{
    std::string text;
    char pair[4];
    for (std::byte b : bytes) {
        std::snprintf(pair, sizeof(pair), upper ? "%02X" : "%02x", std::to_integer<unsigned>(b));
        if (!text.empty()) {
            text += ' ';
        }
        text += pair;
    }
    return text;
}

std::string PrintableBytes(const std::vector<std::byte>& bytes, bool keepLineControls)
{
    std::string text;
    for (std::byte b : bytes) {
        const auto c = std::to_integer<unsigned char>(b);
        // 0x20 to 0x7E are the printable ASCII range. DEL (0x7F) and every byte above it become
        // '.'.
        const bool kept = (c >= 0x20 && c < 0x7F) || (keepLineControls && (c == '\r' || c == '\n' || c == '\t'));
        text.push_back(kept ? static_cast<char>(c) : '.');
    }
    return text;
}

std::string ShownHexBytes(const std::vector<std::byte>& bytes, bool upper)
{
    std::string text = HexBytes(Shown(bytes), upper);
    // The suffix counts the full input. 100 bytes give 64 pairs, then "... (100 bytes in all)".
    // Exactly 64 bytes get no suffix.
    if (bytes.size() > kShownBytes) {
        text += " ... (" + Counted(bytes.size(), "byte", "bytes") + " in all)";
    }
    return text;
}

std::string ShownPrintableBytes(const std::vector<std::byte>& bytes, bool keepLineControls)
{
    std::string text = PrintableBytes(Shown(bytes), keepLineControls);
    if (bytes.size() > kShownBytes) {
        // Unlike the hex form, no count is added, only "...".
        text += "...";
    }
    return text;
}

std::string Counted(std::size_t count, const char* one, const char* many)
{
    // Only a count of exactly 1 takes the singular: 0 gives "0 bytes".
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string QuotedBytes(const std::vector<std::byte>& bytes)
{
    std::string text = "\"";
    for (std::byte b : bytes) {
        const auto c = std::to_integer<unsigned char>(b);
        // The quote and the backslash are printable, so they must be matched here, before the
        // printable test in default would copy them bare.
        switch (c) {
        case '\r':
            text += "\\r";
            break;
        case '\n':
            text += "\\n";
            break;
        case '\t':
            text += "\\t";
            break;
        case '"':
            text += "\\\"";
            break;
        case '\\':
            text += "\\\\";
            break;
        default:
            if (c >= 0x20 && c < 0x7F) {
                text.push_back(static_cast<char>(c));
            } else {
                // "\xNN" and its NUL need 5 bytes. Example: 0x00 becomes \x00 and 0xFF becomes
                // \xFF, in upper case.
                char escape[8];
                std::snprintf(escape, sizeof(escape), "\\x%02X", c);
                text += escape;
            }
        }
    }
    return text + "\"";
}

} // namespace x9tr
