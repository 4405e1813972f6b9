// The transcript of a scenario run: as text, a line for each step and for
// what it brought, as the run goes; as JSON, one record for each step,
// printed as one document at the end. Failed expectations go in both.
#pragma once

#include "handset/handset.h"
#include "tools/scenario_model.h"

#include <iosfwd>
#include <map>
#include <string>
#include <vector>

namespace x9tr::scenario {

// Bytes that differ from the expected ones, for a failure line: short data
// whole, long data by its lengths and the first bytes where the two part.
std::string Mismatch(const char* what, const Bytes& expected, const Bytes& got);

// A USB status in the JSON wire log (one place, so that every entry writes it alike).
ojson WireStatusJson(USBD_STATUS status);

class Transcript {
public:
    Transcript(const Scenario& scenario, const ScenarioOptions& options, std::ostream& out);

    // A step starts at this time (from the start of the run); Line, Failure
    // and Report then belong to it until EndStep.
    void BeginStep(const Step& step, LONGLONG startedAt);
    void EndStep();

    // One more line about the current step (text only).
    void Line(const std::string& text);
    // An expectation of the current step that did not hold.
    void Failure(const std::string& text);
    // A request of Started, completed as Done and reported on Step (the
    // "wait" step of an overlapped request), checked against Step's expectations.
    void Report(const Step& step, const Step& started, LONGLONG startedAt, const Completion& done);
    // A network step's completion (net.send, net.oid, net.pause,
    // net.restart, net.set-power), checked against Step's expectations.
    void ReportNetwork(const Step& step, const Step& started, LONGLONG startedAt, const NetCompletion& done);
    // A frame the stack received, and a block the handset took on its
    // network function's bulk OUT pipe, during the current step.
    void ReceivedFrame(const Bytes& frame, LONGLONG at);
    void HandsetBlock(const handset::NtbBlock& block);
    // The frames the stack received since the last check, against a net.received step's.
    void CheckFrames(const std::vector<NetFrame>& expected, const std::vector<Bytes>& got);
    // A transfer the handset saw, at this time from the start of the run.
    void Wire(const handset::Handset::WireEvent& event, LONGLONG now);
    // The steps are over; what the handset sees from now on is the
    // machine's shutdown (the handles closed, the devices removed).
    void Shutdown(LONGLONG at);

    // The summary; 0 when every expectation held, else 1.
    int Finish();

private:
    std::string Describe(const Step& step) const;
    std::string DescribeNetwork(const Step& step) const;
    // The atMs and withinMs expectations of a completion at At.
    void CheckTiming(const Expectation& expect, const Step& started, LONGLONG startedAt, LONGLONG at);
    ojson WireObject(const handset::Handset::WireEvent& event, LONGLONG now) const;

    const Scenario& scenario_;
    ScenarioOptions options_;
    std::ostream& out_;
    ojson record_;
    ojson records_ = ojson::array();
    // The wire log of the current step (JSON only).
    ojson wire_ = ojson::array();
    // What kind of transfers the handset's endpoints carry, by address.
    std::map<UCHAR, std::string> endpointKinds_;
    std::size_t failures_ = 0;
    LONGLONG shutdownAt_ = 0;
};

} // namespace x9tr::scenario
