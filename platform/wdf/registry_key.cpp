// Registry keys as framework objects and their value operations.
#include "platform/kernel/failure_record.h"
#include "platform/platform.h"
#include "platform/wdf/wdf_registry.h"

#include <cstring>

namespace platform::wdf {
namespace {

// Path is the full key path, and every value operation uses it.
class RegistryKey final : public Object {
public:
    RegistryKey() : Object(ObjectKind::RegistryKey) {}
    std::u16string Path;
    ACCESS_MASK Access = 0;
};

RegistryKey* Resolve(WDFKEY handle, const char* operation)
{
    return Platform::Current().Objects().ResolveAs<RegistryKey>(handle, ObjectKind::RegistryKey, operation);
}

Registry& TheRegistry() { return Platform::Current().Registry(); }

// A null name becomes an empty view.
std::u16string_view Name(PCUNICODE_STRING name) { return name != nullptr ? View(*name) : std::u16string_view(); }

} // namespace

// The key is opened, or with create made, in the registry first. It is wrapped as a framework
// object only on success, so on any failure *key stays null.
NTSTATUS OpenKeyObject(std::u16string_view path, bool create, ACCESS_MASK access, PWDF_OBJECT_ATTRIBUTES attributes,
                       WDFKEY* key)
{
    if (key == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *key = nullptr;
    NTSTATUS status = TheRegistry().OpenKey(path, create);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto object = std::make_unique<RegistryKey>();
    object->Path = std::u16string(path);
    object->Access = access;
    RegistryKey* raw = object.get();
    status = Platform::Current().Objects().Insert(std::move(object), attributes);
    if (NT_SUCCESS(status)) {
        *key = static_cast<WDFKEY>(raw->Handle());
    }
    return status;
}

} // namespace platform::wdf

using platform::RegistryValue;
using platform::wdf::RegistryKey;

namespace {

// Example: a parent whose Path is A\B and the name C give A\B\C. With no parent, the name is taken
// as the whole path. A parent handle that does not resolve gives STATUS_INVALID_HANDLE.
NTSTATUS OpenBelow(WDFKEY ParentKey, PCUNICODE_STRING KeyName, bool create, ACCESS_MASK access,
                   PWDF_OBJECT_ATTRIBUTES attributes, WDFKEY* Key)
{
    if (KeyName == nullptr || Key == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string path;
    if (ParentKey != nullptr) {
        RegistryKey* parent = platform::wdf::Resolve(ParentKey, "WdfRegistryOpenKey");
        if (parent == nullptr) {
            return STATUS_INVALID_HANDLE;
        }
        path = parent->Path + u"\\";
    }
    path += platform::View(*KeyName);
    return platform::wdf::OpenKeyObject(path, create, access, attributes, Key);
}

} // namespace

NTSTATUS WdfRegistryOpenKey(WDFKEY ParentKey, PCUNICODE_STRING KeyName, ACCESS_MASK DesiredAccess,
                            PWDF_OBJECT_ATTRIBUTES KeyAttributes, WDFKEY* Key)
{
    return OpenBelow(ParentKey, KeyName, false, DesiredAccess, KeyAttributes, Key);
}

NTSTATUS WdfRegistryCreateKey(WDFKEY ParentKey, PCUNICODE_STRING KeyName, ACCESS_MASK DesiredAccess, ULONG,
                              PULONG CreateDisposition, PWDF_OBJECT_ATTRIBUTES KeyAttributes, WDFKEY* Key)
{
    constexpr ULONG REG_CREATED_NEW_KEY = 1;
    constexpr ULONG REG_OPENED_EXISTING_KEY = 2;
    // Existence must be checked before the open, because an open with create makes the key exist.
    // If the parent does not resolve, OpenBelow fails and the disposition is not written.
    bool existed = false;
    if (KeyName != nullptr) {
        std::u16string path;
        if (ParentKey != nullptr) {
            if (RegistryKey* parent = platform::wdf::Resolve(ParentKey, "WdfRegistryCreateKey")) {
                path = parent->Path + u"\\";
            }
        }
        existed = platform::wdf::TheRegistry().KeyExists(path + std::u16string(platform::View(*KeyName)));
    }
    const NTSTATUS status = OpenBelow(ParentKey, KeyName, true, DesiredAccess, KeyAttributes, Key);
    // Example: creating a key that was already there reports REG_OPENED_EXISTING_KEY (2), and a
    // new one reports REG_CREATED_NEW_KEY (1).
    if (NT_SUCCESS(status) && CreateDisposition != nullptr) {
        *CreateDisposition = existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
    }
    return status;
}

// Deletes only the framework object; the key and its values stay in the registry.
void WdfRegistryClose(WDFKEY Key)
{
    if (RegistryKey* key = platform::wdf::Resolve(Key, "WdfRegistryClose")) {
        platform::Platform::Current().Objects().Delete(*key);
    }
}

NTSTATUS WdfRegistryQueryULong(WDFKEY Key, PCUNICODE_STRING ValueName, PULONG Value)
{
    RegistryKey* key = platform::wdf::Resolve(Key, "WdfRegistryQueryULong");
    if (key == nullptr || Value == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    RegistryValue value;
    const NTSTATUS status = platform::wdf::TheRegistry().QueryValue(key->Path, platform::wdf::Name(ValueName), &value);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A value that AsDword cannot read as a DWORD gives STATUS_OBJECT_TYPE_MISMATCH, and *Value is
    // not written.
    const auto dword = value.AsDword();
    if (!dword) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    *Value = *dword;
    return STATUS_SUCCESS;
}

NTSTATUS WdfRegistryAssignULong(WDFKEY Key, PCUNICODE_STRING ValueName, ULONG Value)
{
    RegistryKey* key = platform::wdf::Resolve(Key, "WdfRegistryAssignULong");
    if (key == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // A failed set is recorded under this operation's name, then returned to the caller.
    return platform::NoteIfFailed("WdfRegistryAssignULong",
                                  platform::wdf::TheRegistry().SetValue(key->Path, platform::wdf::Name(ValueName),
                                                                        RegistryValue::Dword(Value)));
}

NTSTATUS WdfRegistryQueryUnicodeString(WDFKEY Key, PCUNICODE_STRING ValueName, PUSHORT ValueByteLength,
                                       PUNICODE_STRING Value)
{
    RegistryKey* key = platform::wdf::Resolve(Key, "WdfRegistryQueryUnicodeString");
    if (key == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    RegistryValue value;
    const NTSTATUS status = platform::wdf::TheRegistry().QueryValue(key->Path, platform::wdf::Name(ValueName), &value);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const auto text = value.AsString();
    if (!text) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    // Lengths are in bytes without a terminator. Example: five characters are 10 bytes. A string
    // of 32768 or more characters cannot fit a USHORT length and overflows.
    const std::size_t bytes = text->size() * sizeof(WCHAR);
    if (bytes > 0xFFFF) {
        return STATUS_BUFFER_OVERFLOW;
    }
    // The length is reported before the buffer check, so a caller can size a buffer first; a null
    // Value makes this a size-only query that succeeds.
    if (ValueByteLength != nullptr) {
        *ValueByteLength = static_cast<USHORT>(bytes);
    }
    if (Value == nullptr) {
        return STATUS_SUCCESS;
    }
    if (bytes > Value->MaximumLength || (bytes != 0 && Value->Buffer == nullptr)) {
        return STATUS_BUFFER_OVERFLOW;
    }
    if (bytes != 0) {
        std::memcpy(Value->Buffer, text->data(), bytes);
    }
    // Only Length is set; MaximumLength is left alone, and no terminator is added.
    Value->Length = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

NTSTATUS WdfRegistryAssignUnicodeString(WDFKEY Key, PCUNICODE_STRING ValueName, PCUNICODE_STRING Value)
{
    RegistryKey* key = platform::wdf::Resolve(Key, "WdfRegistryAssignUnicodeString");
    if (key == nullptr || Value == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return platform::wdf::TheRegistry().SetValue(key->Path, platform::wdf::Name(ValueName),
                                                 RegistryValue::String(platform::View(*Value)));
}

NTSTATUS WdfRegistryQueryValue(WDFKEY Key, PCUNICODE_STRING ValueName, ULONG ValueLength, PVOID Value,
                               PULONG ValueLengthQueried, PULONG ValueType)
{
    RegistryKey* key = platform::wdf::Resolve(Key, "WdfRegistryQueryValue");
    if (key == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    RegistryValue value;
    const NTSTATUS status = platform::wdf::TheRegistry().QueryValue(key->Path, platform::wdf::Name(ValueName), &value);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Length and type are reported before the size check, so a caller that gets
    // STATUS_BUFFER_OVERFLOW knows how much to allocate. A value with no data succeeds even with a
    // null buffer.
    if (ValueLengthQueried != nullptr) {
        *ValueLengthQueried = static_cast<ULONG>(value.Data.size());
    }
    if (ValueType != nullptr) {
        *ValueType = value.Type;
    }
    if (value.Data.size() > ValueLength || (Value == nullptr && !value.Data.empty())) {
        return STATUS_BUFFER_OVERFLOW;
    }
    if (!value.Data.empty()) {
        std::memcpy(Value, value.Data.data(), value.Data.size());
    }
    return STATUS_SUCCESS;
}

NTSTATUS WdfRegistryAssignValue(WDFKEY Key, PCUNICODE_STRING ValueName, ULONG ValueType, ULONG ValueLength,
                                PVOID Value)
{
    RegistryKey* key = platform::wdf::Resolve(Key, "WdfRegistryAssignValue");
    // A null buffer is allowed only with zero length, which stores an empty value of the given
    // type.
    if (key == nullptr || (Value == nullptr && ValueLength != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The caller's bytes are copied into the stored value, so the buffer is not needed after the
    // call returns.
    const auto* bytes = static_cast<const std::byte*>(Value);
    return platform::NoteIfFailed("WdfRegistryAssignValue",
                                  platform::wdf::TheRegistry().SetValue(
                                      key->Path, platform::wdf::Name(ValueName),
                                      RegistryValue{ValueType, std::vector<std::byte>(bytes, bytes + ValueLength)}));
}

NTSTATUS WdfRegistryRemoveValue(WDFKEY Key, PCUNICODE_STRING ValueName)
{
    RegistryKey* key = platform::wdf::Resolve(Key, "WdfRegistryRemoveValue");
    if (key == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The registry's status is returned unchanged.
    return platform::wdf::TheRegistry().DeleteValue(key->Path, platform::wdf::Name(ValueName));
}
