// The network steps of a scenario run, on the stack's binding of the
// adapter of the handset last plugged.
#include "tools/scenario_network.h"

#include "tools/byte_text.h"
#include "tools/network_exchange.h"

#include <algorithm>

namespace x9tr::scenario {

namespace {

// The source address of the frames the handset makes from a length.
constexpr UCHAR kHandsetSideAddress[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

} // namespace

// The condition is tested before each event, so nothing runs when it already holds. The deadline
// is measured from start, not from the clock's zero. Finish passes Now() + kWaitLimit, so a wait
// begun 5 ms into the run allows events due up to 60005 ms after start. An event due exactly at
// the deadline still runs, because the test is a strict greater-than. The final call re-evaluates
// the condition, so one that the last event satisfied counts.
bool RunMachineUntil(platform::Dispatcher& dispatcher, LONGLONG start, LONGLONG deadline,
                     const std::function<bool()>& done)
{
    while (!done()) {
        const auto next = dispatcher.NextDue();
        if (!next || *next - start > deadline) {
            break;
        }
        dispatcher.RunOne();
    }
    return done();
}

void NetworkSide::Plugged(platform::pnp::DeviceNode* parent, handset::Handset* device)
{
    // blocksReported_ indexes the plugged handset's network record, so it restarts only for a
    // different handset. Plugging the same one again keeps it, and Collect resumes after the
    // blocks it already reported.
    if (device != handset_) {
        blocksReported_ = 0;
    }
    // framesReported_ is not reset here; Collect starts over when it finds a different binding.
    parent_ = parent;
    handset_ = device;
}

platform::net::BoundAdapter* NetworkSide::Bound()
{
    // With nothing plugged (parent_ null) or a binding that has halted, every caller skips its
    // step after this failure line.
    platform::net::BoundAdapter* bound = parent_ != nullptr ? BoundAdapterOf(world_, *parent_) : nullptr;
    if (bound == nullptr || bound->Halted()) {
        transcript_.Failure("no network adapter of the handset is running");
        return nullptr;
    }
    return bound;
}

std::vector<Bytes> NetworkSide::FramesOf(const std::vector<NetFrame>& frames, const UCHAR (&source)[6])
{
    std::vector<Bytes> made;
    for (const auto& frame : frames) {
        // Bytes given in the file are copied. A frame given only by its length is built by
        // ExampleFrame from the source address.
        made.push_back(frame.Data ? *frame.Data : ExampleFrame(source, "", frame.Length));
    }
    return made;
}

void NetworkSide::Run(const Step& step, LONGLONG startedAt)
{
    // This is handled before Bound(), so a check of received frames works even when no adapter
    // runs. sinceCheck_ is cleared whether or not frames were expected, so the next check sees
    // only later frames.
    if (step.What == Kind::NetReceived) {
        Collect();
        if (step.Expect && step.Expect->Frames) {
            transcript_.CheckFrames(*step.Expect->Frames, sinceCheck_);
        }
        sinceCheck_.clear();
        return;
    }
    platform::net::BoundAdapter* bound = Bound();
    if (bound == nullptr) {
        return;
    }
    NetCompletion done;
    switch (step.What) {
    case Kind::NetSend: {
        // Only sends with a non-empty id are kept, so this refuses a second start under an id
        // still outstanding.
        if (sends_.count(step.Id) != 0) {
            transcript_.Failure("send \"" + step.Id + "\" was started before and not waited for");
            return;
        }
        UCHAR source[6];
        // Frames the stack sends that are given by length take the adapter's own address as their
        // source.
        AdapterAddress(*bound, source);
        std::vector<platform::net::ListSpec> lists;
        for (const auto& list : step.Lists) {
            platform::net::ListSpec spec;
            for (auto& frame : FramesOf(list, source)) {
                spec.Frames.push_back(platform::net::FrameSpec{{std::move(frame)}, 0});
            }
            lists.push_back(std::move(spec));
        }
        // Send returns the number that picks out this send's lists in Outstanding and Completions.
        // The record keeps the starting step and its time, so a later wait reports against them.
        const Send send{bound, bound->Send(lists), &step, startedAt};
        // An overlapped send returns at once and is finished by a wait step. A plain one runs the
        // machine here until it completes.
        if (!step.Id.empty()) {
            sends_[step.Id] = send;
            return;
        }
        Finish(send, step);
        return;
    }
    case Kind::NetOid: {
        // A set passes the step's value bytes. A query passes a buffer of OutSize bytes, which is
        // 256 unless the step gave "size".
        const auto result = step.OidSet ? bound->Set(step.Oid, step.Data)
                                        : bound->Query(step.Oid, static_cast<UINT>(step.OutSize));
        done.Status = result.Status;
        done.Bytes = result.BytesWritten;
        done.BytesNeeded = result.BytesNeeded;
        done.Data = result.Data;
        done.Pended = result.Pended;
        break;
    }
    case Kind::NetPause: done.Status = bound->Pause(); break;
    case Kind::NetRestart: done.Status = bound->Restart(); break;
    case Kind::NetSetPower: {
        const auto result = bound->SetPower(static_cast<NDIS_DEVICE_POWER_STATE>(step.PowerState));
        done.Status = result.Status;
        done.Pended = result.Pended;
        break;
    }
    case Kind::NetHold:
        // Holding has no completion to report, so the step ends without running the machine.
        bound->HoldReceives(step.Hold);
        return;
    case Kind::NetReturn: {
        // Count is SIZE_MAX when the step gave none, which asks for every held frame.
        const std::size_t returned = bound->ReturnHeld(step.Count);
        transcript_.Line(Counted(returned, "frame", "frames") + " went back to the adapter, " +
                         std::to_string(bound->HeldCount()) + " still held");
        // Work set going by the return runs now; this step reports no completion of its own.
        world_.Dispatcher().AdvanceBy(0);
        return;
    }
    default: return;
    }
    // What the request set going runs now, as after the handset's steps.
    world_.Dispatcher().AdvanceBy(0);
    // The step is timed after that work ran. Here the step is both the one checked and the one
    // started, unlike a waited send.
    done.AtTicks = Now();
    transcript_.ReportNetwork(step, step, startedAt, done);
}

void NetworkSide::Finish(const Send& send, const Step& step)
{
    // The deadline is relative to start_, so the wait allows kWaitLimit from this moment.
    const bool complete = RunMachineUntil(world_.Dispatcher(), start_, Now() + kWaitLimit,
                                          [&] { return send.Bound->Outstanding(send.Number) == 0; });
    if (!complete) {
        transcript_.Failure(Counted(send.Bound->Outstanding(send.Number), "net buffer list", "net buffer lists") +
                            " of the send did not complete within " + MsText(kWaitLimit));
        return;
    }
    NetCompletion done;
    std::vector<platform::net::SendCompletion> lists;
    // Completions holds the lists of every send, so only this send's are taken. Sorting by list
    // index puts ListStatuses in the order of the step's lists, whatever order they completed in.
    // AtTicks ends as the latest list's completion, relative to start_.
    for (const auto& completion : send.Bound->Completions()) {
        if (completion.Send == send.Number) {
            lists.push_back(completion);
        }
    }
    std::sort(lists.begin(), lists.end(), [](const auto& a, const auto& b) { return a.List < b.List; });
    for (const auto& list : lists) {
        done.ListStatuses.push_back(list.Status);
        done.AtTicks = std::max(done.AtTicks, list.At - start_);
        // The send's status: the first list's that did not succeed, if any.
        if (done.Status == NDIS_STATUS_SUCCESS) {
            done.Status = list.Status;
        }
    }
    // For a waited send, step is the wait step whose expectations apply. send.Started describes
    // the lists, and StartedAt times them.
    transcript_.ReportNetwork(step, *send.Started, send.StartedAt, done);
}

void NetworkSide::Wait(const Step& step)
{
    // The id must name an outstanding send (HasSend). It is removed before the wait, so the id may
    // be started again even when the wait times out.
    const auto found = sends_.find(step.Id);
    const Send send = found->second;
    sends_.erase(found);
    Finish(send, step);
}

void NetworkSide::HandsetSendsFrames(handset::Handset& device, const Step& step)
{
    // Frames the handset makes from a length take the fixed kHandsetSideAddress as their source.
    if (!device.SendNetworkFrames(FramesOf(step.Frames, kHandsetSideAddress))) {
        transcript_.Failure("the handset's network function has no data interface in use");
    }
}

void NetworkSide::Collect()
{
    // The blocks the handset took come first; only those past blocksReported_ are new.
    if (handset_ != nullptr) {
        if (const auto record = handset_->NetworkRecordOf()) {
            for (std::size_t i = blocksReported_; i < record->Blocks.size(); ++i) {
                transcript_.HandsetBlock(record->Blocks[i]);
            }
            blocksReported_ = record->Blocks.size();
        }
    }
    // Each received frame goes into the transcript and into sinceCheck_, for the next
    // net.received.
    auto report = [this](platform::net::BoundAdapter& bound) {
        const auto& received = bound.Received();
        for (std::size_t i = framesReported_; i < received.size(); ++i) {
            transcript_.ReceivedFrame(received[i].Bytes, received[i].At - start_);
            sinceCheck_.push_back(received[i].Bytes);
        }
        framesReported_ = received.size();
    };
    // The binding reported last is drained first, so frames it received before a replug or rebind
    // are not lost when a new binding appears. The new one is then reported from its first frame.
    if (reported_ != nullptr) {
        report(*reported_);
    }
    platform::net::BoundAdapter* bound = parent_ != nullptr ? BoundAdapterOf(world_, *parent_) : nullptr;
    if (bound != nullptr && bound != reported_) {
        reported_ = bound;
        framesReported_ = 0;
        report(*bound);
    }
}

} // namespace x9tr::scenario
