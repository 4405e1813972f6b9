// The network side of a scenario run: the steps that drive the network
// stack bound to the handset's adapter (sends, OIDs, pause, restart, power,
// holding and returning received frames), the handset's frames packed into
// blocks, and after every step the frames the stack received and the blocks
// the handset took, for the transcript.
#pragma once

#include "handset/handset.h"
#include "platform/net/network_stack.h"
#include "platform/pnp/pnp_manager.h"
#include "tools/scenario_model.h"
#include "tools/scenario_transcript.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace x9tr::scenario {

// Runs the machine's events until Done holds or nothing is due before the
// deadline (virtual time from the start of the run); whether Done holds.
bool RunMachineUntil(platform::Dispatcher& dispatcher, LONGLONG start, LONGLONG deadline,
                     const std::function<bool()>& done);

class NetworkSide {
public:
    NetworkSide(platform::Platform& world, Transcript& transcript, LONGLONG start)
        : world_(world), transcript_(transcript), start_(start)
    {
    }

    // The handset last plugged (null once unplugged): its adapter is the one driven.
    void Plugged(platform::pnp::DeviceNode* parent, handset::Handset* device);

    // A net.* step.
    void Run(const Step& step, LONGLONG startedAt);
    // handset.send with "frames": the handset packs them into blocks.
    void HandsetSendsFrames(handset::Handset& device, const Step& step);
    // Whether a send of that id is outstanding; Wait collects it.
    bool HasSend(const std::string& id) const { return sends_.count(id) != 0; }
    void Wait(const Step& step);
    // The frames the stack received and the blocks the handset took since
    // the last call, into the transcript (at the end of every step).
    void Collect();

private:
    struct Send {
        platform::net::BoundAdapter* Bound;
        std::size_t Number;
        const Step* Started;
        LONGLONG StartedAt;
    };

    LONGLONG Now() const { return world_.Dispatcher().Now() - start_; }
    // The running adapter's binding, or null after a failure line saying why.
    platform::net::BoundAdapter* Bound();
    // The frames of a step: given bytes, or made from the source address.
    static std::vector<Bytes> FramesOf(const std::vector<NetFrame>& frames, const UCHAR (&source)[6]);
    void Finish(const Send& send, const Step& step);

    platform::Platform& world_;
    Transcript& transcript_;
    LONGLONG start_;
    platform::pnp::DeviceNode* parent_ = nullptr;
    handset::Handset* handset_ = nullptr;
    // The binding whose frames were reported last, how many of them, and
    // the ones since the last net.received.
    platform::net::BoundAdapter* reported_ = nullptr;
    std::size_t framesReported_ = 0;
    std::vector<Bytes> sinceCheck_;
    std::size_t blocksReported_ = 0;
    std::map<std::string, Send> sends_;
};

} // namespace x9tr::scenario
