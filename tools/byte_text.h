// Statuses and bytes as the x9tr program prints them. Every status the
// program shows, in text or in JSON, goes through the status helpers here,
// so that the device tree and the scenario transcript write them alike.
#pragma once

#include "platform/kernel/ntdef.h"
#include "platform/kernel/ntstatus.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace x9tr {

// "0x00000102"
inline std::string Hex32(ULONG value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(value));
    return text;
}

// A status as text: its value and its name, "0xC0000001 STATUS_UNSUCCESSFUL";
// a value without a name (Name null or empty) shows alone.
inline std::string StatusText(ULONG value, const char* name)
{
    const std::string hex = Hex32(value);
    return name == nullptr || *name == '\0' ? hex : hex + " " + name;
}

// A status as JSON: {"value": "0xC0000001", "name": "STATUS_UNSUCCESSFUL"},
// the name null for a value without one.
inline nlohmann::ordered_json StatusJson(ULONG value, const char* name)
{
    nlohmann::ordered_json json;
    json["value"] = Hex32(value);
    json["name"] = name == nullptr || *name == '\0' ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(name);
    return json;
}

// The name of an NTSTATUS, empty for one without a name.
inline std::string NtStatusNameOrEmpty(NTSTATUS status)
{
    std::string name = NtStatusName(status);
    return name == Hex32(static_cast<ULONG>(status)) ? std::string() : name;
}

inline std::string StatusText(NTSTATUS status)
{
    return StatusText(static_cast<ULONG>(status), NtStatusNameOrEmpty(status).c_str());
}

inline nlohmann::ordered_json StatusJson(NTSTATUS status)
{
    return StatusJson(static_cast<ULONG>(status), NtStatusNameOrEmpty(status).c_str());
}

// "0d 0a 41", or "0D 0A 41" in upper case.
inline std::string HexBytes(const std::vector<std::byte>& bytes, bool upper)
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

// Printable ASCII as it is, every other byte as '.'; with KeepLineControls
// CR, LF and TAB are kept too.
inline std::string PrintableBytes(const std::vector<std::byte>& bytes, bool keepLineControls)
{
    std::string text;
    for (std::byte b : bytes) {
        const auto c = std::to_integer<unsigned char>(b);
        const bool kept = (c >= 0x20 && c < 0x7F) || (keepLineControls && (c == '\r' || c == '\n' || c == '\t'));
        text.push_back(kept ? static_cast<char>(c) : '.');
    }
    return text;
}

} // namespace x9tr
