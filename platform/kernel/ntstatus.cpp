// Names of the statuses, for transcripts, tool output and verifier reports.
#include "platform/kernel/ntstatus.h"

#include "platform/kernel/name_table.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace {

using NamedStatus = platform::NamedValue<NTSTATUS>;

// NameIn returns the first entry with the value, and ValueIn the first whose name matches exactly,
// case included, so "status_success" is found only if it parses as a number.
constexpr std::array kStatusNames = {
    NamedStatus{STATUS_SUCCESS, "STATUS_SUCCESS"},
    NamedStatus{STATUS_TIMEOUT, "STATUS_TIMEOUT"},
    NamedStatus{STATUS_PENDING, "STATUS_PENDING"},
    NamedStatus{STATUS_BUFFER_OVERFLOW, "STATUS_BUFFER_OVERFLOW"},
    NamedStatus{STATUS_NO_MORE_ENTRIES, "STATUS_NO_MORE_ENTRIES"},
    NamedStatus{STATUS_UNSUCCESSFUL, "STATUS_UNSUCCESSFUL"},
    NamedStatus{STATUS_NOT_IMPLEMENTED, "STATUS_NOT_IMPLEMENTED"},
    NamedStatus{STATUS_INVALID_HANDLE, "STATUS_INVALID_HANDLE"},
    NamedStatus{STATUS_INVALID_PARAMETER, "STATUS_INVALID_PARAMETER"},
    NamedStatus{STATUS_NO_SUCH_DEVICE, "STATUS_NO_SUCH_DEVICE"},
    NamedStatus{STATUS_INVALID_DEVICE_REQUEST, "STATUS_INVALID_DEVICE_REQUEST"},
    NamedStatus{STATUS_ACCESS_DENIED, "STATUS_ACCESS_DENIED"},
    NamedStatus{STATUS_BUFFER_TOO_SMALL, "STATUS_BUFFER_TOO_SMALL"},
    NamedStatus{STATUS_OBJECT_TYPE_MISMATCH, "STATUS_OBJECT_TYPE_MISMATCH"},
    NamedStatus{STATUS_OBJECT_NAME_INVALID, "STATUS_OBJECT_NAME_INVALID"},
    NamedStatus{STATUS_OBJECT_NAME_NOT_FOUND, "STATUS_OBJECT_NAME_NOT_FOUND"},
    NamedStatus{STATUS_OBJECT_NAME_COLLISION, "STATUS_OBJECT_NAME_COLLISION"},
    NamedStatus{STATUS_OBJECT_PATH_NOT_FOUND, "STATUS_OBJECT_PATH_NOT_FOUND"},
    NamedStatus{STATUS_INSUFFICIENT_RESOURCES, "STATUS_INSUFFICIENT_RESOURCES"},
    NamedStatus{STATUS_DEVICE_NOT_CONNECTED, "STATUS_DEVICE_NOT_CONNECTED"},
    NamedStatus{STATUS_NOT_SUPPORTED, "STATUS_NOT_SUPPORTED"},
    NamedStatus{STATUS_IO_TIMEOUT, "STATUS_IO_TIMEOUT"},
    NamedStatus{STATUS_DEVICE_DATA_ERROR, "STATUS_DEVICE_DATA_ERROR"},
    NamedStatus{STATUS_DELETE_PENDING, "STATUS_DELETE_PENDING"},
    NamedStatus{STATUS_INTERNAL_ERROR, "STATUS_INTERNAL_ERROR"},
    NamedStatus{STATUS_CANCELLED, "STATUS_CANCELLED"},
    NamedStatus{STATUS_INVALID_DEVICE_STATE, "STATUS_INVALID_DEVICE_STATE"},
    NamedStatus{STATUS_DEVICE_DOES_NOT_EXIST, "STATUS_DEVICE_DOES_NOT_EXIST"},
    NamedStatus{STATUS_INVALID_BUFFER_SIZE, "STATUS_INVALID_BUFFER_SIZE"},
    NamedStatus{STATUS_DEVICE_ENUMERATION_ERROR, "STATUS_DEVICE_ENUMERATION_ERROR"},
    NamedStatus{STATUS_PAUSED, "STATUS_PAUSED"},
};

} // namespace

// A status missing from the table prints as its 32 bits in eight upper-case hex digits, such as
// "0x0000ABCD"; the 16-byte buffer holds those 10 characters and the terminator.
std::string NtStatusName(NTSTATUS status)
{
    if (const char* name = platform::NameIn(kStatusNames, status)) {
        return name;
    }
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(status));
    return text;
}

bool NtStatusFromName(const std::string& text, NTSTATUS* status)
{
    if (platform::ValueIn(kStatusNames, text, status)) {
        return true;
    }
    // Needed because strtoull on an empty string converts nothing, yet leaves end on the
    // terminator, which would pass the test below as 0.
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    // Base 0 reads "0x1F" as hex, "017" as octal and "31" as decimal; leading spaces are skipped,
    // trailing text fails the *end test, and overflow or a value such as "-1" comes out above
    // 0xFFFFFFFF and is refused.
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (end == nullptr || *end != '\0' || value > 0xFFFFFFFFull) {
        return false;
    }
    *status = static_cast<NTSTATUS>(static_cast<ULONG>(value));
    return true;
}
