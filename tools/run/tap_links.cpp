// Frames between the machine and its TAP interfaces.
#include "tools/run/tap_links.h"

#include <poll.h>
#include <unistd.h>

namespace x9tr::run {

AdapterTap::AdapterTap(platform::RealTimeDispatcher& dispatcher, platform::net::BoundAdapter& adapter,
                       TapInterface& tap, Log log)
    : dispatcher_(dispatcher), adapter_(adapter), tap_(tap), log_(std::move(log))
{
    // Ready reads with a buffer of kLargestFrame + 1 bytes. Reserving that size means its resizes
    // do not reallocate.
    frame_.reserve(kLargestFrame + 1);
    adapter_.SetTrafficSink(this);
    const auto link = adapter_.LastLinkState();
    // The carrier starts from the adapter's last known link state; with no record it is treated as
    // disconnected.
    FollowLink(link && link->MediaConnectState == MediaConnectStateConnected);
    watch_ = dispatcher_.Watch(tap_.Fd(), POLLIN, [this](short) { Ready(); }, "adapter TAP interface");
}

AdapterTap::~AdapterTap()
{
    dispatcher_.Unwatch(watch_);
    adapter_.SetTrafficSink(nullptr);
}

void AdapterTap::FollowLink(bool connected)
{
    if (connected != tap_.Carrier()) {
        tap_.SetCarrier(connected);
        log_(tap_.Name() + ": carrier " + (connected ? "on" : "off") + " (the adapter's link is " +
             (connected ? "connected" : "disconnected") + ")");
    }
}

void AdapterTap::LinkChanged(const platform::net::LinkStateRecord& state)
{
    FollowLink(state.MediaConnectState == MediaConnectStateConnected);
}

// A failed write counts the frame as dropped; it is not retried.
void AdapterTap::FrameReceived(std::span<const std::byte> frame)
{
    if (write(tap_.Fd(), frame.data(), frame.size()) < 0) {
        ++counts_.Dropped;
        return;
    }
    ++counts_.FramesIn;
    counts_.BytesIn += frame.size();
}

// A frame left over from Ready is offered again here. Reading from the interface resumes only once
// no frame is held, so a failed retry keeps the watch off.
void AdapterTap::SendSpaceFreed()
{
    if (!frame_.empty() && adapter_.SendFrame(frame_)) {
        ++counts_.FramesOut;
        counts_.BytesOut += frame_.size();
        frame_.clear();
    }
    if (frame_.empty()) {
        dispatcher_.SetWatchEvents(watch_, POLLIN);
    }
}

// Each turn reads at most kFramesPerTurn frames. A read giving 0 or less ends the turn and
// discards the buffer.
void AdapterTap::Ready()
{
    for (std::size_t count = 0; count < kFramesPerTurn; ++count) {
        frame_.resize(kLargestFrame + 1);
        const auto got = read(tap_.Fd(), frame_.data(), frame_.size());
        if (got <= 0) {
            frame_.clear();
            return;
        }
        frame_.resize(static_cast<std::size_t>(got));
        if (!adapter_.SendFrame(frame_)) {
            // A halted adapter or a frame too big for the send pool could never take the frame, so
            // it is dropped instead of stopping reads.
            if (adapter_.Halted() || frame_.size() > platform::net::BoundAdapter::kSendPoolFrameBytes) {
                ++counts_.Dropped; // nowhere to go
                frame_.clear();
                continue;
            }
            // Every list of the pool is with the miniport: the interface
            // waits (its queue fills and the kernel drops) until one is back.
            dispatcher_.SetWatchEvents(watch_, 0);
            return;
        }
        ++counts_.FramesOut;
        counts_.BytesOut += frame_.size();
        frame_.clear();
    }
}

PeerTap::PeerTap(platform::RealTimeDispatcher& dispatcher, handset::Handset& device, TapInterface& tap)
    : dispatcher_(dispatcher), handset_(device), tap_(tap)
{
    tap_.SetCarrier(true);
    // The closure holds its own copy of alive_. After the destructor clears it, a late call
    // returns without touching the freed object.
    handset_.SetNetworkPeer([this, alive = alive_](std::vector<std::vector<std::byte>> frames) {
        if (!*alive) {
            return;
        }
        for (const auto& frame : frames) {
            if (write(tap_.Fd(), frame.data(), frame.size()) < 0) {
                ++counts_.Dropped;
                continue;
            }
            ++counts_.FramesIn;
            counts_.BytesIn += frame.size();
        }
    });
    watch_ = dispatcher_.Watch(tap_.Fd(), POLLIN, [this](short) { Ready(); }, "peer TAP interface");
}

PeerTap::~PeerTap()
{
    *alive_ = false;
    dispatcher_.Unwatch(watch_);
    handset_.SetNetworkPeer({});
}

void PeerTap::Ready()
{
    // batch_ is reused across turns. Each slot is resized for one read, and only the first count
    // frames, those read this turn, go to the handset in one call.
    batch_.resize(kFramesPerTurn);
    std::size_t count = 0;
    for (; count < kFramesPerTurn; ++count) {
        auto& frame = batch_[count];
        frame.resize(kLargestFrame + 1);
        const auto got = read(tap_.Fd(), frame.data(), frame.size());
        if (got <= 0) {
            break;
        }
        frame.resize(static_cast<std::size_t>(got));
        ++counts_.FramesOut;
        counts_.BytesOut += frame.size();
    }
    if (count > 0) {
        handset_.SendNetworkFrames(std::span(batch_).first(count));
    }
}

} // namespace x9tr::run
