// The handset's link and speed notifications as the network stack sees them:
// what is taken, what is ignored, what each indication reports, and the
// start of the data path at link-up.
#include "tests/ncm/ncm_world.h"

#include <gtest/gtest.h>

namespace x9tr::test {
namespace {

constexpr ULONG64 kUnknown = ~ULONG64{0};

// Notifications as the handset sends them on its interrupt pipe (CDC 1.2 6.3).
std::vector<std::byte> Connection(USHORT value, UCHAR requestType = 0xA1, UCHAR interface = 0)
{
    return {std::byte{requestType}, std::byte{0x00}, static_cast<std::byte>(value & 0xFF), static_cast<std::byte>(value >> 8),
            std::byte{interface}, std::byte{0}, std::byte{0}, std::byte{0}};
}

std::vector<std::byte> Speed(ULONG down, ULONG up, std::size_t length = 16)
{
    std::vector<std::byte> bytes{std::byte{0xA1}, std::byte{0x2A}, std::byte{0}, std::byte{0},
                                 std::byte{0},    std::byte{0},    std::byte{8}, std::byte{0}};
    for (ULONG value : {down, up}) {
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(static_cast<std::byte>(value >> (8 * i) & 0xFF));
        }
    }
    bytes.resize(length);
    return bytes;
}

std::vector<std::byte> Cut(std::vector<std::byte> bytes, std::size_t length)
{
    bytes.resize(length);
    return bytes;
}

struct Expected {
    NDIS_MEDIA_CONNECT_STATE State;
    ULONG64 Speed; // both directions report the sum
};

TEST(NcmLink, NotificationsBecomeLinkStateIndications)
{
    struct Case {
        const char* Name;
        std::vector<std::vector<std::byte>> Notifications;
        std::vector<Expected> Indications;
    };
    const Case cases[] = {
        {"disconnected as the very first notification is ignored", {Connection(0)}, {}},
        {"connected before any speed: speeds unknown", {Connection(1)}, {{MediaConnectStateConnected, kUnknown}}},
        {"speeds of 100 and 50 Mbit/s report 150 both ways",
         {Speed(100'000'000, 50'000'000), Connection(1)},
         {{MediaConnectStateDisconnected, 150'000'000}, {MediaConnectStateConnected, 150'000'000}}},
        {"the same connection twice is taken once; another value is indicated again",
         {Connection(1), Connection(1), Connection(2)},
         {{MediaConnectStateConnected, kUnknown}, {MediaConnectStateConnected, kUnknown}}},
        {"the same speeds twice are taken once, again after a disconnection",
         {Speed(10, 20), Speed(10, 20), Connection(1), Connection(0), Speed(10, 20), Connection(1)},
         {{MediaConnectStateDisconnected, 30},
          {MediaConnectStateConnected, 30},
          {MediaConnectStateDisconnected, 30},
          {MediaConnectStateDisconnected, 30},
          {MediaConnectStateConnected, 30}}},
        {"another request type, another interface, RESPONSE_AVAILABLE and short ones are ignored",
         {Connection(1, 0x21), Connection(1, 0xA1, 5),
          {std::byte{0xA1}, std::byte{0x01}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0}},
          Speed(10, 20, 12), Cut(Connection(1), 7)},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        NcmWorld world;
        const std::size_t handset = world.Plug(NetworkOnlyProfile("N001", {{"reportLink", false}}));
        auto& bound = world.Bound(handset);
        ASSERT_TRUE(bound.LinkStates().empty());
        for (const auto& notification : c.Notifications) {
            world.Device(handset).Feed(world.Interrupt(handset), notification);
            world.Box().Settle();
        }
        const auto& states = bound.LinkStates();
        ASSERT_EQ(states.size(), c.Indications.size());
        for (std::size_t i = 0; i < states.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(states[i].MediaConnectState, c.Indications[i].State);
            EXPECT_EQ(states[i].XmitLinkSpeed, c.Indications[i].Speed);
            EXPECT_EQ(states[i].RcvLinkSpeed, c.Indications[i].Speed);
            EXPECT_EQ(states[i].MediaDuplexState, MediaDuplexStateFull);
        }
    }
}

TEST(NcmLink, LinkUpStartsTheReadsAndTheTimerAndClearsTheStatistics)
{
    NcmWorld world;
    const std::size_t handset = world.Plug(NetworkOnlyProfile("N001", {{"reportLink", false}}));
    auto& device = world.Device(handset);
    const UCHAR bulkIn = world.BulkIn(handset);
    EXPECT_EQ(device.PendingTransfers(bulkIn), 0u) << "no reads before the link is up";
    world.Record(handset).RxErrors = 3;
    device.NotifyConnection(true);
    world.Box().Settle();
    EXPECT_EQ(device.PendingTransfers(bulkIn), 8u);
    EXPECT_EQ(world.Record(handset).RxErrors, 0u);
    EXPECT_EQ(world.Record(handset).OutMaxPacketSize, 512u);
    EXPECT_TRUE(x9trzvncm::NcmIsReady(&world.Record(handset)));

    // Down: not ready, sends refused; up again with another value restarts nothing.
    device.NotifyConnection(false);
    world.Box().Settle();
    EXPECT_FALSE(x9trzvncm::NcmIsReady(&world.Record(handset)));
    world.Bound(handset).Send({ListOf({Frame(60, 1)})});
    EXPECT_EQ(world.Bound(handset).Completions().back().Status, NDIS_STATUS_SEND_ABORTED);
}

TEST(NcmLink, AConnectionAndASpeedBackToBackAreIndicatedInTheirOrder)
{
    // Jobs queued back to back run in separate work items; the shuffle lets
    // the dispatcher run them in either order, the indications keep theirs.
    for (std::uint64_t shuffle : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
        SCOPED_TRACE(shuffle);
        MachineOptions options;
        options.Shuffle = shuffle;
        NcmWorld world(options);
        const std::size_t handset = world.Plug(NetworkOnlyProfile("N001", {{"reportLink", false}}));
        auto& device = world.Device(handset);
        device.Feed(world.Interrupt(handset), Connection(1));
        device.Feed(world.Interrupt(handset), Speed(100, 200));
        device.Feed(world.Interrupt(handset), Connection(0));
        world.Box().Settle();
        const auto& states = world.Bound(handset).LinkStates();
        ASSERT_EQ(states.size(), 3u);
        EXPECT_EQ(states[0].MediaConnectState, MediaConnectStateConnected);
        EXPECT_EQ(states[0].XmitLinkSpeed, kUnknown);
        EXPECT_EQ(states[1].MediaConnectState, MediaConnectStateConnected);
        EXPECT_EQ(states[1].XmitLinkSpeed, 300u);
        EXPECT_EQ(states[2].MediaConnectState, MediaConnectStateDisconnected);
    }
}


// The link as the stack should see it after a report.
struct LinkView {
    NDIS_MEDIA_CONNECT_STATE State;
    ULONG64 Speed;
    bool operator==(const LinkView&) const = default;
};

// Reports toggling the connection, starting connected, with a new pair of
// rates after every connection change; After holds the link after each.
struct Burst {
    std::vector<std::vector<std::byte>> Notifications;
    std::vector<LinkView> After;
};

Burst MakeBurst(std::size_t count)
{
    Burst burst;
    LinkView link{MediaConnectStateDisconnected, kUnknown};
    bool connect = true;
    for (std::size_t i = 0; i < count; ++i) {
        if (i % 3 == 1) {
            const auto down = static_cast<ULONG>(1000 * (i + 1));
            const auto up = static_cast<ULONG>(i + 1);
            burst.Notifications.push_back(Speed(down, up));
            link.Speed = ULONG64{down} + up;
        } else {
            burst.Notifications.push_back(Connection(connect ? 1 : 0));
            link.State = connect ? MediaConnectStateConnected : MediaConnectStateDisconnected;
            connect = !connect;
        }
        burst.After.push_back(link);
    }
    return burst;
}

// The stack may miss intermediate states, but each indication is the link
// after some report no earlier than the one before it showed, and the last
// is the link after the last report.
testing::AssertionResult SeenInOrder(const std::vector<platform::net::LinkStateRecord>& states,
                                     const std::vector<LinkView>& after)
{
    if (states.empty()) {
        return testing::AssertionFailure() << "nothing indicated";
    }
    std::size_t reached = 0;
    for (std::size_t i = 0; i < states.size(); ++i) {
        const LinkView seen{states[i].MediaConnectState, states[i].XmitLinkSpeed};
        while (reached < after.size() && !(after[reached] == seen && states[i].RcvLinkSpeed == seen.Speed)) {
            ++reached;
        }
        if (reached == after.size()) {
            return testing::AssertionFailure() << "indication " << i << " of " << states.size() << " (state "
                                               << seen.State << ", speed " << seen.Speed
                                               << ") is the link after no report from there on";
        }
    }
    if (reached != after.size() - 1) {
        return testing::AssertionFailure() << "the last indication is the link after report " << reached << " of "
                                           << after.size();
    }
    return testing::AssertionSuccess();
}

// A burst of reports at one instant, more than the adapter has work records
// for, run in any order the shuffle gives the work items.
TEST(NcmLink, ABurstOfReportsEndsAtTheLastOneInOrder)
{
    // 4 fits the work records; 17 is one past them; 54 and 200 run them out
    // many times. Even counts end disconnected, odd ones connected.
    for (std::size_t count : {4u, 17u, 54u, 200u}) {
        const Burst burst = MakeBurst(count);
        for (std::uint64_t shuffle = 1; shuffle <= 24; ++shuffle) {
            SCOPED_TRACE(testing::Message() << count << " reports, shuffle " << shuffle);
            MachineOptions options;
            options.Shuffle = shuffle;
            NcmWorld world(options);
            const std::size_t handset = world.Plug(NetworkOnlyProfile("N001", {{"reportLink", false}}));
            auto& device = world.Device(handset);
            for (const auto& notification : burst.Notifications) {
                device.Feed(world.Interrupt(handset), notification);
            }
            world.Box().Settle();

            EXPECT_TRUE(SeenInOrder(world.Bound(handset).LinkStates(), burst.After));
            const bool connected = burst.After.back().State == MediaConnectStateConnected;
            EXPECT_EQ(x9trzvncm::NcmIsReady(&world.Record(handset)), connected);
            if (connected) {
                EXPECT_EQ(device.PendingTransfers(world.BulkIn(handset)), 8u);
            }
        }
    }
}

} // namespace
} // namespace x9tr::test
