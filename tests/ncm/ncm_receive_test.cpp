// Blocks from the handset to the network stack: which frames of a block are
// indicated, which blocks are refused whole (bad headers, offsets past the
// bytes received), and how parsing waits for slots and for a restart.
#include "tests/ncm/ncm_world.h"

#include <gtest/gtest.h>

namespace x9tr::test {
namespace {

using Frames = std::vector<std::vector<std::byte>>;
using Block = std::vector<std::byte>;

// Stores a 16-bit value little-endian, the byte order of the NTB16 header and NDP16 fields.
void PutWord(Block& block, std::size_t at, std::size_t value)
{
    block[at] = static_cast<std::byte>(value & 0xFF);
    block[at + 1] = static_cast<std::byte>(value >> 8 & 0xFF);
}

// wNdpIndex, the offset of the NDP16, is the little-endian word at bytes 10 and 11 of the NTH16.
std::size_t NdpOf(const Block& block)
{
    return std::to_integer<std::size_t>(block[10]) | std::to_integer<std::size_t>(block[11]) << 8;
}

// Copies the bytes of each frame the stack has been given, starting at index from, in the order
// they were indicated.
Frames ReceivedFrames(platform::net::BoundAdapter& bound, std::size_t from = 0)
{
    Frames frames;
    for (std::size_t i = from; i < bound.Received().size(); ++i) {
        frames.push_back(bound.Received()[i].Bytes);
    }
    return frames;
}

TEST(NcmReceive, BlocksAndTheFramesTheyGiveTheStack)
{
    const auto a = Frame(60, 1), b = Frame(1515, 2), c = Frame(98, 3);
    // Builds a valid block from the frames, then lets edit patch it knowing where its NDP16
    // starts. Within the NDP16, wLength is at +4 and the entries begin at +8, each entry being a
    // 2-byte datagram index and a 2-byte length.
    const auto change = [](std::function<void(Block&, std::size_t ndp)> edit, const Frames& frames) {
        Block block = MakeNtb(frames);
        edit(block, NdpOf(block));
        return block;
    };
    // RxErrors is the adapter's count after one block. A refused block indicates nothing and
    // leaves the count at zero. Only an oversized single datagram is counted, and the rest of its
    // block still goes up.
    struct Case {
        const char* Name;
        Block Sent;
        Frames Indicated;
        ULONG64 RxErrors;
    };
    // In a two-frame block the entries sit at +8 and +12 and the terminator at +16. Writing +14
    // therefore makes the second datagram 500 bytes long, past the block's end. Writing 12 and 60
    // at +16 and +18 removes the terminator. The header length must be 12, and an NDP index of 8
    // points inside the 12-byte NTH16.
    const Case cases[] = {
        {"NDP16 of length 16", MakeNtb({a}), {a}, 0},
        {"NDP16 of length 18 reads as the same two entries", change([](Block& k, std::size_t n) {
             // For one frame the NDP16 is 16 bytes: an 8-byte header, one entry and a terminator.
             // Two bytes are added at its end.
             k.insert(k.begin() + static_cast<std::ptrdiff_t>(n + 16), 2, std::byte{0});
             // wLength becomes 18. Read as 4-byte entries after the 8-byte header, that is still
             // only the two entries.
             PutWord(k, n + 4, 18);
             // wBlockLength is kept in step with the grown block, though the reader ignores it, as
             // a later case shows.
             PutWord(k, 8, k.size());
         }, {a}), {a}, 0},
        {"terminator first", change([](Block& k, std::size_t n) { PutWord(k, n + 8, 0); PutWord(k, n + 10, 0); }, {a}), {}, 0},
        {"a 1515-byte datagram between two", MakeNtb({a, b, c}), {a, c}, 1},
        {"NTH16 signature", change([](Block& k, std::size_t) { k[0] = std::byte{'X'}; }, {a}), {}, 0},
        {"header length 16", change([](Block& k, std::size_t) { PutWord(k, 4, 16); }, {a}), {}, 0},
        {"NDP16 index 8", change([](Block& k, std::size_t) { PutWord(k, 10, 8); }, {a}), {}, 0},
        {"NDP16 with the CRC signature NCM1", change([](Block& k, std::size_t n) { k[n + 3] = std::byte{'1'}; }, {a}), {}, 0},
        {"last entry not a terminator", change([](Block& k, std::size_t n) { PutWord(k, n + 16, 12); PutWord(k, n + 18, 60); }, {a, c}), {}, 0},
        {"NDP16 past the bytes received", change([](Block& k, std::size_t) { k.resize(k.size() - 2); }, {a}), {}, 0},
        {"NDP16 index past the bytes received", change([](Block& k, std::size_t) { PutWord(k, 10, 9000); }, {a}), {}, 0},
        {"a datagram past the bytes received refuses the whole block",
         change([](Block& k, std::size_t n) { PutWord(k, n + 14, 500); }, {a, c}), {}, 0},
        {"wBlockLength and wSequence are not looked at",
         change([](Block& k, std::size_t) { PutWord(k, 8, 3); PutWord(k, 6, 999); }, {a, c}), {a, c}, 0},
        {"fewer than 12 bytes", Block(7, std::byte{'N'}), {}, 0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.Name);
        // Each case gets a fresh world, so its counters and pending reads start from scratch.
        NcmWorld world;
        const std::size_t handset = world.Plug(NetworkOnlyProfile("N001"));
        auto& bound = world.Bound(handset);
        ASSERT_TRUE(world.Device(handset).SendNetworkBlock(test.Sent));
        world.Box().Settle();
        EXPECT_EQ(ReceivedFrames(bound), test.Indicated);
        const auto& adapter = world.Record(handset);
        EXPECT_EQ(adapter.RxErrors, test.RxErrors);
        EXPECT_EQ(adapter.RxFrames, test.Indicated.size());
        EXPECT_EQ(adapter.RxNtbList.Count, 0) << "the block is finished or dropped";
        // Every case, refused or not, leaves eight bulk IN reads pending.
        EXPECT_EQ(world.Device(handset).PendingTransfers(world.BulkIn(handset)), 8u) << "a new read in its place";
        EXPECT_EQ(world.Adapter(handset)->HeldByStack(), 0u);
    }
}

TEST(NcmReceive, SlotsRunningOutHoldTheBlockUntilItsPredecessorsLastFrameComesBack)
{
    NcmWorld world;
    const std::size_t handset = world.Plug(NetworkOnlyProfile("N001"));
    auto& bound = world.Bound(handset);
    auto& device = world.Device(handset);
    // The stack keeps every indicated frame until ReturnHeld is called, so the receive slots get
    // used up.
    bound.HoldReceives(true);
    Frames first, second;
    for (unsigned i = 0; i < 125; ++i) {
        first.push_back(Frame(60, i));
    }
    for (unsigned i = 0; i < 10; ++i) {
        second.push_back(Frame(70 + i, 200 + i));
    }
    device.SendNetworkBlock(MakeNtb(first));
    world.Box().Settle();
    device.SendNetworkBlock(MakeNtb(second));
    world.Box().Settle();
    // The 125 frames of the first block plus 3 of the second reach 128, so 128 frames can be out
    // with the stack at once. The second block waits on the list with its next entry at 3.
    ASSERT_EQ(bound.Received().size(), 128u) << "3 slots were left for the second block";
    auto& adapter = world.Record(handset);
    ASSERT_EQ(adapter.RxNtbList.Count, 1);
    EXPECT_EQ(reinterpret_cast<x9trzvncm::PNCM_RX_NTB>(adapter.RxNtbList.Head.Flink)->NextEntry, 3u);

    // Frames that were not a block's last do not restart parsing.
    bound.ReturnHeld(3);
    world.Box().Settle();
    EXPECT_EQ(bound.Received().size(), 128u);
    // The first block's last frame does: the rest follows, in order.
    bound.ReturnHeld(122);
    world.Box().Settle();
    Frames all = first;
    all.insert(all.end(), second.begin(), second.end());
    EXPECT_EQ(ReceivedFrames(bound), all);
    EXPECT_EQ(adapter.RxNtbList.Count, 0);
    EXPECT_EQ(device.PendingTransfers(world.BulkIn(handset)), 8u);
    bound.ReturnHeld();
    world.Box().Settle();
    // Once every frame is back, no indication is outstanding.
    EXPECT_EQ(adapter.RxIndicatedCount, 0);
}

TEST(NcmReceive, ABlockArrivingWhilePausedIsParsedAfterTheRestart)
{
    NcmWorld world;
    const std::size_t handset = world.Plug(NetworkOnlyProfile("N001"));
    auto& bound = world.Bound(handset);
    // Because the adapter is paused, the arriving block has no one to indicate to. It is kept on
    // the receive list rather than dropped.
    ASSERT_EQ(bound.Pause(), NDIS_STATUS_SUCCESS);
    const Frames frames = {Frame(60, 1), Frame(1500, 2)};
    world.Device(handset).SendNetworkFrames(frames);
    world.Box().Settle();
    EXPECT_TRUE(bound.Received().empty());
    EXPECT_EQ(world.Record(handset).RxNtbList.Count, 1);
    ASSERT_EQ(bound.Restart(), NDIS_STATUS_SUCCESS);
    world.Box().Settle();
    EXPECT_EQ(ReceivedFrames(bound), frames);
}

} // namespace
} // namespace x9tr::test
