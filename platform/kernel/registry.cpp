// The in-memory registry and its JSON form.
#include "platform/kernel/registry.h"

#include "platform/json_syntax.h"
#include "platform/platform.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace platform {

// Stores the ULONG as four little-endian bytes whatever the host order: 0x12345678 becomes 78 56
// 34 12.
RegistryValue RegistryValue::Dword(ULONG value)
{
    RegistryValue result{REG_DWORD, std::vector<std::byte>(sizeof(ULONG))};
    for (std::size_t i = 0; i < sizeof(ULONG); ++i) {
        result.Data[i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
    }
    return result;
}

// Stores UTF-16 units low byte first and ends with a two-byte NUL, so u"ab" becomes 61 00 62 00 00
// 00 and an empty string two zero bytes.
RegistryValue RegistryValue::String(std::u16string_view text)
{
    RegistryValue result{REG_SZ, {}};
    result.Data.reserve((text.size() + 1) * 2);
    for (WCHAR c : text) {
        result.Data.push_back(static_cast<std::byte>(c & 0xFF));
        result.Data.push_back(static_cast<std::byte>(c >> 8));
    }
    result.Data.push_back(std::byte{0});
    result.Data.push_back(std::byte{0});
    return result;
}

std::optional<ULONG> RegistryValue::AsDword() const
{
    // Any other type, or a length other than 4 bytes, yields nothing, so a REG_DWORD stored with 2
    // bytes is not read as a number.
    if (Type != REG_DWORD || Data.size() != sizeof(ULONG)) {
        return std::nullopt;
    }
    ULONG value = 0;
    for (std::size_t i = 0; i < sizeof(ULONG); ++i) {
        value |= static_cast<ULONG>(std::to_integer<unsigned>(Data[i])) << (8 * i);
    }
    return value;
}

std::optional<std::u16string> RegistryValue::AsString() const
{
    if (Type != REG_SZ && Type != REG_EXPAND_SZ) {
        return std::nullopt;
    }
    std::u16string text;
    // Reads byte pairs up to the first NUL or the end of the data; a missing terminator is
    // accepted and an odd last byte is ignored.
    for (std::size_t i = 0; i + 1 < Data.size(); i += 2) {
        const auto c = static_cast<WCHAR>(std::to_integer<unsigned>(Data[i]) |
                                          std::to_integer<unsigned>(Data[i + 1]) << 8);
        if (c == u'\0') {
            break;
        }
        text.push_back(c);
    }
    return text;
}

// Only ASCII a to z are upper-cased and every other character compares exactly, so Folded keys
// match case-insensitively for ASCII only.
Registry::Folded Registry::Fold(std::u16string_view text)
{
    Folded folded{std::u16string(text)};
    for (WCHAR& c : folded.Key) {
        if (c >= u'a' && c <= u'z') {
            c = static_cast<WCHAR>(c - 32);
        }
    }
    return folded;
}

std::u16string Registry::Normalize(std::u16string_view path)
{
    std::u16string result;
    for (WCHAR c : path) {
        if (c == u'\\' && (result.empty() || result.back() == u'\\')) {
            if (result.empty()) {
                result.push_back(c);
            }
            continue;
        }
        result.push_back(c);
    }
    while (result.size() > 1 && result.back() == u'\\') {
        result.pop_back();
    }
    return result;
}

std::optional<NTSTATUS> Registry::OpenFailure(const Folded& path) const
{
    // Only an exact path matches: a failure armed for \A leaves \A\B alone, and the earliest armed
    // entry wins.
    for (const auto& failure : openFailures_) {
        if (failure.Path == path) {
            return failure.Status;
        }
    }
    return std::nullopt;
}

NTSTATUS Registry::OpenKey(std::u16string_view path, bool create)
{
    const std::u16string normal = Normalize(path);
    if (normal.empty() || normal.front() != u'\\') {
        return STATUS_OBJECT_NAME_INVALID;
    }
    std::lock_guard lock(mutex_);
    const Folded folded = Fold(normal);
    // Checked before existence, so an armed failure makes an existing key fail to open as well.
    if (auto failure = OpenFailure(folded)) {
        return *failure;
    }
    if (keys_.contains(folded)) {
        return STATUS_SUCCESS;
    }
    if (!create) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // Make the key and every key above it.
    for (std::size_t at = normal.find(u'\\', 1); ; at = normal.find(u'\\', at + 1)) {
        const std::u16string prefix = normal.substr(0, at);
        keys_.try_emplace(Fold(prefix), Key{prefix, {}});
        if (at == std::u16string::npos) {
            break;
        }
    }
    return STATUS_SUCCESS;
}

bool Registry::KeyExists(std::u16string_view path) const
{
    std::lock_guard lock(mutex_);
    // Sees keys only, so failures armed by FailOpen do not make it return false.
    return keys_.contains(Fold(Normalize(path)));
}

NTSTATUS Registry::QueryValue(std::u16string_view path, std::u16string_view name, RegistryValue* value) const
{
    std::lock_guard lock(mutex_);
    const auto key = keys_.find(Fold(Normalize(path)));
    if (key == keys_.end()) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // A missing key and a missing value give the same status, so the status alone cannot tell them
    // apart.
    const auto found = key->second.Values.find(Fold(name));
    if (found == key->second.Values.end()) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    *value = found->second.Value;
    return STATUS_SUCCESS;
}

std::optional<NTSTATUS> Registry::WriteFailure(const Folded& path, const Folded& name) const
{
    for (const auto& failure : writeFailures_) {
        // A failure armed with no Name matches every value of that exact key.
        if (failure.Path == path && (!failure.Name || *failure.Name == name)) {
            return failure.Status;
        }
    }
    return std::nullopt;
}

NTSTATUS Registry::SetValue(std::u16string_view path, std::u16string_view name, RegistryValue value)
{
    std::lock_guard lock(mutex_);
    const Folded folded = Fold(Normalize(path));
    const Folded foldedName = Fold(name);
    if (auto failure = WriteFailure(folded, foldedName)) {
        return *failure;
    }
    // The key is not created here; callers open it with create first, as RtlWriteRegistryValue
    // does.
    const auto key = keys_.find(folded);
    if (key == keys_.end()) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // Replacing a value also replaces its stored name, so writing "foo" over "FOO" makes it list
    // as "foo".
    key->second.Values.insert_or_assign(foldedName, NamedValue{std::u16string(name), std::move(value)});
    return STATUS_SUCCESS;
}

NTSTATUS Registry::DeleteValue(std::u16string_view path, std::u16string_view name)
{
    std::lock_guard lock(mutex_);
    const Folded folded = Fold(Normalize(path));
    const Folded foldedName = Fold(name);
    // Failures armed with FailWrite refuse deletions as they refuse writes.
    if (auto failure = WriteFailure(folded, foldedName)) {
        return *failure;
    }
    const auto key = keys_.find(folded);
    if (key == keys_.end() || key->second.Values.erase(foldedName) == 0) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    return STATUS_SUCCESS;
}

std::vector<std::u16string> Registry::ValueNames(std::u16string_view path) const
{
    std::lock_guard lock(mutex_);
    std::vector<std::u16string> names;
    // A missing key gives an empty list, the same as a key with no values.
    const auto key = keys_.find(Fold(Normalize(path)));
    if (key != keys_.end()) {
        for (const auto& [folded, named] : key->second.Values) {
            names.push_back(named.Name);
        }
    }
    return names;
}

std::vector<std::u16string> Registry::KeysBelow(std::u16string_view path) const
{
    std::lock_guard lock(mutex_);
    // Keys are ordered by their folded paths, so those below one lie together.
    const Folded prefix = Fold(Normalize(path) + u"\\");
    std::vector<std::u16string> paths;
    // The trailing backslash in the prefix keeps \A\BC out of the keys below \A\B and leaves the
    // key itself out; keys at every depth below are listed, not only direct children.
    for (auto key = keys_.lower_bound(prefix);
         key != keys_.end() && key->first.Key.compare(0, prefix.Key.size(), prefix.Key) == 0; ++key) {
        paths.push_back(key->second.Path);
    }
    return paths;
}

// Failures stay until ClearFailures, and when a path is armed twice the first status wins.
void Registry::FailOpen(std::u16string_view path, NTSTATUS status)
{
    std::lock_guard lock(mutex_);
    openFailures_.push_back(Failure{Fold(Normalize(path)), std::nullopt, status});
}

void Registry::FailWrite(std::u16string_view path, std::u16string_view name, NTSTATUS status)
{
    std::lock_guard lock(mutex_);
    std::optional<Folded> folded;
    // An empty name arms the failure for every value under the path.
    if (!name.empty()) {
        folded = Fold(name);
    }
    writeFailures_.push_back(Failure{Fold(Normalize(path)), folded, status});
}

void Registry::ClearFailures()
{
    std::lock_guard lock(mutex_);
    openFailures_.clear();
    writeFailures_.clear();
}

namespace {

// Two lower-case digits per byte with no separators: bytes 0A FF give "0aff".
std::string ToHex(const std::vector<std::byte>& data)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::byte b : data) {
        const auto v = std::to_integer<unsigned>(b);
        text.push_back(kDigits[v >> 4]);
        text.push_back(kDigits[v & 15]);
    }
    return text;
}

// Takes either case and skips spaces, colons and commas anywhere, even inside a byte ("a b" gives
// 0xAB); an odd digit count or any other character fails, and an empty string gives no bytes.
std::optional<std::vector<std::byte>> FromHex(const std::string& text)
{
    std::vector<std::byte> data;
    int high = -1;
    for (char c : text) {
        int v = -1;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else if (c == ' ' || c == ':' || c == ',') {
            continue;
        } else {
            return std::nullopt;
        }
        if (high < 0) {
            high = v;
        } else {
            data.push_back(static_cast<std::byte>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) {
        return std::nullopt;
    }
    return data;
}

RegistryValue ValueFromJson(const nlohmann::json& json, const std::string& where)
{
    if (json.is_number_unsigned() || json.is_number_integer()) {
        // Checked before reading as unsigned, where -1 would wrap to a huge number; fractions,
        // booleans and null match no branch and reach the error at the end.
        if (json.is_number_integer() && json.get<long long>() < 0) {
            throw std::runtime_error(where + ": a REG_DWORD value must lie in 0..4294967295");
        }
        const auto number = json.get<unsigned long long>();
        if (number > 0xFFFFFFFFull) {
            throw std::runtime_error(where + ": a REG_DWORD value must lie in 0..4294967295");
        }
        return RegistryValue::Dword(static_cast<ULONG>(number));
    }
    if (json.is_string()) {
        return RegistryValue::String(Utf8ToUtf16(json.get<std::string>()));
    }
    // A negative or fractional "type" fails this test and gets the general message rather than the
    // range one.
    if (json.is_object() && json.contains("type") && json["type"].is_number_unsigned() &&
        json.contains("hex") && json["hex"].is_string()) {
        auto data = FromHex(json["hex"].get<std::string>());
        if (!data) {
            throw std::runtime_error(where + ": \"hex\" is not a string of hex bytes");
        }
        const auto type = json["type"].get<unsigned long long>();
        if (type > 0xFFFFFFFFull) {
            throw std::runtime_error(where + ": \"type\" is out of range");
        }
        return RegistryValue{static_cast<ULONG>(type), std::move(*data)};
    }
    throw std::runtime_error(where + ": a value is a number, a string or {\"type\": N, \"hex\": \"...\"}");
}

} // namespace

void Registry::LoadJsonText(std::string_view text, const std::string& origin)
{
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& error) {
        throw std::runtime_error(origin + ": not valid JSON: " + JsonErrorText(error));
    }
    if (!document.is_object()) {
        throw std::runtime_error(origin + ": the registry is an object of key paths");
    }
    // Built in a separate registry and swapped in only once every key and value has parsed, so a
    // throw leaves the current keys as they were; the failures armed on this registry are neither
    // used while loading nor dropped.
    Registry loaded;
    for (const auto& [path, values] : document.items()) {
        const std::string where = origin + ": key \"" + path + "\"";
        if (!values.is_object()) {
            throw std::runtime_error(where + ": a key is an object of values");
        }
        const std::u16string keyPath = Utf8ToUtf16(path);
        // Nothing is armed on the fresh registry, so this fails only for a path without a leading
        // backslash; JSON keys that differ only in ASCII case fold to one key and merge their
        // values.
        if (!NT_SUCCESS(loaded.OpenKey(keyPath, true))) {
            throw std::runtime_error(where + ": a key path starts with \\");
        }
        for (const auto& [name, value] : values.items()) {
            loaded.SetValue(keyPath, Utf8ToUtf16(name), ValueFromJson(value, where + " value \"" + name + "\""));
        }
    }
    std::lock_guard lock(mutex_);
    // The whole key set is replaced, not merged with what was there.
    keys_ = std::move(loaded.keys_);
}

void Registry::LoadJson(const std::string& fileName)
{
    std::error_code ignored;
    // Tested first so that a folder gets its own message rather than a read error.
    if (std::filesystem::is_directory(fileName, ignored)) {
        throw std::runtime_error(fileName + ": is a folder, not a registry file");
    }
    std::ifstream in(fileName, std::ios::binary);
    if (!in) {
        throw std::runtime_error(fileName + ": cannot be read: " + std::strerror(errno));
    }
    std::stringstream text;
    text << in.rdbuf();
    LoadJsonText(text.str(), fileName);
}

std::string Registry::SaveJsonText() const
{
    std::lock_guard lock(mutex_);
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    // The hardware hive is rebuilt at every start of a machine (the device
    // map among it): it is not kept.
    const Folded hardware = Fold(u"\\Registry\\Machine\\Hardware");
    for (const auto& [folded, key] : keys_) {
        // Keys without values are not written and come back on load only as ancestors of a saved
        // key; the hardware test matches whole path components, so \Registry\Machine\HardwareX is
        // kept.
        if (key.Values.empty() || (folded.Key.size() >= hardware.Key.size() &&
                                   folded.Key.compare(0, hardware.Key.size(), hardware.Key) == 0 &&
                                   (folded.Key.size() == hardware.Key.size() || folded.Key[hardware.Key.size()] == u'\\'))) {
            continue;
        }
        nlohmann::ordered_json values = nlohmann::ordered_json::object();
        for (const auto& [foldedName, named] : key.Values) {
            const std::string name = Utf16ToUtf8(named.Name);
            // A 4-byte REG_DWORD becomes a JSON number and a REG_SZ a string cut at its first NUL;
            // REG_EXPAND_SZ and every other type, short REG_DWORDs included, go out as type and
            // hex, which ValueFromJson reads back byte for byte.
            if (auto dword = named.Value.AsDword()) {
                values[name] = *dword;
            } else if (auto text = named.Value.AsString(); text && named.Value.Type == REG_SZ) {
                values[name] = Utf16ToUtf8(*text);
            } else {
                values[name] = {{"type", named.Value.Type}, {"hex", ToHex(named.Value.Data)}};
            }
        }
        document[Utf16ToUtf8(key.Path)] = std::move(values);
    }
    // Keys follow folded-path order, with a two-space indent and a final newline.
    return document.dump(2) + "\n";
}

void Registry::SaveJson(const std::string& fileName) const
{
    const std::string text = SaveJsonText();
    // Written beside the target and renamed, so a failed save leaves the old file whole.
    const std::string temporary = fileName + ".tmp";
    {
        // The stream is closed on leaving this scope, before the rename.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out || !(out << text) || !out.flush()) {
            throw std::runtime_error(fileName + ": cannot be written: " + std::strerror(errno));
        }
    }
    if (std::rename(temporary.c_str(), fileName.c_str()) != 0) {
        // On a failed rename the temporary file is removed, so only the old file remains.
        std::remove(temporary.c_str());
        throw std::runtime_error(fileName + ": cannot be written: " + std::strerror(errno));
    }
}

} // namespace platform

namespace {

std::u16string RelativePath(ULONG relativeTo, PCWSTR path)
{
    // A null path counts as empty: with a base it names the base key itself, and with
    // RTL_REGISTRY_ABSOLUTE it gives an empty path that both callers refuse.
    const std::u16string_view tail = path != nullptr ? std::u16string_view(path) : std::u16string_view();
    std::u16string_view base;
    switch (relativeTo) {
    case RTL_REGISTRY_ABSOLUTE: return std::u16string(tail);
    case RTL_REGISTRY_SERVICES: base = platform::kServicesKey; break;
    case RTL_REGISTRY_CONTROL: base = platform::kControlKey; break;
    case RTL_REGISTRY_WINDOWS_NT: base = platform::kWindowsNtKey; break;
    case RTL_REGISTRY_DEVICEMAP: base = platform::kDeviceMapKey; break;
    // Any other RelativeTo gives an empty path, which both callers turn into
    // STATUS_INVALID_PARAMETER.
    default: return {};
    }
    std::u16string full(base);
    // A tail that starts with a backslash leaves a double one here, which Normalize later
    // collapses; RTL_REGISTRY_SERVICES with Foo\Parameters becomes the services key followed by
    // \Foo\Parameters.
    if (!tail.empty()) {
        full += u'\\';
        full += tail;
    }
    return full;
}

} // namespace

NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType,
                               PVOID ValueData, ULONG ValueLength)
{
    const std::u16string path = RelativePath(RelativeTo, Path);
    // A null ValueData is accepted only with length 0, which stores an empty value.
    if (path.empty() || ValueName == nullptr || (ValueData == nullptr && ValueLength != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    auto& registry = platform::Platform::Current().Registry();
    // Creates the key and every key above it, so writing to a new path succeeds; an open failure
    // armed on that path stops the call before the write.
    NTSTATUS status = registry.OpenKey(path, true);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const auto* bytes = static_cast<const std::byte*>(ValueData);
    // The type is stored as given without checking it against the length, so a REG_DWORD of 2
    // bytes is kept, and AsDword later yields nothing for it.
    platform::RegistryValue value{ValueType, std::vector<std::byte>(bytes, bytes + ValueLength)};
    return registry.SetValue(path, ValueName, std::move(value));
}

NTSTATUS RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName)
{
    const std::u16string path = RelativePath(RelativeTo, Path);
    if (path.empty() || ValueName == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto& registry = platform::Platform::Current().Registry();
    // Opened without create, so deleting from a missing key returns STATUS_OBJECT_NAME_NOT_FOUND
    // and creates nothing.
    NTSTATUS status = registry.OpenKey(path, false);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return registry.DeleteValue(path, ValueName);
}
