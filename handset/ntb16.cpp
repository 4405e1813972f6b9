// NTB16 as CDC NCM 1.0 lays it out: the NTH16 (signature "NCMH", header
// length 12, sequence, block length, NDP index) and a chain of NDP16s
// (signature "NCM0", length, next index, then datagram index/length pairs
// ending in a zero pair). All fields little-endian.
#include "handset/ntb16.h"

#include <algorithm>
#include <cstdio>

namespace handset {
namespace {

// The NTH16 takes 12 bytes. An NDP16 has an 8-byte header of signature, wLength and next index,
// followed by 4-byte entries of datagram index and length.
constexpr std::size_t kNthLength = 12;
constexpr std::size_t kNdpHeaderLength = 8;
constexpr std::size_t kEntryLength = 4;
// The divisor and remainder rule applies to the payload after the destination, source and
// EtherType, so datagram offsets are checked 14 bytes further on. The largest frame is that header
// plus a 1500-byte payload.
constexpr std::size_t kEthernetHeader = 14;
constexpr std::size_t kLargestFrame = 1514;
// A chain of NDPs longer than this is taken as a loop.
constexpr int kMostNdps = 64;

// Reads a little-endian 16-bit field. The caller must already know that at + 1 lies inside bytes,
// which Read ensures by checking each header against limit before reading it.
ULONG Word(std::span<const std::byte> bytes, std::size_t at)
{
    return std::to_integer<ULONG>(bytes[at]) | std::to_integer<ULONG>(bytes[at + 1]) << 8;
}

// A little-endian 32-bit field read as two words, low word first.
ULONG Long(std::span<const std::byte> bytes, std::size_t at) { return Word(bytes, at) | Word(bytes, at + 2) << 16; }

// Writes the low 16 bits of value little-endian, and higher bits are dropped.
void PutWord(std::vector<std::byte>& bytes, std::size_t at, std::size_t value)
{
    bytes[at] = static_cast<std::byte>(value & 0xFF);
    bytes[at + 1] = static_cast<std::byte>(value >> 8 & 0xFF);
}

// Copies exactly four characters without the terminator, so the field reads back through Long as
// Signature(text).
void PutSignature(std::vector<std::byte>& bytes, std::size_t at, const char* signature)
{
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<std::byte>(signature[i]);
    }
}

// A multiple of 0 or 1 leaves value unchanged, so an unset alignment or divisor means none.
// RoundUp(13, 4) is 16 and RoundUp(16, 4) stays 16.
std::size_t RoundUp(std::size_t value, std::size_t multiple)
{
    return multiple <= 1 ? value : (value + multiple - 1) / multiple * multiple;
}

template <class... Args>
std::string Text(const char* format, Args... args)
{
    // Builds one violation sentence, and snprintf cuts longer text at 159 characters.
    char text[160];
    std::snprintf(text, sizeof(text), format, args...);
    return text;
}

// Packs the four characters little-endian so the result equals Long at a field holding them, and
// signatures then compare as numbers.
constexpr ULONG Signature(const char (&text)[5])
{
    return static_cast<ULONG>(static_cast<unsigned char>(text[0])) | static_cast<ULONG>(static_cast<unsigned char>(text[1])) << 8 |
           static_cast<ULONG>(static_cast<unsigned char>(text[2])) << 16 |
           static_cast<ULONG>(static_cast<unsigned char>(text[3])) << 24;
}

} // namespace

NtbBlock NtbReader::Read(std::span<const std::byte> transfer, std::vector<std::vector<std::byte>>* frames)
{
    NtbBlock block;
    block.TransferLength = transfer.size();
    auto& violations = block.Violations;
    const std::size_t n = transfer.size();
    // Without a whole NTH16 no field can be read, so this is the only violation reported for such
    // a transfer.
    if (n < kNthLength) {
        violations.push_back(Text("the transfer of %zu bytes is shorter than an NTH16", n));
        return block;
    }
    if (Long(transfer, 0) != Signature("NCMH")) {
        violations.push_back("NTH16 dwSignature is not \"NCMH\"");
    }
    if (Word(transfer, 4) != kNthLength) {
        violations.push_back(Text("NTH16 wHeaderLength is %u, not 12", Word(transfer, 4)));
    }
    const auto sequence = static_cast<USHORT>(Word(transfer, 6));
    block.Sequence = sequence;
    // The first block after construction or Restart only sets the base. After that each wSequence
    // must be one more, and the USHORT cast lets 0xFFFF be followed by 0.
    if (lastSequence_ && sequence != static_cast<USHORT>(*lastSequence_ + 1)) {
        violations.push_back(Text("NTH16 wSequence %u does not follow %u", sequence, *lastSequence_));
    }
    // Recorded even when the check failed, so one skipped number gives one violation rather than
    // one for every later block.
    lastSequence_ = sequence;
    const std::size_t blockLength = Word(transfer, 8);
    block.BlockLength = static_cast<USHORT>(blockLength);
    if (blockLength != n) {
        violations.push_back(Text("NTH16 wBlockLength %zu differs from the %zu bytes transferred", blockLength, n));
    }
    if (blockLength > layout_.MaxSize) {
        violations.push_back(Text("NTH16 wBlockLength %zu is more than the device's largest block, %u", blockLength,
                                  static_cast<unsigned>(layout_.MaxSize)));
    }
    // A transfer that fills its last packet must be followed by a short
    // one, unless it is the largest block the device takes.
    if (layout_.MaxPacketSize != 0 && n % layout_.MaxPacketSize == 0 && n != layout_.MaxSize) {
        violations.push_back(Text("the %zu-byte transfer ends on a packet boundary without a short packet", n));
    }
    // Every NDP and datagram must end within both the bytes transferred and wBlockLength, and
    // checking against the smaller keeps every later read inside the transfer.
    const std::size_t limit = std::min(n, blockLength);
    std::size_t ndpIndex = Word(transfer, 10);
    block.NdpIndex = static_cast<USHORT>(ndpIndex);
    bool ascending = true;
    std::size_t lastEnd = 0;
    std::size_t inBlock = 0; // datagrams of every NDP16 of the block
    // Walks the chain through each NDP's next index. A fault that leaves the NDP unreadable breaks
    // the walk, while other faults are recorded and reading goes on.
    for (int ndps = 0; ndps < kMostNdps; ++ndps) {
        if (ndpIndex < kNthLength) {
            violations.push_back(Text("NDP16 index %zu is inside the NTH16", ndpIndex));
            break;
        }
        if (layout_.Alignment != 0 && ndpIndex % layout_.Alignment != 0) {
            violations.push_back(Text("NDP16 at %zu is not at a multiple of the alignment %u", ndpIndex,
                                      static_cast<unsigned>(layout_.Alignment)));
        }
        // The 8-byte header must fit before its signature, wLength and next index can be read.
        if (ndpIndex + kNdpHeaderLength > limit) {
            violations.push_back(Text("NDP16 at %zu runs past the block", ndpIndex));
            break;
        }
        const ULONG signature = Long(transfer, ndpIndex);
        if (signature == Signature("NCM1")) {
            violations.push_back("NDP16 dwSignature is \"NCM1\": datagrams with CRC were not agreed");
            break;
        }
        if (signature != Signature("NCM0")) {
            violations.push_back(Text("NDP16 at %zu has no \"NCM0\" signature", ndpIndex));
            break;
        }
        const std::size_t ndpLength = Word(transfer, ndpIndex + 4);
        // Sixteen is the header plus one datagram entry and the terminator. A length that is too
        // short or unaligned is reported, but reading goes on as long as the NDP still fits.
        if (ndpLength < kNdpHeaderLength + 2 * kEntryLength || ndpLength % 4 != 0) {
            violations.push_back(Text("NDP16 wLength %zu is not a multiple of 4 of at least 16", ndpLength));
        }
        if (ndpIndex + ndpLength > limit) {
            violations.push_back(Text("NDP16 at %zu with wLength %zu runs past the block", ndpIndex, ndpLength));
            break;
        }
        // The number of entries wLength leaves room for: 16 bytes gives (16 - 8) / 4 = 2, and a
        // partial entry at the end is ignored.
        const std::size_t entries = ndpLength < kNdpHeaderLength ? 0 : (ndpLength - kNdpHeaderLength) / kEntryLength;
        bool terminated = false;
        for (std::size_t k = 0; k < entries; ++k) {
            const std::size_t at = ndpIndex + kNdpHeaderLength + kEntryLength * k;
            const std::size_t index = Word(transfer, at);
            const std::size_t length = Word(transfer, at + 2);
            // A zero index or a zero length ends the NDP. Only both zero is a proper terminator,
            // but either one stops the walk.
            if (index == 0 || length == 0) {
                if (index != 0 || length != 0) {
                    violations.push_back(Text("NDP16 entry %zu {%zu, %zu} is half a terminator", k, index, length));
                }
                terminated = true;
                break;
            }
            // Counted before the bounds check, so a datagram that runs past the block still counts
            // toward MaxDatagrams.
            ++inBlock;
            if (index < kNthLength) {
                violations.push_back(Text("datagram %zu at %zu overlaps the NTH16", k, index));
            }
            if (index + length > limit) {
                violations.push_back(Text("datagram %zu at %zu of %zu bytes runs past the block", k, index, length));
                // A datagram that runs past the block is neither listed nor copied, and it takes
                // no part in the order and overlap checks below.
                continue;
            }
            // The half-open ranges [index, index + length) and [ndpIndex, ndpIndex + ndpLength)
            // overlap when each one starts before the other ends.
            if (index < ndpIndex + ndpLength && ndpIndex < index + length) {
                violations.push_back(Text("datagram %zu at %zu overlaps the NDP16", k, index));
            }
            // With divisor 4 and remainder 2, index 12 puts the payload at 26, and 26 % 4 is 2, so
            // the datagram passes.
            if (layout_.Divisor != 0 && (index + kEthernetHeader) % layout_.Divisor != layout_.Remainder % layout_.Divisor) {
                violations.push_back(Text("datagram %zu at %zu does not put its payload at %u modulo %u", k, index,
                                          static_cast<unsigned>(layout_.Remainder), static_cast<unsigned>(layout_.Divisor)));
            }
            if (length < kEthernetHeader) {
                violations.push_back(Text("datagram %zu of %zu bytes is shorter than an Ethernet header", k, length));
            }
            if (length > kLargestFrame) {
                violations.push_back(Text("datagram %zu of %zu bytes is longer than 1514", k, length));
            }
            // While each datagram starts at or after the end of the one before it, none of them
            // can overlap. The pairwise check below therefore runs only once this order is broken.
            if (index < lastEnd) {
                ascending = false;
            }
            lastEnd = index + length;
            block.Datagrams.push_back({index, length});
            // A datagram within the block is copied out whatever other rule it broke.
            if (frames != nullptr) {
                const auto bytes = transfer.subspan(index, length);
                frames->emplace_back(bytes.begin(), bytes.end());
            }
        }
        if (!terminated) {
            violations.push_back(Text("NDP16 at %zu has no terminating entry", ndpIndex));
        }
        // The next index sits at offset 6 of the NDP header, and zero ends the chain.
        ndpIndex = Word(transfer, ndpIndex + 6);
        if (ndpIndex == 0) {
            break;
        }
    }
    // The device's limit is on the datagrams of one block, however many
    // NDP16s carry them.
    if (layout_.MaxDatagrams != 0 && inBlock > layout_.MaxDatagrams) {
        violations.push_back(Text("the block holds %zu datagrams, more than the device's %u", inBlock,
                                  static_cast<unsigned>(layout_.MaxDatagrams)));
    }
    if (!ascending) {
        // A sorted copy is used so that Datagrams stays in NDP order, and each datagram is
        // compared with its neighbour by offset.
        auto sorted = block.Datagrams;
        std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.Offset < b.Offset; });
        for (std::size_t i = 1; i < sorted.size(); ++i) {
            if (sorted[i].Offset < sorted[i - 1].Offset + sorted[i - 1].Length) {
                violations.push_back(Text("datagrams at %zu and %zu overlap", sorted[i - 1].Offset, sorted[i].Offset));
            }
        }
    }
    return block;
}

std::vector<std::vector<std::byte>> BuildNtbs(std::span<const std::vector<std::byte>> frames, const NtbLayout& layout,
                                              USHORT& sequence)
{
    // A divisor of 0 is treated as 1 so the modular arithmetic below never divides by zero.
    const std::size_t divisor = std::max<std::size_t>(layout.Divisor, 1);
    const std::size_t remainder = layout.Remainder % divisor;
    // The pad shifts each datagram from a divisor boundary so that its payload, 14 bytes in, lands
    // at the remainder. With divisor 4 and remainder 2, pad is (2 + 4 - 2) % 4 = 0. With divisor 8
    // and remainder 0, pad is (0 + 8 - 6) % 8 = 2, so a frame at 16 starts at 18 and its payload
    // at 32.
    const std::size_t pad = (remainder + divisor - kEthernetHeader % divisor) % divisor;
    std::vector<std::vector<std::byte>> blocks;
    std::vector<std::byte> block;
    std::vector<NtbDatagram> entries;
    std::size_t position = 0;
    // Starts a block with room for the NTH16, which finish fills in, and with the first datagram
    // slot at the first divisor boundary after it.
    auto begin = [&] {
        block.assign(kNthLength, std::byte{0});
        entries.clear();
        position = RoundUp(kNthLength, divisor);
    };
    // Gives where the NDP16 would end if the data ended at end and held count datagrams. It is
    // placed as finish places it, with one extra entry for the terminator.
    auto ndpAfter = [&](std::size_t end, std::size_t count) {
        return RoundUp(RoundUp(end, divisor), layout.Alignment) + kNdpHeaderLength + kEntryLength * (count + 1);
    };
    auto finish = [&] {
        // The NDP goes at the alignment after the last datagram's divisor-rounded end, and resize
        // zero-fills the gap and the terminating entry.
        const std::size_t ndp = RoundUp(position, layout.Alignment);
        block.resize(ndp + kNdpHeaderLength + kEntryLength * (entries.size() + 1), std::byte{0});
        PutSignature(block, ndp, "NCM0");
        PutWord(block, ndp + 4, kNdpHeaderLength + kEntryLength * (entries.size() + 1));
        for (std::size_t k = 0; k < entries.size(); ++k) {
            PutWord(block, ndp + kNdpHeaderLength + kEntryLength * k, entries[k].Offset);
            PutWord(block, ndp + kNdpHeaderLength + kEntryLength * k + 2, entries[k].Length);
        }
        // Checked after the NDP is in place so the test sees the block's real size. The extra byte
        // is counted in the block length written below.
        if (layout.MaxPacketSize != 0 && block.size() % layout.MaxPacketSize == 0 && block.size() != layout.MaxSize) {
            block.push_back(std::byte{0}); // ends the transfer with a short packet
        }
        PutSignature(block, 0, "NCMH");
        PutWord(block, 4, kNthLength);
        // Post-increment: this block takes the current number and the caller's counter moves on,
        // wrapping after 0xFFFF.
        PutWord(block, 6, sequence++);
        PutWord(block, 8, block.size());
        PutWord(block, 10, ndp);
        blocks.push_back(std::move(block));
    };
    begin();
    for (const auto& frame : frames) {
        // Compares the entries already in the block against MaxDatagrams, where 0 means no limit.
        const bool full = layout.MaxDatagrams != 0 && entries.size() >= layout.MaxDatagrams;
        // An empty block always takes the frame, however large it is. Otherwise the block is
        // closed when the frame would not fit, and the + 1 keeps room for the short-packet byte
        // that finish may add.
        if (!entries.empty() && (full || ndpAfter(position + pad + frame.size(), entries.size() + 1) + 1 > layout.MaxSize)) {
            finish();
            begin();
        }
        // The gap up to the next divisor boundary, plus the pad, is zero-filled by resize.
        const std::size_t offset = position + pad;
        block.resize(offset, std::byte{0});
        block.insert(block.end(), frame.begin(), frame.end());
        entries.push_back({offset, frame.size()});
        position = RoundUp(offset + frame.size(), divisor);
    }
    // No frames means no blocks, and the sequence is left as it was.
    if (!entries.empty()) {
        finish();
    }
    return blocks;
}

} // namespace handset
