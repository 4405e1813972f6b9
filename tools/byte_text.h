// Statuses and bytes as the x9tr program prints them. Every status the
// program shows, in text or in JSON, goes through the status helpers here,
// so that the device tree, the scenario transcript and its wire log write
// them alike: as text its value and its name, "0xC0000001
// STATUS_UNSUCCESSFUL"; as JSON {"value": "0xC0000001", "name":
// "STATUS_UNSUCCESSFUL"}, the name null for a value without one.
#pragma once

#include "platform/kernel/ntstatus.h"
#include "platform/usb/peripheral.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace x9tr {

// "0x00000102"
std::string Hex32(ULONG value);

std::string StatusText(NTSTATUS status);
nlohmann::ordered_json StatusJson(NTSTATUS status);
std::string UsbdStatusText(USBD_STATUS status);
nlohmann::ordered_json UsbdStatusJson(USBD_STATUS status);
// An NDIS_STATUS, named as NDIS names it ("0xC0010016 NDIS_STATUS_BUFFER_TOO_SHORT").
std::string NdisStatusText(LONG status);
nlohmann::ordered_json NdisStatusJson(LONG status);

// "0d 0a 41", or "0D 0A 41" in upper case.
std::string HexBytes(const std::vector<std::byte>& bytes, bool upper);

// Printable ASCII as it is, every other byte as '.'; with KeepLineControls
// CR, LF and TAB are kept too.
std::string PrintableBytes(const std::vector<std::byte>& bytes, bool keepLineControls);

// What a reader's line shows of long data: the first kShownBytes bytes.
inline constexpr std::size_t kShownBytes = 64;
// The bytes as hex, the first kShownBytes of longer data followed by
// "... (N bytes in all)".
std::string ShownHexBytes(const std::vector<std::byte>& bytes, bool upper);
// The printable form of the bytes ShownHexBytes shows.
std::string ShownPrintableBytes(const std::vector<std::byte>& bytes, bool keepLineControls);

// The bytes quoted as a C string literal: \r, \n, \t, \", \\ and \xNN for
// anything else that does not print.
std::string QuotedBytes(const std::vector<std::byte>& bytes);

// "1 byte", "2 bytes": a count and the word for it.
std::string Counted(std::size_t count, const char* one, const char* many);

} // namespace x9tr
