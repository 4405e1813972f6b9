// Failures on demand.
#include "platform/kernel/faults.h"

#include "platform/kernel/failure_record.h"

#include <algorithm>

namespace platform {

// Entries for one operation are kept in arming order and only the first is consulted on each call,
// so a second Arm for it waits until the first is used up.
void Faults::Arm(std::string operation, NTSTATUS status, int skip, int count)
{
    std::lock_guard lock(mutex_);
    armed_.push_back(Armed{std::move(operation), status, skip, count});
    anyArmed_.store(true, std::memory_order_release);
}

void Faults::ArmCall(std::string operation, std::function<void()> run, int skip)
{
    std::lock_guard lock(mutex_);
    calls_.push_back(ArmedCall{std::move(operation), std::move(run), skip});
    anyArmed_.store(true, std::memory_order_release);
}

// Only the first call armed for the operation counts: while its Skip is above zero each reach
// lowers it by one and runs nothing, so with Skip 2 the third reach runs it, once.
void Faults::Reach(std::string_view operation)
{
    if (!anyArmed_.load(std::memory_order_acquire)) {
        return;
    }
    std::function<void()> run;
    {
        std::lock_guard lock(mutex_);
        for (auto it = calls_.begin(); it != calls_.end(); ++it) {
            if (it->Operation != operation) {
                continue;
            }
            if (it->Skip > 0) {
                --it->Skip;
                return;
            }
            // Moved out before erase destroys the entry; the flag is recomputed so that emptying
            // both lists lets later operations skip the lock again.
            run = std::move(it->Run);
            calls_.erase(it);
            anyArmed_.store(!armed_.empty() || !calls_.empty(), std::memory_order_release);
            break;
        }
    }
    // Outside the lock: the call may reach armed operations itself.
    if (run) {
        run();
    }
}

std::optional<NTSTATUS> Faults::Take(std::string_view operation)
{
    if (!anyArmed_.load(std::memory_order_acquire)) {
        return std::nullopt;
    }
    // Armed calls run first, so a call armed on the same operation acts before the status is
    // chosen, and whatever it arms or clears is seen by the lookup below.
    Reach(operation);
    std::lock_guard lock(mutex_);
    for (auto it = armed_.begin(); it != armed_.end(); ++it) {
        if (it->Operation != operation) {
            continue;
        }
        if (it->Skip > 0) {
            --it->Skip;
            return std::nullopt;
        }
        const NTSTATUS status = it->Status;
        // The armed call fails as a real one would, and is noted as one.
        NoteIfFailed(operation, status);
        // A Count of 0 or less still fails once, since it is tested only after failing; Count 3
        // fails three calls in a row.
        if (--it->Count <= 0) {
            armed_.erase(it);
            anyArmed_.store(!armed_.empty() || !calls_.empty(), std::memory_order_release);
        }
        return status;
    }
    return std::nullopt;
}

void Faults::Clear()
{
    std::lock_guard lock(mutex_);
    armed_.clear();
    calls_.clear();
    anyArmed_.store(false, std::memory_order_release);
}

} // namespace platform
