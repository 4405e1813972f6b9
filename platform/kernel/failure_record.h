// Why a device's start failed, as the platform saw it. While the Plug and
// Play manager runs one of a device's start callbacks (device add, prepare
// hardware, D0 entry), the framework notes each of its calls that failed and
// driver code notes a check of its own that refused the device; the last
// note is kept with the device node. A note changes no status: the driver's
// return value stays what its design gives, the note only says which call
// or check it came from.
#pragma once

#include "platform/kernel/ntstatus.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct FailureNote {
    enum class Kind { Call, Check };
    Kind What = Kind::Call;
    // The framework or kernel call by its name ("WdfUsbTargetDeviceCreate"),
    // or the check in the driver's words.
    std::string Text;
    NTSTATUS Status = STATUS_SUCCESS;
};

// Collects the notes of the execution context it is made in (a start
// callback): events the callback's waits run meanwhile have contexts of
// their own, and what fails in them is not the callback's doing.
class FailureRecorder {
public:
    FailureRecorder();
    ~FailureRecorder();
    FailureRecorder(const FailureRecorder&) = delete;
    FailureRecorder& operator=(const FailureRecorder&) = delete;

    // The last note, if any.
    const std::optional<FailureNote>& Last() const { return last_; }

    // Keeps the note when a recorder watches the running context.
    static void Note(FailureNote note);

private:
    std::uint64_t context_;
    FailureRecorder* previous_;
    std::optional<FailureNote> last_;
};

// Notes Status as the result of Call when it is a failure; returns it.
NTSTATUS NoteIfFailed(std::string_view call, NTSTATUS status);

} // namespace platform

// For driver code: a check of the driver's refused the device, and the
// driver returns Status for it. The platform keeps the words with the
// device node to say why its start failed; nothing else changes.
void RecordFailedCheck(PCSTR Check, NTSTATUS Status);
