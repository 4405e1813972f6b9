// Reading a JSON handset profile: device fields, strings and either a list of
// functions to build the configuration from or raw descriptor bytes. Every
// fault is refused with the origin and the field it lies in, so a person can
// fix the file from the message alone.
#include "handset/profile.h"

#include "handset/configuration_layout.h"
#include "handset/descriptor_builder.h"
#include "handset/handset_file.h"
#include "handset/hex_bytes.h"
#include "platform/json_syntax.h"
#include "platform/kernel/unicode.h"
#include "platform/usb/usb100.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <stdexcept>

namespace handset {
namespace {

using nlohmann::json;

// Upper bounds in faults are shown in hex, for example 0xFF as "0xff" and 0x7FF as "0x7ff", while
// lower bounds stay decimal.
std::string HexBound(unsigned long long value)
{
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llx", value);
    return text;
}

std::string Quoted(std::string_view key)
{
    std::string quoted = "\"";
    quoted.append(key);
    quoted.push_back('"');
    return quoted;
}

// A number as profiles write them: a JSON number or a "0x..." string.
std::optional<unsigned long long> NumberOf(const json& value)
{
    // Only non-negative integers count. A negative or fractional JSON number is not
    // is_number_unsigned, so it is refused.
    if (value.is_number_unsigned()) {
        return value.get<unsigned long long>();
    }
    if (!value.is_string()) {
        return std::nullopt;
    }
    const auto& text = value.get_ref<const std::string&>();
    // A string must be "0x" or "0X" followed by one to eight digits, so the largest value is
    // 0xFFFFFFFF and a longer text fails here instead of overflowing.
    if (text.size() < 3 || text.size() > 10 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
        return std::nullopt;
    }
    unsigned long long number = 0;
    const char* end = text.data() + text.size();
    // from_chars takes no prefix or sign, and stop must reach the end, so texts such as "0x1g" or
    // "0x 1" are refused.
    const auto [stop, error] = std::from_chars(text.data() + 2, end, number, 16);
    if (error != std::errc{} || stop != end) {
        return std::nullopt;
    }
    return number;
}

// The fields of one JSON object, read with the place they are at named in
// every fault ("handset.json: functions[2] (ncm): ").
class Fields {
public:
    // Keeps a reference to object, which must outlive these Fields. The prefix names the place and
    // is put before every fault.
    Fields(const json& object, std::string prefix) : object_(object), prefix_(std::move(prefix)) {}

    [[noreturn]] void Fail(const std::string& fault) const { throw std::runtime_error(prefix_ + fault); }

    // Refuses a key not in Keys, so that a misspelt field does not pass unseen.
    void Allow(const std::vector<std::string_view>& keys) const
    {
        // Checks each key of the object against the list, and the first unknown key ends reading
        // with its name.
        for (const auto& item : object_.items()) {
            bool known = false;
            for (std::string_view key : keys) {
                known = known || item.key() == key;
            }
            if (!known) {
                Fail("unknown key " + Quoted(item.key()));
            }
        }
    }

    bool Has(std::string_view key) const { return object_.contains(key); }
    // Callers check Has first, because at on a missing key throws from the JSON library and not
    // through Fail.
    const json& At(std::string_view key) const { return object_.at(std::string(key)); }

    template <class T>
    std::optional<T> Number(std::string_view key, unsigned long long least, unsigned long long most) const
    {
        // An absent key is not a fault, and the caller supplies the default with value_or.
        if (!Has(key)) {
            return std::nullopt;
        }
        const auto number = NumberOf(At(key));
        // A value of the wrong kind and one out of range get the same message, for example
        // "interval" must be a number from 1 to 0xff.
        if (!number || *number < least || *number > most) {
            Fail(Quoted(key) + " must be a number from " + std::to_string(least) + " to " + HexBound(most));
        }
        // The range keeps the value within T when callers pass T's bounds, as Byte and Word do.
        return static_cast<T>(*number);
    }

    std::optional<UCHAR> Byte(std::string_view key) const { return Number<UCHAR>(key, 0, 0xFF); }
    std::optional<USHORT> Word(std::string_view key) const { return Number<USHORT>(key, 0, 0xFFFF); }

    std::optional<bool> Bool(std::string_view key) const
    {
        if (!Has(key)) {
            return std::nullopt;
        }
        // Only JSON true and false pass, and strings such as "true" are refused.
        if (!At(key).is_boolean()) {
            Fail(Quoted(key) + " must be true or false");
        }
        return At(key).get<bool>();
    }

    std::optional<std::string> Text(std::string_view key) const
    {
        if (!Has(key)) {
            return std::nullopt;
        }
        if (!At(key).is_string()) {
            Fail(Quoted(key) + " must be a string");
        }
        return At(key).get<std::string>();
    }

    std::optional<std::vector<std::byte>> Hex(std::string_view key) const
    {
        const auto text = Text(key);
        if (!text) {
            return std::nullopt;
        }
        // The parser's own fault text follows the key so the message says what is wrong in the
        // hex.
        HexParse parsed = ParseHexBytes(*text);
        if (!parsed.Ok()) {
            Fail(Quoted(key) + " is not hex bytes: " + parsed.Fault);
        }
        return std::move(parsed.Bytes);
    }

private:
    const json& object_;
    std::string prefix_;
};

// Converts the text while keeping it absent when it was absent, so optional strings stay optional
// in UTF-16.
std::optional<std::u16string> Utf16(const std::optional<std::string>& text)
{
    if (!text) {
        return std::nullopt;
    }
    return platform::Utf8ToUtf16(*text);
}

struct NamedStrings {
    std::optional<std::u16string> Manufacturer;
    std::optional<std::u16string> Product;
    std::optional<std::u16string> SerialNumber;
    StringTable Numbered; // raw configurations only: strings their descriptors point at
};

// The three named strings may come with either kind of configuration. Numeric keys are string
// indices and are taken only with a raw configuration, whose descriptors already hold those
// indices.
NamedStrings ReadStrings(const Fields& top, const std::string& origin, bool rawConfiguration)
{
    NamedStrings strings;
    if (!top.Has("strings")) {
        return strings;
    }
    const json& object = top.At("strings");
    if (!object.is_object()) {
        top.Fail("\"strings\" must be an object of strings by name");
    }
    // Faults read as origin: "strings"."key" and then the problem, for example handset.json:
    // "strings"."7": numbered strings go with a raw "configuration".
    const Fields fields(object, origin + ": \"strings\".");
    for (const auto& item : object.items()) {
        const std::string& key = item.key();
        // Named keys are read after the loop, through Text, which checks that they are strings.
        if (key == "manufacturer" || key == "product" || key == "serialNumber") {
            continue;
        }
        unsigned index = 0;
        // Takes decimal digits only: from_chars refuses signs, spaces and trailing text, and a
        // number too large for unsigned fails as out of range.
        const auto [stop, error] = std::from_chars(key.data(), key.data() + key.size(), index);
        if (error != std::errc{} || stop != key.data() + key.size()) {
            fields.Fail(Quoted(key) + " is not manufacturer, product, serialNumber or a string index");
        }
        if (!rawConfiguration) {
            fields.Fail(Quoted(key) + ": numbered strings go with a raw \"configuration\"");
        }
        // Checked after the raw-configuration rule, so in a functions profile even "0" is reported
        // as out of place rather than out of range.
        if (index < 1 || index > 0xFF) {
            fields.Fail(Quoted(key) + ": a string index is from 1 to 255 (0 is the language table)");
        }
        // The key is present, so Text returns a value or fails on a non-string.
        strings.Numbered[static_cast<UCHAR>(index)] = platform::Utf8ToUtf16(*fields.Text(key));
    }
    strings.Manufacturer = Utf16(fields.Text("manufacturer"));
    strings.Product = Utf16(fields.Text("product"));
    strings.SerialNumber = Utf16(fields.Text("serialNumber"));
    return strings;
}

std::optional<std::array<UCHAR, 3>> ReadClass(const Fields& top, std::string_view key)
{
    if (!top.Has(key)) {
        return std::nullopt;
    }
    const json& list = top.At(key);
    // One message covers every fault here, whether the list has the wrong length or a member is
    // not a number up to 0xff.
    const std::string fault = Quoted(key) + " must be a list of three numbers (class, subclass, protocol) from 0 to 0xff";
    if (!list.is_array() || list.size() != 3) {
        top.Fail(fault);
    }
    std::array<UCHAR, 3> triple{};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto number = NumberOf(list[i]);
        if (!number || *number > 0xFF) {
            top.Fail(fault);
        }
        triple[i] = static_cast<UCHAR>(*number);
    }
    return triple;
}

std::u16string ReadMacAddress(const Fields& fields, const char* key = "macAddress")
{
    const auto text = fields.Text(key);
    if (!text) {
        // When the key is absent, the address is the one an NcmFunction holds by default.
        return NcmFunction{}.MacAddress;
    }
    std::u16string mac;
    // Any character that is not a hex digit empties the result, so the length check below refuses
    // it along with texts of the wrong length.
    for (char c : *text) {
        const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit) {
            mac.clear();
            break;
        }
        // CDC ECM 1.2 writes the address with the digits 0-9 and A-F only.
        mac.push_back(static_cast<char16_t>(c >= 'a' ? c - 'a' + 'A' : c));
    }
    // Twelve digits are six bytes, and "02a0c90000fe" becomes u"02A0C90000FE".
    if (mac.size() != 12) {
        fields.Fail("\"" + std::string(key) + "\" must be 12 hex digits");
    }
    return mac;
}

// A function as the profile lists it: what it describes, and for ACM the text
// its data pipe sends of its own accord, its line coding and whether a modem
// answers behind it.
struct ListedFunction {
    FunctionDescription Description;
    std::string Greeting;
    LineCoding Coding = kDefaultLineCoding;
    bool Modem = false;
    MdlmResponder Responder = MdlmResponder::None;
    NetworkSettings Network; // NCM only
};

// The addresses the handset's network responder answers at; link-local
// only, so that trying the handset never touches a routed network.
void ReadResponder(const Fields& fields, ResponderAddresses& responder)
{
    // Reuses the macAddress rules and then turns each pair of digits into one byte, so
    // "02A0C90000FE" gives 0x02, 0xA0, 0xC9, 0x00, 0x00, 0xFE.
    if (fields.Has("responderMacAddress")) {
        const std::u16string mac = ReadMacAddress(fields, "responderMacAddress");
        for (std::size_t i = 0; i < responder.Mac.size(); ++i) {
            responder.Mac[i] = std::byte(std::stoi(std::string(mac.begin() + 2 * i, mac.begin() + 2 * i + 2), nullptr, 16));
        }
    }
    if (const auto text = fields.Text("responderIpv4")) {
        // LinkLocalIpv4 gives nothing both for text that is not an address and for an address
        // outside the range, so one message covers both cases.
        const auto address = LinkLocalIpv4(*text);
        if (!address) {
            fields.Fail("\"responderIpv4\" must be an IPv4 address in 169.254.0.0/16");
        }
        responder.Ipv4 = *address;
    }
    if (const auto text = fields.Text("responderIpv6")) {
        const auto address = LinkLocalIpv6(*text);
        if (!address) {
            fields.Fail("\"responderIpv6\" must be an IPv6 address in fe80::/10");
        }
        responder.Ipv6 = *address;
    }
}

// "lineCoding": {"dwDTERate": 115200, "bCharFormat": 0, "bParityType": 0, "bDataBits": 8}, each field optional.
LineCoding ReadLineCoding(const Fields& fields, const std::string& prefix)
{
    // The seven bytes are dwDTERate little-endian, then bCharFormat, bParityType and bDataBits.
    // With no "lineCoding" the default is kept whole.
    LineCoding coding = kDefaultLineCoding;
    if (!fields.Has("lineCoding")) {
        return coding;
    }
    if (!fields.At("lineCoding").is_object()) {
        fields.Fail("\"lineCoding\" must be an object");
    }
    const Fields line(fields.At("lineCoding"), prefix + "lineCoding: ");
    line.Allow({"dwDTERate", "bCharFormat", "bParityType", "bDataBits"});
    // For example, 115200 is 0x0001C200 and is stored as 00 C2 01 00. Without dwDTERate the
    // default rate stays.
    if (const auto rate = line.Number<ULONG>("dwDTERate", 0, 0xFFFFFFFF)) {
        for (int i = 0; i < 4; ++i) {
            coding[static_cast<std::size_t>(i)] = static_cast<std::byte>((*rate >> (8 * i)) & 0xFF);
        }
    }
    // Once "lineCoding" is given, a missing format field becomes 0, 0 or 8 here rather than the
    // default's value.
    coding[4] = static_cast<std::byte>(line.Byte("bCharFormat").value_or(0));
    coding[5] = static_cast<std::byte>(line.Byte("bParityType").value_or(0));
    coding[6] = static_cast<std::byte>(line.Byte("bDataBits").value_or(8));
    return coding;
}

// An ncm function's behaviour: its NTB parameters, its initial link and speeds.
NetworkSettings ReadNetworkSettings(const Fields& fields)
{
    // Every field left out keeps the NetworkSettings default.
    NetworkSettings settings;
    settings.Connected = fields.Bool("connected").value_or(settings.Connected);
    settings.ReportLink = fields.Bool("reportLink").value_or(settings.ReportLink);
    settings.Loopback = fields.Bool("loopback").value_or(settings.Loopback);
    settings.DownlinkBitRate = fields.Number<ULONG>("downlinkBitRate", 0, 0xFFFFFFFF).value_or(settings.DownlinkBitRate);
    settings.UplinkBitRate = fields.Number<ULONG>("uplinkBitRate", 0, 0xFFFFFFFF).value_or(settings.UplinkBitRate);
    // The responder keys sit beside these in the function object, not in a nested object.
    ReadResponder(fields, settings.Responder);
    if (!fields.Has("ntbParameters")) {
        return settings;
    }
    if (!fields.At("ntbParameters").is_object()) {
        fields.Fail("\"ntbParameters\" must be an object");
    }
    // Has no prefix of its own. Its faults are caught below and rethrown through fields with
    // "ntbParameters" after the function's prefix, so they read like handset.json: functions[0]
    // (ncm): "ntbParameters": unknown key "x".
    const Fields ntb(fields.At("ntbParameters"), "");
    try {
        ntb.Allow({"length", "formats", "inMaxSize", "inDivisor", "inRemainder", "inAlignment", "outMaxSize",
                   "outDivisor", "outRemainder", "outAlignment", "outMaxDatagrams"});
        // Each parameter is range-checked on its own as a 16-bit or 32-bit value.
        settings.Length = ntb.Word("length").value_or(settings.Length);
        settings.FormatsSupported = ntb.Word("formats").value_or(settings.FormatsSupported);
        settings.InMaxSize = ntb.Number<ULONG>("inMaxSize", 0, 0xFFFFFFFF).value_or(settings.InMaxSize);
        settings.InDivisor = ntb.Word("inDivisor").value_or(settings.InDivisor);
        settings.InRemainder = ntb.Word("inRemainder").value_or(settings.InRemainder);
        settings.InAlignment = ntb.Word("inAlignment").value_or(settings.InAlignment);
        settings.OutMaxSize = ntb.Number<ULONG>("outMaxSize", 0, 0xFFFFFFFF).value_or(settings.OutMaxSize);
        settings.OutDivisor = ntb.Word("outDivisor").value_or(settings.OutDivisor);
        settings.OutRemainder = ntb.Word("outRemainder").value_or(settings.OutRemainder);
        settings.OutAlignment = ntb.Word("outAlignment").value_or(settings.OutAlignment);
        settings.OutMaxDatagrams = ntb.Word("outMaxDatagrams").value_or(settings.OutMaxDatagrams);
    } catch (const std::runtime_error& error) {
        fields.Fail(std::string("\"ntbParameters\": ") + error.what());
    }
    return settings;
}

ListedFunction ReadFunction(const json& item, const std::string& prefix)
{
    if (!item.is_object()) {
        // Only the function's index can be named here, because no type is known yet.
        throw std::runtime_error(prefix + ": a function is an object with a \"type\"");
    }
    const Fields untyped(item, prefix + ": ");
    // A non-string type is taken as missing, so it meets the same fault as an unknown type instead
    // of the type error Text would give.
    const auto type = untyped.Has("type") && untyped.At("type").is_string() ? untyped.Text("type") : std::nullopt;
    FunctionDescription function;
    // Every type accepts these keys. Each type below adds its own, and vendor and msc add none.
    std::vector<std::string_view> keys = {"type", "iad", "string", "bulkMaxPacketSize"};
    if (type == "acm") {
        function.Kind = AcmFunction{};
        keys.insert(keys.end(), {"interruptMaxPacketSize", "interval", "callManagementCapabilities", "acmCapabilities",
                                 "greeting", "lineCoding", "modem"});
    } else if (type == "mdlm") {
        function.Kind = MdlmFunction{};
        keys.insert(keys.end(), {"guid", "detail", "responder"});
    } else if (type == "ncm") {
        function.Kind = NcmFunction{};
        keys.insert(keys.end(), {"interruptMaxPacketSize", "interval", "macAddress", "maxSegmentSize", "ncmCapabilities",
                                 "ntbParameters", "connected", "reportLink", "downlinkBitRate", "uplinkBitRate",
                                 "loopback", "responderMacAddress", "responderIpv4", "responderIpv6"});
    } else if (type == "vendor") {
        function.Kind = VendorFunction{};
    } else if (type == "msc") {
        function.Kind = StorageFunction{};
    } else {
        untyped.Fail("\"type\" must be one of acm, mdlm, ncm, vendor, msc");
    }

    // Fail does not return, so type holds a value from here on. Later faults name the type as
    // well, for example handset.json: functions[1] (ncm): .
    const Fields fields(item, prefix + " (" + *type + "): ");
    fields.Allow(keys);
    // A two-interface function is grouped by an IAD unless the profile says not.
    const bool twoInterfaces = *type == "acm" || *type == "ncm";
    // ACM and NCM get an IAD by default. "iad": false drops it, and "iad": true gives one to a
    // single-interface function.
    function.Iad = fields.Bool("iad").value_or(twoInterfaces);
    function.Name = Utf16(fields.Text("string"));
    // 11 bits of wMaxPacketSize hold the size.
    function.BulkMaxPacketSize = fields.Number<USHORT>("bulkMaxPacketSize", 1, 0x7FF);
    // Zero is refused for both packet sizes and for the interval, and each stays empty when
    // absent.
    function.InterruptMaxPacketSize = fields.Number<USHORT>("interruptMaxPacketSize", 1, 0x7FF);
    function.Interval = fields.Number<UCHAR>("interval", 1, 0xFF);

    ListedFunction listed;
    // Type-specific fields go into the variant's member, or into listed when they are not
    // descriptor content.
    if (auto* acm = std::get_if<AcmFunction>(&function.Kind)) {
        acm->CallManagementCapabilities = fields.Byte("callManagementCapabilities").value_or(acm->CallManagementCapabilities);
        acm->AcmCapabilities = fields.Byte("acmCapabilities").value_or(acm->AcmCapabilities);
        listed.Greeting = fields.Text("greeting").value_or(std::string());
        listed.Coding = ReadLineCoding(fields, prefix + " (acm): ");
        listed.Modem = fields.Bool("modem").value_or(false);
    } else if (auto* mdlm = std::get_if<MdlmFunction>(&function.Kind)) {
        if (auto guid = fields.Hex("guid")) {
            // The GUID must be exactly as long as the Guid field, which the message gives as 16.
            if (guid->size() != mdlm->Guid.size()) {
                fields.Fail("\"guid\" must be 16 hex bytes");
            }
            std::copy(guid->begin(), guid->end(), mdlm->Guid.begin());
        }
        if (auto detail = fields.Hex("detail")) {
            // bLength, bDescriptorType and bDescriptorSubtype come before it in one byte-sized length.
            if (detail->size() > 0xFF - 3) {
                fields.Fail("\"detail\" must be at most 252 bytes");
            }
            mdlm->Detail = std::move(*detail);
        }
        // Only "none" and "echo" are accepted, and an absent responder leaves MdlmResponder::None,
        // just as "none" does.
        if (const auto responder = fields.Text("responder")) {
            if (*responder == "echo") {
                listed.Responder = MdlmResponder::Echo;
            } else if (*responder != "none") {
                fields.Fail("\"responder\" must be \"none\" or \"echo\"");
            }
        }
    } else if (auto* ncm = std::get_if<NcmFunction>(&function.Kind)) {
        ncm->MacAddress = ReadMacAddress(fields);
        ncm->MaxSegmentSize = fields.Word("maxSegmentSize").value_or(ncm->MaxSegmentSize);
        ncm->NetworkCapabilities = fields.Byte("ncmCapabilities").value_or(ncm->NetworkCapabilities);
        listed.Network = ReadNetworkSettings(fields);
    }
    listed.Description = std::move(function);
    return listed;
}

std::vector<ListedFunction> ReadFunctions(const Fields& top, const std::string& origin)
{
    // Called only when "functions" exists, so At finds it. Each function's faults name it as
    // origin: functions[i].
    const json& list = top.At("functions");
    if (!list.is_array()) {
        top.Fail("\"functions\" must be a list of functions");
    }
    std::vector<ListedFunction> functions;
    for (std::size_t i = 0; i < list.size(); ++i) {
        functions.push_back(ReadFunction(list[i], origin + ": functions[" + std::to_string(i) + "]"));
    }
    return functions;
}

// Where each ACM and MDLM function's interfaces and endpoints ended up, and
// the greeting an ACM data interface's bulk IN endpoint sends. Interfaces are
// numbered in the order the builder gives them out: two for ACM and NCM, one
// for the others; the data interface is the second of an ACM function's two.
void PlaceFunctions(const std::vector<ListedFunction>& functions, std::span<const std::byte> configuration,
                    Profile& profile)
{
    // Reads the built configuration back to learn the endpoint addresses.
    const ConfigurationLayout layout(configuration);
    // Returns the first endpoint of alternate setting 0 with the requested direction and transfer
    // type, or 0 when the interface or endpoint is not there.
    auto place = [&layout](UCHAR number, UCHAR type, bool in) -> UCHAR {
        if (const InterfaceSetting* setting = layout.FindSetting(number, 0)) {
            for (const EndpointInfo& endpoint : setting->Endpoints) {
                if (USB_ENDPOINT_DIRECTION_IN(endpoint.Address) == in &&
                    (endpoint.Attributes & USB_ENDPOINT_TYPE_MASK) == type) {
                    return endpoint.Address;
                }
            }
        }
        return 0;
    };
    UCHAR firstInterface = 0;
    // Interface numbers follow the list order: for acm, mdlm, ncm the acm takes 0 and 1, the mdlm
    // 2, and the ncm 3 and 4. Vendor and msc functions take one number each and get no profile
    // entry.
    for (const ListedFunction& function : functions) {
        const auto& kind = function.Description.Kind;
        const bool twoInterfaces = std::holds_alternative<AcmFunction>(kind) || std::holds_alternative<NcmFunction>(kind);
        if (std::holds_alternative<MdlmFunction>(kind)) {
            MdlmProfile mdlm;
            mdlm.Interface = firstInterface;
            mdlm.BulkIn = place(firstInterface, USB_ENDPOINT_TYPE_BULK, true);
            mdlm.BulkOut = place(firstInterface, USB_ENDPOINT_TYPE_BULK, false);
            mdlm.Responder = function.Responder;
            profile.Mdlm.push_back(mdlm);
        }
        if (std::holds_alternative<AcmFunction>(kind)) {
            AcmProfile acm;
            acm.CommInterface = firstInterface;
            acm.Coding = function.Coding;
            acm.Modem = function.Modem;
            acm.InterruptIn = place(firstInterface, USB_ENDPOINT_TYPE_INTERRUPT, true);
            acm.BulkIn = place(static_cast<UCHAR>(firstInterface + 1), USB_ENDPOINT_TYPE_BULK, true);
            acm.BulkOut = place(static_cast<UCHAR>(firstInterface + 1), USB_ENDPOINT_TYPE_BULK, false);
            // Greetings are keyed by the bulk IN address, so a greeting is dropped when no such
            // endpoint was found. The greeting is copied as the bytes of its UTF-8 text.
            if (!function.Greeting.empty() && acm.BulkIn != 0) {
                const auto* text = reinterpret_cast<const std::byte*>(function.Greeting.data());
                profile.Greetings[acm.BulkIn].assign(text, text + function.Greeting.size());
            }
            profile.Acm.push_back(acm);
        }
        firstInterface = static_cast<UCHAR>(firstInterface + (twoInterfaces ? 2 : 1));
    }
}

// Each ncm function's settings, by its communication interface (the first of its two).
std::map<UCHAR, NetworkSettings> PlaceNetworkSettings(const std::vector<ListedFunction>& functions)
{
    // Numbered the same way as in PlaceFunctions, so in the acm, mdlm, ncm example the ncm
    // settings go under 3.
    std::map<UCHAR, NetworkSettings> settings;
    UCHAR firstInterface = 0;
    for (const ListedFunction& function : functions) {
        const auto& kind = function.Description.Kind;
        const bool twoInterfaces = std::holds_alternative<AcmFunction>(kind) || std::holds_alternative<NcmFunction>(kind);
        if (std::holds_alternative<NcmFunction>(kind)) {
            settings[firstInterface] = function.Network;
        }
        firstInterface = static_cast<UCHAR>(firstInterface + (twoInterfaces ? 2 : 1));
    }
    return settings;
}

platform::usb::Speed ReadSpeed(const Fields& top)
{
    // A non-string speed is treated like an unknown one and fails below.
    const auto speed = top.Has("speed") && top.At("speed").is_string() ? top.Text("speed") : std::nullopt;
    // When absent, the device runs at high speed.
    if (!top.Has("speed") || speed == "high") {
        return platform::usb::Speed::High;
    }
    if (speed == "full") {
        return platform::usb::Speed::Full;
    }
    top.Fail("\"speed\" must be \"full\" or \"high\"");
}

// The configuration built from the listed functions, and the greetings they send.
void BuildFromFunctions(const Fields& top, const std::string& origin, Profile& profile)
{
    // Expects profile.Speed to be set already, since it is passed to the builder, and
    // profile.Strings is handed over along with it.
    ConfigurationDescription configuration;
    configuration.Value = top.Byte("configurationValue").value_or(configuration.Value);
    configuration.Attributes = top.Byte("attributes").value_or(configuration.Attributes);
    configuration.MaxPower = top.Byte("maxPower").value_or(configuration.MaxPower);
    const std::vector<ListedFunction> functions = ReadFunctions(top, origin);
    for (const ListedFunction& function : functions) {
        configuration.Functions.push_back(function.Description);
    }
    // A builder fault is rethrown with the file's prefix so that it names the file like the other
    // faults.
    try {
        profile.Configuration = BuildConfiguration(configuration, profile.Speed, profile.Strings);
    } catch (const std::runtime_error& error) {
        top.Fail(error.what());
    }
    // Placing needs the finished bytes, so it must follow the build.
    PlaceFunctions(functions, profile.Configuration, profile);
    profile.Network = PlaceNetworkSettings(functions);
}

std::vector<std::byte> BuildDevice(const Fields& top, const NamedStrings& named,
                                   std::span<const std::byte> configuration, StringTable& strings)
{
    DeviceDescription device;
    // Both IDs are required here; FromDocument sends profiles with a raw device elsewhere.
    for (std::string_view key : {"vendor", "product"}) {
        if (!top.Has(key)) {
            top.Fail("needs " + Quoted(key) + " (or a raw \"device\")");
        }
    }
    // The key is present, as checked above, so Word returns a value or fails on a range error.
    device.Vendor = *top.Word("vendor");
    device.Product = *top.Word("product");
    device.BcdDevice = top.Word("bcdDevice").value_or(device.BcdDevice);
    device.BcdUsb = top.Word("bcdUSB").value_or(device.BcdUsb);
    device.MaxPacketSize0 = top.Byte("maxPacketSize0").value_or(device.MaxPacketSize0);
    // A configuration with IADs needs the Miscellaneous/Common/IAD triple for
    // hosts to read its functions; without one the interfaces speak for themselves.
    constexpr std::array<UCHAR, 3> kAssociation{USB_DEVICE_CLASS_MISCELLANEOUS, 0x02, 0x01};
    // An explicit deviceClass wins. Otherwise the class depends on whether the built configuration
    // holds an IAD.
    device.Class = ReadClass(top, "deviceClass")
                       .value_or(ConfigurationLayout(configuration).HasInterfaceAssociation() ? kAssociation
                                                                                              : std::array<UCHAR, 3>{});
    device.Manufacturer = named.Manufacturer;
    device.ProductName = named.Product;
    device.SerialNumber = named.SerialNumber;
    return BuildDeviceDescriptor(device, strings);
}

// A raw device descriptor says itself where its strings are.
void PlaceRawDeviceStrings(const Fields& top, const NamedStrings& named, std::span<const std::byte> device,
                           StringTable& strings)
{
    // Offsets 14, 15 and 16 are iManufacturer, iProduct and iSerialNumber in the 18-byte USB
    // device descriptor.
    const struct {
        const std::optional<std::u16string>& Text;
        const char* Name;
        std::size_t Offset;
    } places[] = {{named.Manufacturer, "manufacturer", 14}, {named.Product, "product", 15}, {named.SerialNumber, "serialNumber", 16}};
    for (const auto& place : places) {
        if (!place.Text) {
            continue;
        }
        const auto index = std::to_integer<UCHAR>(device[place.Offset]);
        // A named string needs a nonzero index in the raw descriptor, since 0 there means the
        // descriptor has no such string.
        if (index == 0) {
            top.Fail(std::string("\"strings\".\"") + place.Name + "\": the raw \"device\" has no index for it");
        }
        // emplace never overwrites, so a second text for an index already taken is refused.
        if (!strings.emplace(index, *place.Text).second) {
            top.Fail("\"strings\": string " + std::to_string(index) + " is given twice");
        }
    }
}

Profile FromDocument(const json& document, const std::string& origin)
{
    if (!document.is_object()) {
        // Any other JSON value is refused before Fields is built, naming only the origin.
        throw std::runtime_error(origin + ": a handset profile is a JSON object");
    }
    const Fields top(document, origin + ": ");
    top.Allow({"vendor", "product", "bcdDevice", "bcdUSB", "deviceClass", "maxPacketSize0", "speed", "uniqueId",
               "strings", "functions", "configurationValue", "attributes", "maxPower", "configuration", "device"});

    // Exactly one of functions and configuration is required, and a raw device only goes with a
    // raw configuration. Fields that a raw part holds itself are refused next so they cannot be
    // silently ignored.
    const bool functions = top.Has("functions");
    const bool rawConfiguration = top.Has("configuration");
    const bool rawDevice = top.Has("device");
    if (functions && rawConfiguration) {
        top.Fail("give either \"functions\" or a raw \"configuration\", not both");
    }
    if (!functions && !rawConfiguration) {
        top.Fail("needs \"functions\" or a raw \"configuration\"");
    }
    if (rawDevice && !rawConfiguration) {
        top.Fail("a raw \"device\" goes with a raw \"configuration\"");
    }
    if (rawConfiguration) {
        for (std::string_view key : {"configurationValue", "attributes", "maxPower"}) {
            if (top.Has(key)) {
                top.Fail(Quoted(key) + " goes with \"functions\"; a raw \"configuration\" holds its own");
            }
        }
    }
    if (rawDevice) {
        for (std::string_view key : {"vendor", "product", "bcdDevice", "bcdUSB", "deviceClass", "maxPacketSize0"}) {
            if (top.Has(key)) {
                top.Fail(Quoted(key) + " cannot go with a raw \"device\", which holds its own");
            }
        }
    }

    Profile profile;
    profile.Origin = origin;
    // Speed is read first because BuildFromFunctions builds for it.
    profile.Speed = ReadSpeed(top);
    // Strings are read before any descriptor, so faults in them are reported first and the device
    // builder or raw device can use them.
    const NamedStrings named = ReadStrings(top, origin, rawConfiguration);

    if (functions) {
        BuildFromFunctions(top, origin, profile);
    } else {
        // Present, since exactly one of the two was given, and the bytes are taken as written.
        profile.Configuration = *top.Hex("configuration");
    }
    if (rawDevice) {
        profile.Device = *top.Hex("device");
        // sizeof(USB_DEVICE_DESCRIPTOR) is the 18 bytes the standard gives a device descriptor, so
        // offsets 14 to 16 read below lie inside it.
        if (profile.Device.size() != sizeof(USB_DEVICE_DESCRIPTOR)) {
            top.Fail("\"device\" must be the 18 bytes of a device descriptor, not " +
                     std::to_string(profile.Device.size()));
        }
        PlaceRawDeviceStrings(top, named, profile.Device, profile.Strings);
    } else {
        profile.Device = BuildDevice(top, named, profile.Configuration, profile.Strings);
    }
    // Numbered strings go in last, so one whose index the built or raw descriptors already use is
    // refused instead of replacing it.
    for (const auto& [index, text] : named.Numbered) {
        if (!profile.Strings.emplace(index, text).second) {
            top.Fail("\"strings\": string " + std::to_string(index) + " is given twice");
        }
    }

    // The hub tells devices apart by serial number; one without can be told apart only by its port.
    const bool hasSerialNumber = std::to_integer<UCHAR>(profile.Device[16]) != 0;
    // Byte 16 is iSerialNumber, which is nonzero when the device names a serial string. An
    // explicit uniqueId overrides this default.
    profile.UniqueId = top.Bool("uniqueId").value_or(hasSerialNumber);
    return profile;
}

} // namespace

Profile ParseProfile(std::string_view text, const std::string& origin)
{
    json document;
    try {
        // Syntax faults become runtime_error carrying the origin, like the profile's other faults.
        document = json::parse(text);
    } catch (const json::parse_error& error) {
        throw std::runtime_error(origin + ": not valid JSON: " + platform::JsonErrorText(error));
    }
    return FromDocument(document, origin);
}

Profile LoadProfile(const std::string& fileName)
{
    // Reads the whole file and takes its bytes as UTF-8 text. The file name becomes the origin
    // that each parsing fault starts with.
    const std::vector<std::byte> contents = ReadWholeFile(fileName);
    return ParseProfile(std::string_view(reinterpret_cast<const char*>(contents.data()), contents.size()), fileName);
}

} // namespace handset
