// The handset's own NTB16 code (CDC NCM 1.0 chapter 3), written from the
// standard and not from the host's driver: a strict reader that checks
// every rule a block from the host must keep and says which it broke, and a
// builder that packs frames into blocks for the host under the device's IN
// parameters.
#pragma once

#include "platform/kernel/ntdef.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace handset {

// What a reader checks blocks against (the parameters the device gave for
// the direction the blocks travel) and what a builder lays blocks out by.
struct NtbLayout {
    ULONG MaxSize = 16384;
    USHORT Divisor = 4;
    USHORT Remainder = 2;
    USHORT Alignment = 4;
    USHORT MaxDatagrams = 0; // 0: no limit
    USHORT MaxPacketSize = 512;
};

struct NtbDatagram {
    std::size_t Offset = 0;
    std::size_t Length = 0;
};

// One block as the reader saw it.
struct NtbBlock {
    std::size_t TransferLength = 0;
    std::optional<USHORT> Sequence;
    std::optional<USHORT> BlockLength;
    std::optional<USHORT> NdpIndex;
    std::vector<NtbDatagram> Datagrams;
    // The rules the block broke, each as one sentence naming the field.
    std::vector<std::string> Violations;
};

class NtbReader {
public:
    explicit NtbReader(NtbLayout layout) : layout_(layout) {}

    // Reads one bulk OUT transfer as an NTB16. Frames of the datagrams that
    // lie within the block go to Frames (when given), even when another
    // rule was broken.
    NtbBlock Read(std::span<const std::byte> transfer, std::vector<std::vector<std::byte>>* frames);
    // Sequence numbers count up from any value after this (a new link).
    void Restart() { lastSequence_.reset(); }

private:
    NtbLayout layout_;
    std::optional<USHORT> lastSequence_;
};

// Packs the frames into as few blocks as the layout allows, in order:
// datagrams at a multiple of the divisor plus the pad that puts their
// payload at the remainder, the NDP16 after them at the alignment; a block
// that would end on a packet boundary short of MaxSize gets one more byte.
// Sequence numbers go on from Sequence, which is advanced.
std::vector<std::vector<std::byte>> BuildNtbs(std::span<const std::vector<std::byte>> frames, const NtbLayout& layout,
                                              USHORT& sequence);

} // namespace handset
