// The record of why a device's start failed: one recorder per start
// callback, on the thread that runs it.
#include "platform/kernel/failure_record.h"

#include "platform/dispatch/dispatcher.h"

namespace platform {

namespace {

thread_local FailureRecorder* currentRecorder = nullptr;

} // namespace

FailureRecorder::FailureRecorder() : context_(ExecutionContext::Current().Id), previous_(currentRecorder)
{
    currentRecorder = this;
}

FailureRecorder::~FailureRecorder() { currentRecorder = previous_; }

void FailureRecorder::Note(FailureNote note)
{
    FailureRecorder* recorder = currentRecorder;
    if (recorder != nullptr && recorder->context_ == ExecutionContext::Current().Id) {
        recorder->last_ = std::move(note);
    }
}

NTSTATUS NoteIfFailed(std::string_view call, NTSTATUS status)
{
    if (!NT_SUCCESS(status) && currentRecorder != nullptr) {
        FailureRecorder::Note(FailureNote{FailureNote::Kind::Call, std::string(call), status});
    }
    return status;
}

} // namespace platform

void RecordFailedCheck(PCSTR Check, NTSTATUS Status)
{
    platform::FailureRecorder::Note(
        platform::FailureNote{platform::FailureNote::Kind::Check, Check != nullptr ? Check : "", Status});
}
