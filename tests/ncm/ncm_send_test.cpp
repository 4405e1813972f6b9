// Frames from the network stack to the handset: how the transmit worker packs
// them into NTB16 blocks (as the handset's strict reader sees them on bulk
// OUT), when the stack gets its lists back, and what cancellation, refusals
// and unreadable frames do.
#include "tests/ncm/ncm_world.h"

#include <gtest/gtest.h>

namespace x9tr::test {
namespace {

using Frames = std::vector<std::vector<std::byte>>;

// A network-only handset with these OUT parameters over the defaults.
std::size_t PlugWith(NcmWorld& world, const nlohmann::json& ntb)
{
    return world.Plug(NetworkOnlyProfile("N001", {{"ntbParameters", ntb}}));
}

handset::NetworkRecord RecordOf(NcmWorld& world, std::size_t handset)
{
    // Returns a copy of the handset's record as it is at the call, so a loop waiting for a change
    // must call it again on every pass.
    return *world.Device(handset).NetworkRecordOf();
}

// One list per frame, all in one send.
std::size_t SendEach(platform::net::BoundAdapter& bound, const Frames& frames)
{
    // Each frame goes in its own list, so completions come back one per frame.
    std::vector<platform::net::ListSpec> lists;
    for (const auto& frame : frames) {
        lists.push_back(ListOf({frame}));
    }
    // Returns the identifier that each of this send's completions carries.
    return bound.Send(lists);
}

Frames Many(std::size_t count, std::size_t length)
{
    Frames frames;
    for (std::size_t i = 0; i < count; ++i) {
        // Each frame gets its index as the second argument to Frame.
        frames.push_back(Frame(length, static_cast<unsigned>(i)));
    }
    return frames;
}

std::size_t Word(const std::vector<std::byte>& bytes, std::size_t at)
{
    // Reads a little-endian 16-bit value, the order in which the NTB16 fields are written.
    return std::to_integer<std::size_t>(bytes[at]) | std::to_integer<std::size_t>(bytes[at + 1]) << 8;
}

TEST(NcmSend, FramesArePackedIntoBlocksWithinTheDevicesLimits)
{
    // With these parameters, the payload after each 14-byte Ethernet header lands on a multiple of
    // 4. Three 60-byte frames sit at 14, 78 and 142, a 64-byte stride. The 24-byte NDP16 follows
    // at 204, so the block is 228 bytes.
    const nlohmann::json remainder0 = {{"outDivisor", 4}, {"outRemainder", 0}, {"outAlignment", 4}};
    auto with = [&](nlohmann::json changes) {
        nlohmann::json ntb = remainder0;
        ntb.update(changes);
        return ntb;
    };
    struct Case {
        const char* Name;
        nlohmann::json Ntb;
        Frames Sent;
        // Holds the number of datagrams in each block, in order. With the default limits, 129
        // frames give 128 and then 1.
        std::vector<std::size_t> DatagramsPerBlock;
        std::vector<std::size_t> BlockLengths; // when given
        ULONG64 TxErrors;
    };
    // A 482-byte frame gives 14 + 482 = 496, and a 16-byte NDP16 brings that to 512, so the block
    // goes out as 513 bytes to make its last packet short. With frames of 1010 and 1514 bytes, the
    // second frame starts at 1026 and ends at 2540. A 20-byte NDP16 then makes 2560, exactly
    // outMaxSize, so no byte is added. In 8192 bytes, five 1514-byte frames fit and a sixth would
    // not.
    const Case cases[] = {
        {"three 60-byte frames", remainder0, Many(3, 60), {3}, {228}, 0},
        {"129 frames: 128 in the first block", remainder0, Many(129, 60), {128, 1}, {}, 0},
        {"at most the device's 32 datagrams", with({{"outMaxDatagrams", 32}}), Many(129, 60), {32, 32, 32, 32, 1}, {}, 0},
        {"full-size frames in 8 KiB blocks", with({{"outMaxSize", 8192}}), Many(12, 1514), {5, 5, 2}, {}, 0},
        {"a 512-byte block gets a byte for a short packet", remainder0, Many(1, 482), {1}, {513}, 0},
        {"a block as long as the largest gets none", with({{"outMaxSize", 2560}}),
         {Frame(1010, 1), Frame(1514, 2)}, {2}, {2560}, 0},
        {"a 1515-byte frame between two is left out", remainder0, {Frame(60, 1), Frame(1515, 2), Frame(60, 3)}, {2}, {}, 1},
        {"only frames too long: no block", remainder0, {Frame(1515, 1), Frame(1600, 2)}, {}, {}, 2},
        {"default parameters: payload at 2 modulo 4", nlohmann::json::object(), Many(40, 333), {40}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        NcmWorld world;
        const std::size_t handset = PlugWith(world, c.Ntb);
        auto& bound = world.Bound(handset);
        const std::size_t send = SendEach(bound, c.Sent);
        world.Box().Settle();

        const auto record = RecordOf(world, handset);
        std::vector<std::size_t> perBlock;
        std::vector<std::size_t> lengths;
        for (const auto& block : record.Blocks) {
            perBlock.push_back(block.Datagrams.size());
            lengths.push_back(block.TransferLength);
        }
        EXPECT_EQ(perBlock, c.DatagramsPerBlock);
        // Block lengths are checked only for the cases that list them, whose exact sizes are
        // worked out.
        if (!c.BlockLengths.empty()) {
            EXPECT_EQ(lengths, c.BlockLengths);
        }
        Frames expected;
        for (const auto& frame : c.Sent) {
            // Frames longer than 1514 bytes never reach the handset. Every other frame is expected
            // once, in sending order.
            if (frame.size() <= 1514) {
                expected.push_back(frame);
            }
        }
        EXPECT_EQ(record.Frames, expected) << "every frame that fits, once, in order";
        // Each list back once, with success, even the one whose frame was too long.
        ASSERT_EQ(bound.Completions().size(), c.Sent.size());
        for (const auto& completion : bound.Completions()) {
            EXPECT_EQ(completion.Send, send);
            EXPECT_EQ(completion.Status, NDIS_STATUS_SUCCESS);
        }
        const auto& adapter = world.Record(handset);
        EXPECT_EQ(adapter.TxFrames, expected.size());
        // TxErrors counts exactly the frames left out for their length.
        EXPECT_EQ(adapter.TxErrors, c.TxErrors);
        // Nothing is left queued after Settle.
        EXPECT_EQ(adapter.SendQueueCount, 0u);
    }
}

TEST(NcmSend, TheWorkedExampleByteForByteWithSequenceNumbersCountingUp)
{
    NcmWorld world;
    const std::size_t handset = PlugWith(world, {{"outDivisor", 4}, {"outRemainder", 0}, {"outAlignment", 4}});
    auto& bound = world.Bound(handset);
    const Frames frames = {Frame(60, 0x10), Frame(60, 0x20), Frame(60, 0x30)};
    // Three separate rounds, each settled, so each round produces its own block. The three blocks
    // carry wSequence 0, 1 and 2.
    for (int round = 0; round < 3; ++round) {
        SendEach(bound, frames);
        world.Box().Settle();
    }
    const auto record = RecordOf(world, handset);
    ASSERT_EQ(record.Transfers.size(), 3u);
    for (std::size_t round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const auto& block = record.Transfers[round];
        ASSERT_EQ(block.size(), 228u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data()), 4), "NCMH");
        EXPECT_EQ(Word(block, 4), 12u);
        EXPECT_EQ(Word(block, 6), round) << "wSequence";
        EXPECT_EQ(Word(block, 8), 228u);
        // The last datagram ends at 142 + 60 = 202, and the NDP16 starts at the next multiple of
        // 4, which is 204.
        EXPECT_EQ(Word(block, 10), 204u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data() + 204), 4), "NCM0");
        // The NDP16 words are wLength 24 (the 8-byte header, three entries and a terminator),
        // wNextNdpIndex 0, an index and a length for each datagram, and a zero terminator entry.
        const std::size_t table[] = {24, 0, 14, 60, 78, 60, 142, 60, 0, 0};
        for (std::size_t i = 0; i < std::size(table); ++i) {
            EXPECT_EQ(Word(block, 208 + 2 * i), table[i]) << "NDP16 word " << i;
        }
        for (std::size_t k = 0; k < 3; ++k) {
            // Datagram k starts at byte 14 + 64k.
            EXPECT_TRUE(std::equal(frames[k].begin(), frames[k].end(), block.begin() + 14 + 64 * k)) << "datagram " << k;
        }
    }
}

TEST(NcmSend, ABlockWithNoFrameIsNotSentAndTheSequenceGoesOn)
{
    NcmWorld world;
    const std::size_t handset = world.Plug(NetworkOnlyProfile("N001"));
    auto& bound = world.Bound(handset);
    // The middle round sends only a 1515-byte frame, which is dropped, so that round builds no
    // block. The blocks that are sent carry sequence 0 and 1 with no gap.
    for (const Frames& frames : {Frames{Frame(60, 1)}, Frames{Frame(1515, 2)}, Frames{Frame(60, 3)}}) {
        SendEach(bound, frames);
        world.Box().Settle();
    }
    const auto record = RecordOf(world, handset);
    ASSERT_EQ(record.Blocks.size(), 2u);
    EXPECT_EQ(record.Blocks[0].Sequence, 0);
    EXPECT_EQ(record.Blocks[1].Sequence, 1);
    EXPECT_EQ(world.Record(handset).TxErrors, 1u);
    // The dropped frame's list still completes with success; only TxErrors records it.
    EXPECT_EQ(bound.Completions().at(1).Status, NDIS_STATUS_SUCCESS);
}

TEST(NcmSend, AChainSplitAcrossBlocksIsCompletedOnceWhenAllItsFramesAreCopied)
{
    NcmWorld world;
    // With at most 3 datagrams per block, the first block takes frames 0 to 2 and so splits the
    // chain's second list.
    const std::size_t handset = PlugWith(world, {{"outMaxDatagrams", 3}});
    auto& bound = world.Bound(handset);
    const Frames frames = Many(7, 100);
    const std::size_t chain = bound.Send({ListOf({frames[0], frames[1]}), ListOf({frames[2], frames[3]}),
                                          ListOf({frames[4], frames[5]})});
    // A second send queued behind the chain, to show that the chain keeps its place at the front.
    const std::size_t after = bound.Send({ListOf({frames[6]})});
    // Up to the first block: the chain went back to the queue's front with
    // three frames left, and none of its lists is back.
    while (RecordOf(world, handset).Blocks.empty()) {
        ASSERT_TRUE(world.Dispatcher().RunOne());
    }
    EXPECT_EQ(bound.Outstanding(chain), 3u);
    // The queue holds the unfinished chain and the later send.
    EXPECT_EQ(world.Record(handset).SendQueueCount, 2u);
    world.Box().Settle();

    const auto record = RecordOf(world, handset);
    ASSERT_EQ(record.Blocks.size(), 3u);
    EXPECT_EQ(record.Blocks[1].Datagrams.size(), 3u) << "the second block starts with the fourth frame";
    EXPECT_EQ(record.Frames, frames);
    ASSERT_EQ(bound.Completions().size(), 4u);
    // The chain's three lists complete in list order once the second block has taken frames 3 to
    // 5. The later send completes after them.
    for (std::size_t list = 0; list < 3; ++list) {
        EXPECT_EQ(bound.Completions()[list].Send, chain);
        EXPECT_EQ(bound.Completions()[list].List, list);
        EXPECT_EQ(bound.Completions()[list].Status, NDIS_STATUS_SUCCESS);
    }
    EXPECT_EQ(bound.Completions()[3].Send, after);
}

TEST(NcmSend, CancellingAnIdentifierTakesOutEveryQueuedChainWithIt)
{
    int a = 0, b = 0, c = 0;
    NcmWorld world;
    const std::size_t handset = world.Plug(NetworkOnlyProfile("N001"));
    auto& bound = world.Bound(handset);
    // First, middle and last carry A.
    PVOID ids[] = {&a, &b, &a, &c, &a};
    for (std::size_t i = 0; i < std::size(ids); ++i) {
        bound.Send({ListOf({Frame(60, static_cast<unsigned>(i))}, ids[i]), ListOf({Frame(61, 9)}, ids[i])});
    }
    // The cancel comes before anything is settled, so all three sends tagged a are still queued.
    // Only the sends for b and c remain.
    bound.CancelSend(&a);
    EXPECT_EQ(world.Record(handset).SendQueueCount, 2u);
    world.Box().Settle();

    for (const auto& completion : bound.Completions()) {
        // Send identifiers start at 0 here, so the even ones are exactly the sends that carried a.
        const bool cancelled = completion.Send % 2 == 0;
        EXPECT_EQ(completion.Status, cancelled ? NDIS_STATUS_REQUEST_ABORTED : NDIS_STATUS_SUCCESS) << completion.Send;
    }
    // Five sends of two lists each give 10 completions, the cancelled ones included.
    EXPECT_EQ(bound.Completions().size(), 10u);
    const Frames sent = {Frame(60, 1), Frame(61, 9), Frame(60, 3), Frame(61, 9)};
    EXPECT_EQ(RecordOf(world, handset).Frames, sent) << "the others, in order";
}

TEST(NcmSend, ACancelLeavesAChainWhoseFramesAreAlreadyInABlock)
{
    int a = 0;
    NcmWorld world;
    const std::size_t handset = PlugWith(world, {{"outMaxDatagrams", 3}});
    auto& bound = world.Bound(handset);
    const Frames frames = Many(7, 100);
    const std::size_t started = bound.Send({ListOf({frames[0], frames[1]}, &a), ListOf({frames[2], frames[3]}, &a),
                                            ListOf({frames[4], frames[5]}, &a)});
    const std::size_t queued = bound.Send({ListOf({frames[6]}, &a)});
    // Up to the first block: three frames of the first chain are on their
    // way to the handset, and the chain waits at the queue's front for the rest.
    while (RecordOf(world, handset).Blocks.empty()) {
        ASSERT_TRUE(world.Dispatcher().RunOne());
    }
    // The cancel comes after the first block already holds frames 0 to 2 of the started chain.
    bound.CancelSend(&a);
    world.Box().Settle();

    // Frames 3 to 5 still follow, even though their chain carried the cancelled identifier; frame
    // 6 never goes out.
    EXPECT_EQ(RecordOf(world, handset).Frames, Frames(frames.begin(), frames.begin() + 6))
        << "the started chain goes on to its last frame";
    ASSERT_EQ(bound.Completions().size(), 4u);
    for (const auto& completion : bound.Completions()) {
        EXPECT_EQ(completion.Status, completion.Send == started ? NDIS_STATUS_SUCCESS : NDIS_STATUS_REQUEST_ABORTED)
            << "send " << completion.Send << ", list " << completion.List;
    }
    // The queued send is aborted during the cancel itself, before the started chain finishes, so
    // its completion comes first.
    EXPECT_EQ(bound.Completions().front().Send, queued) << "the chain not yet started is taken out at once";
}

TEST(NcmSend, SendsTheAdapterCannotTakeAndFramesItCannotRead)
{
    using platform::net::FrameSpec;
    using platform::net::ListSpec;
    struct Case {
        const char* Name;
        std::function<void(NcmWorld&, std::size_t)> Before;
        std::vector<ListSpec> Lists;
        std::vector<NDIS_STATUS> Statuses;
        Frames Arrived;
        ULONG64 TxErrors;
    };
    // The link is dropped and settled before the send, so the send meets a disconnected adapter.
    const auto linkDown = [](NcmWorld& world, std::size_t handset) {
        world.Device(handset).NotifyConnection(false);
        world.Box().Settle();
    };
    // Pause's returned status is not checked here.
    const auto paused = [](NcmWorld& world, std::size_t handset) { world.Bound(handset).Pause(); };
    const auto noMapping = [](NcmWorld& world, std::size_t) {
        // Arms a failure of MmMapLockedPagesSpecifyCache with STATUS_INSUFFICIENT_RESOURCES. In
        // the case that uses it, only the second frame is lost, and its list still succeeds.
        world.World().Faults().Arm("MmMapLockedPagesSpecifyCache", STATUS_INSUFFICIENT_RESOURCES, 1);
    };
    // Three pieces of 10, 50 and 30 bytes make up one 90-byte frame spread over three descriptors.
    const std::vector<std::byte> first = Frame(10, 0), second = Frame(50, 10), third = Frame(30, 60);
    Frames joined(1);
    for (const auto* piece : {&first, &second, &third}) {
        joined[0].insert(joined[0].end(), piece->begin(), piece->end());
    }
    // The frame starts 4 bytes into the first piece, so the handset should see only the last 86
    // bytes.
    joined[0].erase(joined[0].begin(), joined[0].begin() + 4);
    // Link down aborts every list and counts each of the three frames as an error. A first list
    // with no frames aborts the whole send with TxErrors 1. An empty list further on is aborted
    // alone while its neighbours go out. An empty frame is skipped without an error.
    const Case cases[] = {
        {"link down: aborted and counted", linkDown, {ListOf({Frame(60, 1), Frame(60, 2)}), ListOf({Frame(60, 3)})},
         {NDIS_STATUS_SEND_ABORTED, NDIS_STATUS_SEND_ABORTED}, {}, 3},
        {"paused: paused, not counted", paused, {ListOf({Frame(60, 1)})}, {NDIS_STATUS_PAUSED}, {}, 0},
        {"first list without frames", nullptr, {ListSpec{}, ListOf({Frame(60, 1)})},
         {NDIS_STATUS_SEND_ABORTED, NDIS_STATUS_SEND_ABORTED}, {}, 1},
        {"a later list without frames is passed over", nullptr, {ListOf({Frame(60, 1)}), ListSpec{}, ListOf({Frame(60, 3)})},
         {NDIS_STATUS_SUCCESS, NDIS_STATUS_SEND_ABORTED, NDIS_STATUS_SUCCESS}, {Frame(60, 1), Frame(60, 3)}, 0},
        {"a frame that cannot be mapped is left out", noMapping, {ListOf({Frame(60, 1), Frame(60, 2), Frame(60, 3)})},
         {NDIS_STATUS_SUCCESS}, {Frame(60, 1), Frame(60, 3)}, 1},
        {"a frame over three descriptors, 4 bytes in", nullptr, {ListSpec{{FrameSpec{{first, second, third}, 4}}, nullptr}},
         {NDIS_STATUS_SUCCESS}, joined, 0},
        {"an empty frame takes no entry", nullptr, {ListOf({Frame(0, 1), Frame(60, 2)})}, {NDIS_STATUS_SUCCESS},
         {Frame(60, 2)}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        NcmWorld world;
        const std::size_t handset = world.Plug(NetworkOnlyProfile("N001"));
        if (c.Before) {
            c.Before(world, handset);
        }
        auto& bound = world.Bound(handset);
        bound.Send(c.Lists);
        world.Box().Settle();
        std::vector<NDIS_STATUS> statuses;
        for (const auto& completion : bound.Completions()) {
            statuses.push_back(completion.Status);
        }
        EXPECT_EQ(statuses, c.Statuses);
        EXPECT_EQ(RecordOf(world, handset).Frames, c.Arrived);
        EXPECT_EQ(world.Record(handset).TxErrors, c.TxErrors);
        // Clears any fault still armed, so a failure that was not used up does not carry over to
        // the next case.
        world.World().Faults().Clear();
    }
}

} // namespace
} // namespace x9tr::test
