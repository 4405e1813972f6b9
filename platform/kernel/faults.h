// Failures on demand: a test arms an operation by name ("WdfCollectionAdd")
// to fail with a status, after letting a number of calls pass. The platform
// asks at each such operation whether it is to fail now. A test may also
// arm a call to run when an operation is reached, standing in for another
// processor doing something at that very moment.
#pragma once

#include "platform/kernel/ntstatus.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class Faults {
public:
    // The operation fails Count times with Status, after Skip calls succeed.
    void Arm(std::string operation, NTSTATUS status, int skip = 0, int count = 1);
    // Run is called once when the operation is next reached, after Skip
    // calls pass, before the operation does anything.
    void ArmCall(std::string operation, std::function<void()> run, int skip = 0);
    // The operation is reached: runs what is armed for it.
    void Reach(std::string_view operation);
    // The status to fail with now, or nothing (the operation is reached first).
    std::optional<NTSTATUS> Take(std::string_view operation);
    void Clear();

private:
    struct Armed {
        std::string Operation;
        NTSTATUS Status;
        int Skip;
        int Count;
    };
    struct ArmedCall {
        std::string Operation;
        std::function<void()> Run;
        int Skip;
    };
    std::mutex mutex_;
    std::vector<Armed> armed_;
    std::vector<ArmedCall> calls_;
    // Whether anything is armed: most runs arm nothing, and the operations
    // that ask are on every data path, so they need not take the lock to learn it.
    std::atomic<bool> anyArmed_{false};
};

} // namespace platform
