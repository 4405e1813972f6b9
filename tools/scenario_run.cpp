// Running a scenario: the steps in order on one machine with the scenario's
// handset and registry, requests waited for or left overlapped, the virtual
// clock moved only by the steps; each completion goes to the transcript.
#include "tools/scenario.h"

#include "handset/handset.h"
#include "machine/machine.h"
#include "platform/pnp/application.h"
#include "platform/wdf/device.h"
#include "tools/scenario_model.h"
#include "tools/scenario_network.h"
#include "tools/scenario_transcript.h"

#include <algorithm>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <vector>

namespace x9tr {

namespace scenario {

namespace {

// Owns one run: the machine, the transcript the steps report to and the network side. It also
// holds what the steps leave open between them: handles, overlapped requests, device locks and
// unplugged nodes. Every time it hands out is in virtual ticks counted from start_.
class Runner {
public:
    // The transcript is built in the initializer list and the machine in the body. The field order
    // keeps the transcript alive until after the machine is destroyed. If an exception leaves
    // here, the Runner is never built, and scenario::Run below reports a std::runtime_error with
    // exit code 2.
    Runner(const Scenario& scenario, const ScenarioOptions& options, std::ostream& out)
        : scenario_(scenario), options_(options), transcript_(scenario, options, out)
    {
        MachineOptions machineOptions;
        machineOptions.Shuffle = options.Shuffle;
        machineOptions.PcapFile = options.PcapFile;
        machine_ = std::make_unique<Machine>(machineOptions);
        if (scenario.RegistryText) {
            // The registry is loaded before any step runs, so it is in place before the first plug
            // enumerates the handset.
            machine_->World().Registry().LoadJsonText(*scenario.RegistryText, scenario.RegistryOrigin);
        }
        // Taken after the registry load, so Now() reads zero as the first step begins, and every
        // time in the transcript counts from here.
        start_ = Dispatcher().Now();
        network_ = std::make_unique<NetworkSide>(machine_->World(), transcript_, start_);
    }

    // After a full Run the maps and unplugged_ are already empty, so this second call finds
    // nothing to do. It closes what is still open when a Runner goes without Run reaching its end.
    ~Runner() { CloseAll(); }

    int Run()
    {
        {
            // The steps run inside this scope, which ends before the shutdown; CloseAll opens a
            // scope of its own.
            platform::Platform::Scope scope(machine_->World());
            for (const Step& step : scenario_.Steps) {
                RunStep(step);
            }
        }
        // The machine's shutdown is part of the run: the application's
        // handles go and the machine is emptied, so that the capture holds
        // every transfer's end and what the handset sees of it comes in the
        // transcript before the verdict.
        transcript_.Shutdown(Now());
        CloseAll();
        machine_->Finish();
        // Finish writes the summary line or the JSON document and returns 0 when nothing failed, 1
        // otherwise.
        return transcript_.Finish();
    }

    // After the run: what went wrong writing the capture, if anything.
    std::string CaptureFault() { return machine_->CaptureFault(); }

private:
    // Device locks go first, then overlapped requests, then handles. FinishRemovals comes last
    // because it does nothing while handles_ still holds a handle.
    void CloseAll()
    {
        platform::Platform::Scope scope(machine_->World());
        locks_.clear();
        overlapped_.clear();
        handles_.clear();
        FinishRemovals();
    }

    // A request that a step with an Id started and left running until a wait step. Started points
    // into scenario_.Steps and is the step whose kind and known code decide how the completion is
    // shown. StartedAt, relative to start_, is what a within-expectation is measured from.
    struct Overlapped {
        std::unique_ptr<platform::pnp::PendingIo> Io;
        const Step* Started;
        LONGLONG StartedAt;
    };

    platform::Dispatcher& Dispatcher() { return machine_->World().Dispatcher(); }
    // Virtual ticks since the run began; every time in the transcript and in the expectations uses
    // this scale.
    LONGLONG Now() { return Dispatcher().Now() - start_; }

    // Returns false once the dispatcher has nothing to run, and that is what ends Settle early.
    bool RunOne() { return Dispatcher().RunOne(); }

    // Runs the machine until the request is done, nothing is left to run or the limit passes.
    bool RunUntilDone(platform::pnp::PendingIo& io)
    {
        // The limit is kWaitLimit past the current relative time. It is given together with start_
        // so the helper compares on the same scale. A false result means the request was still not
        // done.
        return RunMachineUntil(Dispatcher(), start_, Now() + kWaitLimit, [&io] { return io.Done(); });
    }

    // Runs every work item due at or before target, one by one, rereading the next due time each
    // turn so that items scheduled along the way are seen. It then moves the clock the rest of the
    // way. Example: at 2 ms with target 10 ms and items due at 3 ms and 12 ms, the 3 ms item runs,
    // the loop stops at 12 ms, and the clock is advanced to 10 ms.
    void AdvanceTo(LONGLONG target)
    {
        while (true) {
            const auto next = Dispatcher().NextDue();
            if (!next || *next - start_ > target) {
                break;
            }
            RunOne();
        }
        // Only a shortfall is advanced, so the clock never moves backwards.
        if (Now() < target) {
            Dispatcher().AdvanceBy(target - Now());
        }
    }

    void Plug()
    {
        // Copied, so every plug and replug starts a fresh handset from the same profile.
        handset::Profile profile = scenario_.Profile;
        auto device = std::make_unique<handset::Handset>(std::move(profile));
        // Kept before ownership passes to the machine. It is cleared again on unplug.
        handset_ = device.get();
        // A new handset has taken nothing yet: handset.expect starts from its first transfer.
        outChecked_.clear();
        if (options_.Wire) {
            // Installed only with the wire option. Events arrive during later dispatcher runs and
            // are stamped with Now().
            device->SetWireObserver([this](const handset::Handset::WireEvent& event) { Wire(event); });
        }
        parent_ = machine_->Plug(std::move(device));
        network_->Plugged(parent_, handset_);
        // The work the plug started runs here, before the next step.
        Settle();
    }

    void Wire(const handset::Handset::WireEvent& event) { transcript_.Wire(event, Now()); }


    void Unplug()
    {
        // Unplugging with no handset, such as a second unplug in a row, does nothing and reports
        // nothing.
        if (parent_ == nullptr) {
            return;
        }
        // What the handset took and the stack received so far is reported before the handset goes.
        network_->Collect();
        // The network side is given no handset from here until the next plug.
        network_->Plugged(nullptr, nullptr);
        // Handles still open keep the devices, as on a real machine; they go
        // when the last handle is closed.
        machine_->Pnp().Unplug(parent_, true);
        // Kept until no handle is open; FinishRemovals then completes the removal of every node
        // listed here.
        unplugged_.push_back(parent_);
        parent_ = nullptr;
        handset_ = nullptr;
        Settle();
        FinishRemovals();
    }

    void FinishRemovals()
    {
        // Any open handle, on any device, holds back every pending removal. With nothing unplugged
        // there is nothing to finish.
        if (!handles_.empty() || unplugged_.empty()) {
            return;
        }
        // The last close cancelled what its handle had pending; on a real
        // machine the close, and so the removal, waits until those requests
        // have ended, the ones a driver kept across the unplug among them.
        Dispatcher().AdvanceBy(0);
        for (auto* node : unplugged_) {
            machine_->Pnp().FinishRemoval(node);
        }
        unplugged_.clear();
    }

    void Settle()
    {
        // The limit bounds a machine that never runs out of work; a single item may still carry
        // the clock past it. Example: called at 2 ms, it stops once Now() reaches 2 ms plus
        // kSettleLimit or the dispatcher is empty.
        const LONGLONG limit = Now() + kSettleLimit;
        while (Now() < limit && RunOne()) {
        }
    }

    // Turns a step's path into the name that is opened. The two aliases name a service and resolve
    // to the port name of the current handset's child with that service; any other path is used as
    // it is. An alias gives an empty string when no handset is plugged or no child of that service
    // has a port name yet.
    std::u16string PathFor(const std::string& path) const
    {
        const std::u16string service = path == "modem" ? u"X9TRmdm" : path == "diagnostic" ? u"X9TRmdlm" : u"";
        if (service.empty()) {
            return platform::Utf8ToUtf16(path);
        }
        // The first child with that service and a port name wins.
        if (parent_ != nullptr) {
            for (const auto& child : parent_->Children) {
                if (child->Service == service && !child->PortName.empty()) {
                    return child->PortName;
                }
            }
        }
        return {};
    }

    // The device of the port a path names, among the children of the handset last plugged.
    WDFDEVICE PortDevice(const std::string& path) const
    {
        const std::u16string name = PathFor(path);
        // An unresolved alias or a missing handset gives null, which PortLock reports as no port.
        if (parent_ != nullptr && !name.empty()) {
            for (const auto& child : parent_->Children) {
                // A child whose device object is null is passed over.
                if (child->PortName == name && child->Fdo != nullptr) {
                    return child->Fdo;
                }
            }
        }
        return nullptr;
    }

    std::unique_ptr<platform::pnp::PendingIo> Start(const Step& step, platform::pnp::FileHandle& handle)
    {
        // RunStep calls this only for the four I/O kinds, so the default branch is the write.
        switch (step.What) {
        case Kind::Ioctl: return handle.StartDeviceControl(step.Code, step.In, step.OutSize);
        case Kind::InternalIoctl: return handle.StartInternalDeviceControl(step.Code, step.In, step.OutSize);
        case Kind::Read: return handle.StartRead(step.Length);
        default: return handle.StartWrite(step.Data);
        }
    }

    // Called only after the request is done. The completion time comes from the request itself,
    // not from Now(), so dispatcher work that ran afterwards does not shift it.
    Completion CompletionOf(platform::pnp::PendingIo& io)
    {
        const auto result = io.Wait();
        Completion completion{result.Status, result.Information, result.Data, io.CompletedAt() - start_};
        // Data beyond what the request reported is cut off before it is shown or compared.
        // Example: a 16-byte ioctl output that completes with information 4 keeps its first 4
        // bytes. Data shorter than information is left as it is.
        if (completion.Data.size() > completion.Information) {
            completion.Data.resize(completion.Information);
        }
        return completion;
    }

    platform::pnp::FileHandle* HandleFor(const Step& step)
    {
        // A missing name is itself a step failure, and callers then skip the rest of the step.
        const auto found = handles_.find(step.Handle);
        if (found == handles_.end()) {
            transcript_.Failure("no open handle \"" + step.Handle + "\"");
            return nullptr;
        }
        return found->second.get();
    }

    handset::Handset* TheHandset()
    {
        if (handset_ == nullptr) {
            // Each caller that needs the handset gets this failure recorded and skips its action.
            transcript_.Failure("no handset is plugged in");
        }
        return handset_;
    }

    // The handset's ACM function on the step's interface.
    handset::ModemFunction* AcmFunction(const Step& step)
    {
        handset::Handset* device = TheHandset();
        if (device == nullptr) {
            return nullptr;
        }
        // Acm(i) is walked until it returns null. The first function whose communication interface
        // equals the step's interface is used.
        for (std::size_t i = 0; handset::ModemFunction* function = device->Acm(i); ++i) {
            if (function->Settings().CommInterface == step.Interface) {
                return function;
            }
        }
        transcript_.Failure("the handset has no ACM function on interface " + std::to_string(step.Interface));
        return nullptr;
    }

    // What the handset took and holds, against what the step expects: the
    // bulk OUT of any function, the line state of an ACM function.
    void CheckHandset(const Step& step)
    {
        if (TheHandset() == nullptr) {
            return;
        }
        if (step.ExpectOut || step.ExpectTransfers) {
            // Only transfers since the previous check of this endpoint count, so successive expect
            // steps each see what came after the last one. A replug starts over because Plug
            // clears outChecked_. Example: with transfers of 10, 5 and 7 bytes and one already
            // checked, taken holds 12 bytes and lengths is [5, 7].
            const auto transfers = handset_->OutTransfers(step.Endpoint);
            std::size_t& checked = outChecked_[step.Endpoint];
            Bytes taken;
            std::vector<std::size_t> lengths;
            std::string lengthText;
            // The min keeps the loop empty if the handset holds fewer transfers than were counted.
            for (std::size_t i = std::min(checked, transfers.size()); i < transfers.size(); ++i) {
                taken.insert(taken.end(), transfers[i].begin(), transfers[i].end());
                lengths.push_back(transfers[i].size());
                lengthText += (lengthText.empty() ? "" : ", ") + std::to_string(transfers[i].size());
            }
            // Moved on whether or not the expectations below hold, so a failed check is not seen
            // again.
            checked = transfers.size();
            // The first bytes are enough to see what went.
            constexpr std::size_t kShown = 64;
            // Only the transcript line is cut to 64 bytes; the comparison uses all of taken.
            const Bytes shown(taken.begin(), taken.begin() + static_cast<std::ptrdiff_t>(std::min(kShown, taken.size())));
            transcript_.Line("bulk OUT took " + std::to_string(taken.size()) + " bytes in transfers of [" + lengthText +
                             "]: " + HexText(shown) + (taken.size() > kShown ? " ..." : "") + "  \"" +
                             PrintableText(shown) + "\"");
            if (step.ExpectOut && *step.ExpectOut != taken) {
                transcript_.Failure("bulk OUT expected " + HexText(*step.ExpectOut) + " \"" +
                                    PrintableText(*step.ExpectOut) + "\", got " + HexText(taken) + " \"" +
                                    PrintableText(taken) + "\"");
            }
            if (step.ExpectTransfers && *step.ExpectTransfers != lengths) {
                std::string expected;
                for (std::size_t length : *step.ExpectTransfers) {
                    expected += (expected.empty() ? "" : ", ") + std::to_string(length);
                }
                transcript_.Failure("bulk OUT transfers expected [" + expected + "], got [" + lengthText + "]");
            }
        }
        if (!step.ExpectLineCoding && !step.ExpectControlLineState) {
            return;
        }
        // AcmFunction has already recorded the failure when no function matches.
        handset::ModemFunction* function = AcmFunction(step);
        if (function == nullptr) {
            return;
        }
        if (step.ExpectLineCoding) {
            const handset::LineCoding coding = function->Coding();
            const Bytes held(coding.begin(), coding.end());
            transcript_.Line("line coding " + HexText(held));
            if (held != *step.ExpectLineCoding) {
                transcript_.Failure("line coding expected " + HexText(*step.ExpectLineCoding) + ", got " +
                                    HexText(held));
            }
        }
        if (step.ExpectControlLineState) {
            const USHORT state = function->ControlLineState();
            transcript_.Line("control line state " + std::to_string(state));
            if (state != *step.ExpectControlLineState) {
                transcript_.Failure("control line state expected " + std::to_string(*step.ExpectControlLineState) +
                                    ", got " + std::to_string(state));
            }
        }
    }

    void RunStep(const Step& step)
    {
        // The step's relative start; Advance, Report and overlapped requests measure from it.
        const LONGLONG startedAt = Now();
        transcript_.BeginStep(step, startedAt);
        switch (step.What) {
        case Kind::Plug: Plug(); break;
        case Kind::Unplug: Unplug(); break;
        case Kind::Replug:
            Unplug();
            Plug();
            break;
        case Kind::Settle: Settle(); break;
        // Measured from the step's own start: a step starting at 4 ms with 1 ms of ticks runs the
        // machine up to 5 ms.
        case Kind::Advance: AdvanceTo(startedAt + step.Ticks); break;
        case Kind::Open: {
            const std::u16string path = PathFor(step.Path);
            // Stays not-found when an alias could not be resolved and Open is never called;
            // otherwise Open sets it.
            NTSTATUS status = STATUS_OBJECT_NAME_NOT_FOUND;
            auto handle = path.empty() ? nullptr : platform::pnp::FileHandle::Open(path, &status);
            // The resolved name is shown only when an alias changed it.
            if (path != platform::Utf8ToUtf16(step.Path)) {
                transcript_.Line("path " + platform::Utf16ToUtf8(path));
            }
            if (handle != nullptr) {
                // If a handle of the same name is already open, it is replaced and the old one
                // destroyed. A failed open stores nothing.
                handles_[step.Handle] = std::move(handle);
            }
            // An open completes at once: information 0, no data, completion time now.
            transcript_.Report(step, step, startedAt, Completion{status, 0, {}, Now()});
            break;
        }
        case Kind::Close:
            if (HandleFor(step) != nullptr) {
                // Destroying the handle closes it. If it was the last one, FinishRemovals
                // completes any unplug that was waiting on it.
                handles_.erase(step.Handle);
                FinishRemovals();
            }
            break;
        case Kind::Ioctl:
        case Kind::InternalIoctl:
        case Kind::Read:
        case Kind::Write: {
            platform::pnp::FileHandle* handle = HandleFor(step);
            if (handle == nullptr) {
                break;
            }
            if (!step.Id.empty()) {
                // A second request under an Id that is still pending is refused and not started,
                // so the first stays waitable.
                if (overlapped_.count(step.Id) != 0) {
                    transcript_.Failure("request \"" + step.Id + "\" was started before and not waited for");
                    break;
                }
                // Nothing runs here. The machine only moves on in later steps, and a wait step
                // reports the completion.
                overlapped_[step.Id] = Overlapped{Start(step, *handle), &step, startedAt};
                break;
            }
            auto io = Start(step, *handle);
            // A request that is waited for inline gets kWaitLimit. Past that it is cancelled and
            // run to its end, but its completion is not reported and none of its expectations is
            // checked.
            if (!RunUntilDone(*io)) {
                transcript_.Failure("did not complete within " + MsText(kWaitLimit) + "; cancelled");
                io->Cancel();
                RunUntilDone(*io);
                break;
            }
            transcript_.Report(step, step, startedAt, CompletionOf(*io));
            break;
        }
        case Kind::Cancel:
            if (!step.Id.empty()) {
                const auto found = overlapped_.find(step.Id);
                if (found == overlapped_.end()) {
                    transcript_.Failure("no overlapped request \"" + step.Id + "\"");
                    break;
                }
                // The request stays in overlapped_, so a later wait still collects it and reports
                // how it ended.
                found->second.Io->Cancel();
            } else if (auto* handle = HandleFor(step)) {
                // Without an Id, every request pending on the handle is cancelled.
                handle->CancelIo();
            }
            Dispatcher().AdvanceBy(0);
            break;
        case Kind::Wait: {
            // A send the network side started under this Id takes precedence over an overlapped
            // request of the same name.
            if (network_->HasSend(step.Id)) {
                network_->Wait(step);
                break;
            }
            const auto found = overlapped_.find(step.Id);
            if (found == overlapped_.end()) {
                transcript_.Failure("no overlapped request \"" + step.Id + "\"");
                break;
            }
            Overlapped& request = found->second;
            if (!RunUntilDone(*request.Io)) {
                transcript_.Failure("\"" + step.Id + "\" did not complete within " + MsText(kWaitLimit));
                // On a timeout the request stays in overlapped_, so a later wait on it can still
                // succeed.
                break;
            }
            // The completion is shown by the starting step's kind and code and timed from that
            // step's start. The expectations checked are the wait step's own.
            transcript_.Report(step, *request.Started, request.StartedAt, CompletionOf(*request.Io));
            // Removed only after a report, which frees the Id for a new request.
            overlapped_.erase(found);
            break;
        }
        case Kind::HandsetSend:
            if (auto* device = TheHandset()) {
                if (!step.Frames.empty()) {
                    // Frames go through the network side; raw data is fed to the endpoint together
                    // with the step's transfer size.
                    network_->HandsetSendsFrames(*device, step);
                } else {
                    device->Feed(step.Endpoint, step.Data, step.TransferSize);
                }
                Dispatcher().AdvanceBy(0);
            }
            break;
        case Kind::HandsetStall:
            if (auto* device = TheHandset()) {
                if (step.Pipe == "control") {
                    // A stall on the control pipe is one class request on the interface failed
                    // with a stall status. On any other pipe, the endpoint itself stalls.
                    device->FailClassRequests(step.Interface, USBD_STATUS_STALL_PID, 1);
                } else {
                    device->Stall(step.Endpoint);
                }
                Dispatcher().AdvanceBy(0);
            }
            break;
        case Kind::HandsetFail:
            if (auto* device = TheHandset()) {
                if (step.Pipe == "control") {
                    device->FailClassRequests(step.Interface, step.UsbdStatus, step.Count);
                } else {
                    device->FailNext(step.Endpoint, step.UsbdStatus, step.Count);
                }
                Dispatcher().AdvanceBy(0);
            }
            break;
        case Kind::HandsetLink:
            if (auto* device = TheHandset()) {
                device->NotifyConnection(step.Connected);
                Dispatcher().AdvanceBy(0);
            }
            break;
        case Kind::HandsetSpeed:
            if (auto* device = TheHandset()) {
                device->NotifySpeed(step.Downlink, step.Uplink);
                Dispatcher().AdvanceBy(0);
            }
            break;
        case Kind::HandsetHold:
            if (auto* device = TheHandset()) {
                if (step.Pipe == "control") {
                    // Unlike the other handset steps, no zero advance follows a hold.
                    device->HoldClassRequests(step.Interface);
                } else {
                    device->Hold(step.Endpoint);
                }
            }
            break;
        case Kind::HandsetRelease:
            if (auto* device = TheHandset()) {
                if (step.Pipe == "control") {
                    device->ReleaseClassRequests(step.Interface);
                } else {
                    device->Release(step.Endpoint);
                }
                Dispatcher().AdvanceBy(0);
            }
            break;
        case Kind::HandsetSerialState:
            if (auto* function = AcmFunction(step)) {
                function->SendSerialState(step.SerialState);
                Dispatcher().AdvanceBy(0);
            }
            break;
        case Kind::HandsetExpect:
            CheckHandset(step);
            break;
        case Kind::PortLock: {
            // Only ports of the handset last plugged can be locked, found through the same path
            // resolution that open steps use.
            const WDFDEVICE device = PortDevice(step.Path);
            if (device == nullptr) {
                transcript_.Failure("no port " + step.Path);
                break;
            }
            auto hold = std::make_unique<platform::wdf::DeviceLockHold>(device);
            // A hold that could not take the lock, or a path that is already locked, is a failure.
            // The new hold object is then destroyed at the end of this block.
            if (!hold->Held() || locks_.count(step.Path) != 0) {
                transcript_.Failure("the device lock of " + step.Path + " is held already");
                break;
            }
            locks_[step.Path] = std::move(hold);
            break;
        }
        case Kind::PortUnlock:
            // Erasing destroys the hold, which lets the lock go.
            if (locks_.erase(step.Path) == 0) {
                transcript_.Failure("the device lock of " + step.Path + " is not held");
                break;
            }
            Dispatcher().AdvanceBy(0);
            break;
        default:
            // The steps that drive the network stack.
            network_->Run(step, startedAt);
            break;
        }
        // Collected after every step, failed ones included, so what the network side saw lands in
        // this step's record before it is closed.
        network_->Collect();
        transcript_.EndStep();
    }

    // A reference: the scenario must outlive the runner, since overlapped requests keep pointers
    // to its steps.
    const Scenario& scenario_;
    ScenarioOptions options_;
    // Before the machine: the handset's wire observer writes to it until the machine is gone.
    Transcript transcript_;
    std::unique_ptr<Machine> machine_;
    // Absolute dispatcher time when the runner was built. Now() and every completion time subtract
    // it.
    LONGLONG start_ = 0;
    std::unique_ptr<NetworkSide> network_;
    // Not owned, since the machine holds the handset; null while none is plugged.
    handset::Handset* handset_ = nullptr;
    // The device node of the plugged handset, whose children are the ports; null while none is
    // plugged.
    platform::pnp::DeviceNode* parent_ = nullptr;
    // Nodes unplugged while handles were open, awaiting FinishRemovals.
    std::vector<platform::pnp::DeviceNode*> unplugged_;
    // Open handles, keyed by the name the open step gave them.
    std::map<std::string, std::unique_ptr<platform::pnp::FileHandle>> handles_;
    // Requests started with an Id and not yet waited for, keyed by Id.
    std::map<std::string, Overlapped> overlapped_;
    // Bulk OUT transfers already checked by handset.expect, by endpoint.
    std::map<UCHAR, std::size_t> outChecked_;
    // Device locks held for "another processor", by the path that named the port.
    std::map<std::string, std::unique_ptr<platform::wdf::DeviceLockHold>> locks_;
};

} // namespace

// Exit codes: 2 when the runner cannot be built or the capture had a fault; otherwise the
// transcript's 0 for a pass and 1 for failures.
int Run(const Scenario& scenario, const ScenarioOptions& options, std::ostream& out, std::ostream& err)
{
    std::unique_ptr<Runner> runner;
    try {
        runner = std::make_unique<Runner>(scenario, options, out);
    } catch (const std::runtime_error& error) {
        // The capture file cannot be written: nothing has run.
        err << "x9tr: " << error.what() << "\n";
        return 2;
    }
    const int result = runner->Run();
    // Checked after the transcript is written, so a capture fault turns even a passing run into
    // exit code 2.
    const std::string fault = runner->CaptureFault();
    if (!fault.empty()) {
        err << "x9tr: " << fault << "\n";
        return 2;
    }
    return result;
}

} // namespace scenario

// Reads and runs a scenario file. A file that cannot be read as a scenario gives code 2 with its
// name on err, and nothing runs.
int RunScenario(const std::string& fileName, const ScenarioOptions& options, std::ostream& out, std::ostream& err)
{
    scenario::Scenario scenario;
    try {
        scenario = scenario::ReadScenario(fileName);
    } catch (const scenario::ScenarioError& error) {
        err << "x9tr: " << fileName << ": " << error.what() << "\n";
        return 2;
    }
    return scenario::Run(scenario, options, out, err);
}

} // namespace x9tr
