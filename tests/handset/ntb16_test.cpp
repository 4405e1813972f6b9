// The handset's NTB16 reader and builder: what it builds reads back clean
// under the same layout, and each rule a block can break is named.
#include "handset/ntb16.h"
#include "tests/support/bytes.h"

#include <gtest/gtest.h>

#include <functional>

namespace handset {
namespace {

using x9tr::test::Frame;

// Writes a little-endian 16-bit field, the byte order of NTH16 and NDP16; only the low 16 bits of
// value are kept.
void PutWord(std::vector<std::byte>& bytes, std::size_t at, std::size_t value)
{
    bytes[at] = static_cast<std::byte>(value & 0xFF);
    bytes[at + 1] = static_cast<std::byte>(value >> 8 & 0xFF);
}

TEST(Ntb16, BuiltBlocksReadBackCleanUnderTheirLayout)
{
    // Four layouts that differ in MaxSize and in their other fields; each one must round-trip.
    const NtbLayout layouts[] = {{16384, 4, 2, 4, 0, 512}, {2048, 8, 0, 8, 0, 64}, {4096, 4, 0, 4, 3, 512}, {65536, 1, 0, 4, 0, 512}};
    for (const NtbLayout& layout : layouts) {
        SCOPED_TRACE(layout.MaxSize);
        std::vector<std::vector<std::byte>> frames;
        for (unsigned i = 0; i < 50; ++i) {
            // Fifty frames of 14 to 1514 bytes, sized 14 + (i * 97) % 1501, so i = 0 gives 14 and
            // i = 1 gives 111, mixing small and full-size frames.
            frames.push_back(Frame(14 + (i * 97) % 1501, i));
        }
        USHORT sequence = 7;
        // BuildNtbs packs the frames into as many blocks as MaxSize needs and advances sequence
        // once per block, as checked below.
        const auto blocks = BuildNtbs(frames, layout, sequence);
        // One reader serves every block, because it checks that sequence numbers count up from
        // block to block.
        NtbReader reader(layout);
        std::vector<std::vector<std::byte>> read;
        for (const auto& block : blocks) {
            EXPECT_LE(block.size(), layout.MaxSize);
            EXPECT_EQ(reader.Read(block, &read).Violations, std::vector<std::string>{});
        }
        // The frames come back whole and in order across the blocks.
        EXPECT_EQ(read, frames);
        EXPECT_EQ(sequence, 7 + blocks.size());
    }
}

TEST(Ntb16, EachBrokenRuleIsNamed)
{
    const NtbLayout layout{16384, 4, 2, 4, 0, 512};
    USHORT sequence = 0;
    // A valid block of two datagrams with sequence 0; each case breaks one rule in a copy of it.
    const std::vector<std::byte> good = BuildNtbs(std::vector{Frame(60, 1), Frame(70, 2)}, layout, sequence).front();
    // wNdpIndex comes from bytes 10 and 11 of the NTH16. In the NDP16, bytes 4 and 6 hold its
    // length and next index, 8 to 15 hold the two datagram entries, and 16 to 19 hold the
    // terminator.
    const std::size_t ndp = std::to_integer<std::size_t>(good[10]) | std::to_integer<std::size_t>(good[11]) << 8;
    struct Case {
        const char* Name;
        std::function<void(std::vector<std::byte>&)> Break;
        const char* Says;
        USHORT MaxDatagrams = 0; // the device's limit, when it has one
    };
    // The second datagram moved to an NDP16 of its own, chained after the first.
    const auto chained = [&](std::vector<std::byte>& b) {
        // The next 4-byte boundary past the block: a 157-byte block puts the new NDP16 at 160, and
        // the block then grows by 16 zeroed bytes.
        const std::size_t second = (b.size() + 3) / 4 * 4;
        b.resize(second + 16, std::byte{0});
        for (std::size_t i = 0; i < 4; ++i) {
            b[second + i] = b[ndp + i];
        }
        // Length 16, then the second datagram's index and length copied from the first NDP16, with
        // the resize's zeros as its terminator.
        PutWord(b, second + 4, 16);
        PutWord(b, second + 8, std::to_integer<std::size_t>(b[ndp + 12]) | std::to_integer<std::size_t>(b[ndp + 13]) << 8);
        PutWord(b, second + 10, std::to_integer<std::size_t>(b[ndp + 14]) | std::to_integer<std::size_t>(b[ndp + 15]) << 8);
        // Links the first NDP16 to the new one and zeroes its second entry so it ends there;
        // wBlockLength then covers the grown block.
        PutWord(b, ndp + 6, second);
        PutWord(b, ndp + 12, 0);
        PutWord(b, ndp + 14, 0);
        PutWord(b, 8, b.size());
    };
    const Case cases[] = {
        {"NTH signature", [](auto& b) { b[0] = std::byte{'X'}; }, "\"NCMH\""},
        {"header length", [](auto& b) { PutWord(b, 4, 16); }, "wHeaderLength"},
        {"block length", [](auto& b) { PutWord(b, 8, b.size() - 1); }, "wBlockLength"},
        {"cut short", [](auto& b) { b.resize(b.size() - 8); }, "bytes transferred"},
        {"NDP misaligned", [&](auto& b) { PutWord(b, 10, ndp - 2); }, "alignment"},
        {"NDP in the header", [](auto& b) { PutWord(b, 10, 8); }, "inside the NTH16"},
        {"NDP signature NCM1", [&](auto& b) { b[ndp + 3] = std::byte{'1'}; }, "\"NCM1\""},
        {"NDP length odd", [&](auto& b) { PutWord(b, ndp + 4, 18); }, "multiple of 4"},
        {"no terminator", [&](auto& b) { PutWord(b, ndp + 16, 2); PutWord(b, ndp + 18, 1); }, "no terminating entry"},
        {"half a terminator", [&](auto& b) { PutWord(b, ndp + 16, 4); }, "half a terminator"},
        {"payload off the remainder", [&](auto& b) { PutWord(b, ndp + 8, 13); }, "payload"},
        {"datagram past the block", [&](auto& b) { PutWord(b, ndp + 14, 4000); }, "runs past the block"},
        {"datagram over the NDP", [&](auto& b) { PutWord(b, ndp + 10, 140); }, "overlaps the NDP16"},
        {"datagrams overlap", [&](auto& b) { PutWord(b, ndp + 12, 18); }, "overlap"},
        {"too short for Ethernet", [&](auto& b) { PutWord(b, ndp + 10, 10); }, "Ethernet header"},
        {"a whole number of packets", [](auto& b) { b.resize(512); PutWord(b, 8, 512); }, "short packet"},
        {"more datagrams than the device takes", [](auto&) {}, "more than the device's", 1},
        {"more datagrams than the device takes, over two NDP16s", chained, "more than the device's", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        auto block = good;
        c.Break(block);
        NtbLayout limited = layout;
        limited.MaxDatagrams = c.MaxDatagrams;
        NtbReader reader(limited);
        // No output vector is passed; only the violations are wanted.
        const auto violations = reader.Read(block, nullptr).Violations;
        // A case passes when any violation contains its text; other violations may come with it.
        bool named = false;
        for (const auto& violation : violations) {
            named = named || violation.find(c.Says) != std::string::npos;
        }
        EXPECT_TRUE(named) << ::testing::PrintToString(violations);
    }
    // Sequence numbers count up, from any value after a restart.
    NtbReader reader(layout);
    auto block = good;
    EXPECT_TRUE(reader.Read(block, nullptr).Violations.empty());
    // The good block carries sequence 0, so rewriting it to 5 makes a jump from the 0 just read.
    PutWord(block, 6, 5);
    EXPECT_FALSE(reader.Read(block, nullptr).Violations.empty());
    // After Restart the next block may start from any value, here 0 again.
    reader.Restart();
    PutWord(block, 6, 0);
    EXPECT_TRUE(reader.Read(block, nullptr).Violations.empty());
}

} // namespace
} // namespace handset
