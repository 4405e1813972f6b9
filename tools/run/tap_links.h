// The two ways frames cross between the machine and TAP interfaces in a
// run: the adapter's TAP (frames the interface sends become sends of the
// network stack; the adapter's indications become frames on the interface;
// its carrier follows the adapter's link) and the peer TAP behind the
// handset's network side (frames the handset takes from the host come out
// of it; frames written to it go to the host). Both read at most a batch of
// frames each time the interface is ready, so that the machine's other
// work goes on under load.
#pragma once

#include "handset/handset.h"
#include "platform/dispatch/real_time_dispatcher.h"
#include "platform/net/network_stack.h"
#include "tools/run/tap_interface.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace x9tr::run {

struct FrameCounts {
    std::uint64_t FramesIn = 0; // toward the host's programs (out of the interface)
    std::uint64_t BytesIn = 0;
    std::uint64_t FramesOut = 0; // from them (into the interface)
    std::uint64_t BytesOut = 0;
    std::uint64_t Dropped = 0; // the interface's queue was full
};

inline constexpr std::size_t kFramesPerTurn = 64;
inline constexpr std::size_t kLargestFrame = 1514;

class AdapterTap final : public platform::net::TrafficSink {
public:
    using Log = std::function<void(const std::string& line)>;
    AdapterTap(platform::RealTimeDispatcher& dispatcher, platform::net::BoundAdapter& adapter, TapInterface& tap,
               Log log);
    ~AdapterTap() override;
    AdapterTap(const AdapterTap&) = delete;
    AdapterTap& operator=(const AdapterTap&) = delete;

    const FrameCounts& Counts() const { return counts_; }

    // platform::net::TrafficSink
    void FrameReceived(std::span<const std::byte> frame) override;
    void LinkChanged(const platform::net::LinkStateRecord& state) override;
    void SendSpaceFreed() override;

private:
    void Ready();
    void FollowLink(bool connected);

    platform::RealTimeDispatcher& dispatcher_;
    platform::net::BoundAdapter& adapter_;
    TapInterface& tap_;
    Log log_;
    platform::RealTimeDispatcher::WatchId watch_ = 0;
    std::vector<std::byte> frame_; // read from the interface, not yet taken by the adapter
    FrameCounts counts_;
};

class PeerTap {
public:
    PeerTap(platform::RealTimeDispatcher& dispatcher, handset::Handset& device, TapInterface& tap);
    ~PeerTap();
    PeerTap(const PeerTap&) = delete;
    PeerTap& operator=(const PeerTap&) = delete;

    const FrameCounts& Counts() const { return counts_; }

private:
    void Ready();

    platform::RealTimeDispatcher& dispatcher_;
    handset::Handset& handset_;
    TapInterface& tap_;
    platform::RealTimeDispatcher::WatchId watch_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::vector<std::vector<std::byte>> batch_;
    FrameCounts counts_;
};

} // namespace x9tr::run
