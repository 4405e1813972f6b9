// Verifier reports and the handlers that receive them.
#include "platform/verifier/verifier.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace platform {

// Gives the text used in the stderr line when no handler is installed. Any value outside the
// listed enumerators falls past the switch to "unknown rule".
const char* VerifierRuleName(VerifierRule rule)
{
    switch (rule) {
    case VerifierRule::InvalidHandle: return "invalid handle";
    case VerifierRule::UseAfterDelete: return "use after delete";
    case VerifierRule::WrongObjectType: return "wrong object type";
    case VerifierRule::DoubleDelete: return "double delete";
    case VerifierRule::NotDeletable: return "object not deletable";
    case VerifierRule::ReferenceUnderflow: return "reference underflow";
    case VerifierRule::Leak: return "leak";
    case VerifierRule::LockNotOwned: return "lock not owned";
    case VerifierRule::LockRecursion: return "lock recursion";
    case VerifierRule::Deadlock: return "deadlock";
    case VerifierRule::WaitAtRaisedLevel: return "wait at raised level";
    case VerifierRule::RequestOwnership: return "request ownership";
    case VerifierRule::InvalidParameter: return "invalid parameter";
    case VerifierRule::NetBufferListOwnership: return "net buffer list ownership";
    case VerifierRule::OidRequestOwnership: return "OID request ownership";
    case VerifierRule::CallAtRaisedLevel: return "call at raised level";
    case VerifierRule::UseAfterHalt: return "use after halt";
    }
    return "unknown rule";
}

void Verifier::Report(VerifierRule rule, std::string message)
{
    VerifierReport report{rule, std::move(message)};
    Handler handler;
    {
        // The report is stored, and the handler copied, under the mutex. The copy is then called
        // after the lock is released. A handler that itself calls Report, Reports, Clear or
        // SetHandler therefore does not block on this non-recursive mutex, and a concurrent
        // SetHandler cannot destroy the handler while it runs.
        std::lock_guard lock(mutex_);
        // Every report is kept, including those a handler receives, until Clear empties the list.
        reports_.push_back(report);
        handler = handler_;
    }
    if (handler) {
        handler(report);
    } else {
        // With no handler installed the report is still recorded, so Reports() sees it as well.
        std::fprintf(stderr, "verifier: %s: %s\n", VerifierRuleName(report.Rule), report.Message.c_str());
    }
}

Verifier::Handler Verifier::SetHandler(Handler handler)
{
    std::lock_guard lock(mutex_);
    // Handing back the replaced handler lets a caller put it back later, which is how
    // VerifierCapture restores what it displaced.
    return std::exchange(handler_, std::move(handler));
}

std::vector<VerifierReport> Verifier::Reports() const
{
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, so the caller can read it while other threads keep
    // reporting.
    return reports_;
}

void Verifier::Clear()
{
    std::lock_guard lock(mutex_);
    reports_.clear();
}

Verifier& GetVerifier()
{
    // A function-local static is built on first use, and its construction is thread-safe, so every
    // caller shares this one instance.
    static Verifier verifier;
    return verifier;
}

VerifierCapture::VerifierCapture()
{
    // The lambda holds this, so the handler must not outlive the capture; the destructor removes
    // it. The verifier's own list still receives each report, because Report stores it before
    // calling the handler.
    previous_ = GetVerifier().SetHandler([this](const VerifierReport& report) { reports_.push_back(report); });
}

// Each capture puts back the handler it replaced, so nested captures must end in the reverse order
// of their creation.
VerifierCapture::~VerifierCapture() { GetVerifier().SetHandler(std::move(previous_)); }

// Looks only at reports made while this capture was installed, not at the verifier's whole list.
bool VerifierCapture::Saw(VerifierRule rule) const
{
    return std::any_of(reports_.begin(), reports_.end(),
                       [rule](const VerifierReport& report) { return report.Rule == rule; });
}

} // namespace platform
