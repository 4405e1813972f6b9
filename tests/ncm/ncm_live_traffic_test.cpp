// The network stack's live traffic, as a TAP interface drives it for a long
// run: frames sent one by one in lists of a fixed pool that go back to the
// pool when the adapter completes them, and frames and link changes the
// adapter indicates handed to a sink instead of the record.
#include "tests/ncm/ncm_world.h"

#include <gtest/gtest.h>

namespace x9tr::test {
namespace {

using Frames = std::vector<std::vector<std::byte>>;
using platform::net::BoundAdapter;

// Collects what the adapter hands to a sink instead of the record: copies of received frames, the
// connect state of each link change, and a count of freed-space notices.
class RecordingSink final : public platform::net::TrafficSink {
public:
    // Each frame is copied into its own vector, so the record does not depend on the span after
    // the call returns.
    void FrameReceived(std::span<const std::byte> frame) override { Received.emplace_back(frame.begin(), frame.end()); }
    void LinkChanged(const platform::net::LinkStateRecord& state) override { Links.push_back(state.MediaConnectState); }
    void SendSpaceFreed() override { ++Freed; }

    Frames Received;
    std::vector<NDIS_MEDIA_CONNECT_STATE> Links;
    std::size_t Freed = 0;
};

TEST(NcmLiveTraffic, EveryPoolFrameReachesTheHandsetIntactAndInOrder)
{
    struct Case {
        const char* Name;
        std::size_t Count;
        std::size_t Length;
        bool SettleEach; // the list just completed is the next one taken
    };
    // The third case sends kSendPoolLists + 44 frames without settling, so the pool runs out once,
    // at index kSendPoolLists.
    const Case cases[] = {
        {"one at a time: the same list again and again", 6, 60, true},
        {"full-size frames one at a time", 4, 1514, true},
        {"a burst past the pool: the rest after space is freed", BoundAdapter::kSendPoolLists + 44, 98, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        NcmWorld world;
        const std::size_t handset = world.Plug(NetworkOnlyProfile("N001"));
        auto& bound = world.Bound(handset);
        RecordingSink sink;
        bound.SetTrafficSink(&sink);
        Frames sent;
        std::size_t refused = 0;
        for (std::size_t i = 0; i < c.Count; ++i) {
            sent.push_back(Frame(c.Length, static_cast<unsigned>(i)));
            // SendFrame returns false when no list is free. Settle lets completions return lists,
            // the sink hears exactly one notice, and the same frame then goes through.
            if (!bound.SendFrame(sent.back())) {
                ++refused;
                const std::size_t freed = sink.Freed;
                world.Box().Settle();
                ASSERT_EQ(sink.Freed, freed + 1) << "the sink hears once that lists are back";
                ASSERT_TRUE(bound.SendFrame(sent.back()));
            }
            if (c.SettleEach) {
                world.Box().Settle();
            }
        }
        world.Box().Settle();
        // After the one refusal all lists are back, and the test expects the remaining frames to
        // fit without another refusal.
        EXPECT_EQ(refused, c.Count > BoundAdapter::kSendPoolLists ? 1u : 0u);
        const Frames arrived = world.Device(handset).NetworkRecordOf()->Frames;
        EXPECT_EQ(arrived.size(), sent.size());
        // Compares the whole sequence, so a lost, altered or reordered frame fails the test.
        EXPECT_TRUE(arrived == sent) << "the handset got other bytes than were sent";
        EXPECT_EQ(world.Record(handset).TxErrors, 0u);
        EXPECT_TRUE(bound.Completions().empty()) << "pool lists are not recorded as sends";
        // Detaches the sink before it goes out of scope at the end of the iteration.
        bound.SetTrafficSink(nullptr);
    }
}

TEST(NcmLiveTraffic, IndicatedFramesAndLinkChangesGoToTheSinkNotTheRecord)
{
    NcmWorld world;
    const std::size_t handset = world.Plug(NetworkOnlyProfile("N001"));
    auto& bound = world.Bound(handset);
    RecordingSink sink;
    bound.SetTrafficSink(&sink);
    const Frames frames = {Frame(60, 1), Frame(1514, 2), Frame(342, 3)};
    ASSERT_TRUE(world.Device(handset).SendNetworkFrames(frames));
    world.Box().Settle();
    // With a sink set, frames go only to it; the bound adapter records none and holds none.
    EXPECT_TRUE(sink.Received == frames) << sink.Received.size() << " frames, not the 3 sent";
    EXPECT_TRUE(bound.Received().empty());
    EXPECT_EQ(bound.HeldCount(), 0u);

    const std::size_t linksBefore = bound.LinkStates().size();
    world.Device(handset).NotifyConnection(false);
    world.Box().Settle();
    ASSERT_FALSE(sink.Links.empty());
    EXPECT_EQ(sink.Links.back(), MediaConnectStateDisconnected);
    // Each link change reaches both the sink and LinkStates, so LinkStates grows by exactly the
    // number the sink saw.
    EXPECT_EQ(bound.LinkStates().size(), linksBefore + sink.Links.size());
    bound.SetTrafficSink(nullptr);
}

} // namespace
} // namespace x9tr::test
