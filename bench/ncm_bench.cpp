// Throughput of the network adapter's data path on the default handset, one
// core, for 1514-byte and 64-byte frames:
//
// - transmit: the stack sends 512 frames as one chain of one-frame lists
//   (the buffers mapped, as the stack's are); the transmit worker packs them
//   into NTB16 blocks on the write carriers, and the handset takes each block
//   on bulk OUT through its strict reader (counting, not keeping);
// - receive: the handset sends the same 512 frames as NTB16 blocks on bulk
//   IN; the receive worker parses them, indicates each frame and the stack
//   returns it at once.
//
// Bytes are frame bytes. Beside each, a memcpy of the same bytes (the frames
// of one iteration, one copy each) timed in the same run: the counter
// "vs_memcpy" is the data path's rate over memcpy's, both in this thread's
// CPU time. A run whose frames did not all arrive (and, on an untimed pass
// after the timed ones, arrive intact and in order), whose
// blocks broke an NTB16 rule, or during which the verifier reported anything,
// fails instead of printing a figure.
#include "bench/memcpy_baseline.h"
#include "bench/verifier_watch.h"

#include "cdcncm/ndis6/ncm.h"
#include "handset/default_handset.h"
#include "handset/handset.h"
#include "handset/ntb16.h"
#include "machine/machine.h"
#include "platform/ndis/ndis_core.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using x9tr::bench::VerifierWatch;

constexpr std::size_t kFramesPerIteration = 512;

// The stack's side: takes sent lists back and returns received ones at once.
class Stack final : public platform::ndis::Protocol {
public:
    void SendsCompleted(platform::ndis::Adapter&, PNET_BUFFER_LIST lists) override
    {
        for (PNET_BUFFER_LIST list = lists; list != nullptr; list = list->Next) {
            ++completed;
            failed += list->Status != NDIS_STATUS_SUCCESS ? 1 : 0;
        }
    }
    void Received(platform::ndis::Adapter& adapter, PNET_BUFFER_LIST lists, ULONG) override
    {
        for (PNET_BUFFER_LIST list = lists; list != nullptr; list = list->Next) {
            ++received;
            receivedBytes += list->FirstNetBuffer->DataLength;
            if (arrived != nullptr) {
                const PNET_BUFFER buffer = list->FirstNetBuffer;
                const auto* at = static_cast<const std::byte*>(buffer->CurrentMdl->MappedSystemVa) + buffer->CurrentMdlOffset;
                arrived->insert(arrived->end(), at, at + buffer->DataLength);
            }
        }
        adapter.Return(lists);
    }
    void StatusIndicated(platform::ndis::Adapter&, const NDIS_STATUS_INDICATION&) override {}
    void OidCompleted(platform::ndis::Adapter&, PNDIS_OID_REQUEST, NDIS_STATUS) override {}
    void Revoked(platform::ndis::Adapter&, PNET_BUFFER_LIST) override {}

    std::size_t completed = 0;
    std::size_t failed = 0;
    std::size_t received = 0;
    std::size_t receivedBytes = 0;
    // When set (untimed), the bytes of every frame received, end to end.
    std::vector<std::byte>* arrived = nullptr;
};

// Frames of one iteration, all different, laid end to end.
std::vector<std::byte> FrameBytes(std::size_t frameSize)
{
    return x9tr::bench::VariedBytes(frameSize * kFramesPerIteration);
}

// The machine with the default handset, its link up, the stack's side swapped for ours.
struct Rig {
    Rig()
    {
        auto owned = std::make_unique<handset::Handset>(handset::DefaultHandsetProfile());
        device = owned.get();
        machine = std::make_unique<x9tr::Machine>();
        platform::pnp::DeviceNode* parent = machine->Plug(std::move(owned));
        machine->Settle();
        for (const auto& child : parent->Children) {
            if (child->Service == u"X9TRzvncm" && child->Adapter != nullptr) {
                adapter = child->Adapter;
            }
        }
        if (adapter != nullptr) {
            adapter->SetProtocol(&stack);
            record = static_cast<x9trzvncm::ADAPTER_CONTEXT*>(adapter->Context());
        }
        device->SetNetworkRecording(false);
    }
    bool Ready() const { return record != nullptr && x9trzvncm::NcmIsReady(record); }

    std::unique_ptr<x9tr::Machine> machine;
    handset::Handset* device = nullptr;
    platform::ndis::Adapter* adapter = nullptr;
    x9trzvncm::ADAPTER_CONTEXT* record = nullptr;
    Stack stack;
};

void Report(benchmark::State& state, double seconds, const std::vector<std::byte>& bytes)
{
    const auto total = state.iterations() * static_cast<std::int64_t>(bytes.size());
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kFramesPerIteration));
    state.SetBytesProcessed(total);
    std::vector<std::byte> copy(bytes.size());
    const double memcpyRate = x9tr::bench::MemcpyBytesPerSecond(bytes, copy, state.iterations());
    if (seconds > 0 && memcpyRate > 0) {
        state.counters["memcpy_bytes_per_second"] =
            benchmark::Counter(memcpyRate, benchmark::Counter::kDefaults, benchmark::Counter::OneK::kIs1024);
        state.counters["vs_memcpy"] = benchmark::Counter(static_cast<double>(total) / seconds / memcpyRate);
    }
}

void BM_NcmTransmit(benchmark::State& state)
{
    VerifierWatch watch(state);
    const auto frameSize = static_cast<std::size_t>(state.range(0));
    std::vector<std::byte> bytes = FrameBytes(frameSize);
    double seconds = 0;
    {
        Rig rig;
        if (!rig.Ready()) {
            state.SkipWithError("the default handset's network adapter did not come up");
            return;
        }
        // One-frame lists over the frames, built once and sent again each iteration.
        std::vector<NET_BUFFER_LIST> lists(kFramesPerIteration);
        std::vector<NET_BUFFER> buffers(kFramesPerIteration);
        std::vector<MDL> mdls(kFramesPerIteration);
        for (std::size_t i = 0; i < kFramesPerIteration; ++i) {
            mdls[i] = MDL{};
            mdls[i].MdlFlags = MDL_SOURCE_IS_NONPAGED_POOL;
            mdls[i].MappedSystemVa = mdls[i].StartVa = bytes.data() + i * frameSize;
            mdls[i].ByteCount = static_cast<ULONG>(frameSize);
            buffers[i] = NET_BUFFER{};
            buffers[i].MdlChain = buffers[i].CurrentMdl = &mdls[i];
            buffers[i].DataLength = static_cast<ULONG>(frameSize);
            lists[i] = NET_BUFFER_LIST{};
            lists[i].FirstNetBuffer = &buffers[i];
        }
        auto sendOnce = [&] {
            for (std::size_t i = 0; i < kFramesPerIteration; ++i) {
                lists[i].Next = i + 1 < kFramesPerIteration ? &lists[i + 1] : nullptr;
            }
            rig.adapter->Send(lists.data());
            rig.machine->Settle();
        };
        const double start = x9tr::bench::ThreadSeconds();
        for (auto _ : state) {
            sendOnce();
        }
        seconds = x9tr::bench::ThreadSeconds() - start;
        const auto record = *rig.device->NetworkRecordOf();
        const std::size_t sent = static_cast<std::size_t>(state.iterations()) * kFramesPerIteration;
        if (rig.stack.completed != sent || rig.stack.failed != 0 || record.FrameCount != sent ||
            record.ByteCount != sent * frameSize || record.ViolationCount != 0) {
            state.SkipWithError("not every frame reached the handset in valid blocks, or a list failed");
            return;
        }
        // Untimed: the last iteration's frames arrive intact and in order.
        rig.device->SetNetworkRecording(true);
        sendOnce();
        std::vector<std::byte> arrived;
        const auto last = *rig.device->NetworkRecordOf();
        for (const auto& frame : last.Frames) {
            arrived.insert(arrived.end(), frame.begin(), frame.end());
        }
        if (arrived != bytes) {
            state.SkipWithError("the frames the handset took differ from those sent");
            return;
        }
        state.counters["blocks_per_iteration"] =
            static_cast<double>(record.BlockCount) / static_cast<double>(state.iterations());
    }
    Report(state, seconds, bytes);
}
BENCHMARK(BM_NcmTransmit)->Arg(1514)->Arg(64)->Unit(benchmark::kMicrosecond);

void BM_NcmReceive(benchmark::State& state)
{
    VerifierWatch watch(state);
    const auto frameSize = static_cast<std::size_t>(state.range(0));
    const std::vector<std::byte> bytes = FrameBytes(frameSize);
    double seconds = 0;
    {
        Rig rig;
        if (!rig.Ready()) {
            state.SkipWithError("the default handset's network adapter did not come up");
            return;
        }
        std::vector<std::vector<std::byte>> frames;
        for (std::size_t i = 0; i < kFramesPerIteration; ++i) {
            const auto* at = bytes.data() + i * frameSize;
            frames.emplace_back(at, at + frameSize);
        }
        // The handset's blocks, built once under its IN parameters.
        const auto& settings = rig.device->NetworkFunctions().front().Settings();
        const handset::NtbLayout layout{settings.InMaxSize, settings.InDivisor, settings.InRemainder, settings.InAlignment,
                                        0, 512};
        USHORT sequence = 0;
        const auto blocks = handset::BuildNtbs(frames, layout, sequence);
        const double start = x9tr::bench::ThreadSeconds();
        for (auto _ : state) {
            for (const auto& block : blocks) {
                rig.device->SendNetworkBlock(block);
            }
            rig.machine->Settle();
        }
        seconds = x9tr::bench::ThreadSeconds() - start;
        const std::size_t sent = static_cast<std::size_t>(state.iterations()) * kFramesPerIteration;
        if (rig.stack.received != sent || rig.stack.receivedBytes != sent * frameSize || rig.record->RxErrors != 0 ||
            rig.record->RxIndicatedCount != 0) {
            state.SkipWithError("not every frame the handset sent was indicated and returned");
            return;
        }
        // Untimed: one more pass arrives intact and in order.
        std::vector<std::byte> arrived;
        rig.stack.arrived = &arrived;
        for (const auto& block : blocks) {
            rig.device->SendNetworkBlock(block);
        }
        rig.machine->Settle();
        rig.stack.arrived = nullptr;
        if (arrived != bytes) {
            state.SkipWithError("the frames the stack received differ from those the handset sent");
            return;
        }
        state.counters["blocks_per_iteration"] = static_cast<double>(blocks.size());
    }
    Report(state, seconds, bytes);
}
BENCHMARK(BM_NcmReceive)->Arg(1514)->Arg(64)->Unit(benchmark::kMicrosecond);

void BM_Baseline_NcmMemcpy(benchmark::State& state)
{
    const std::vector<std::byte> bytes = FrameBytes(static_cast<std::size_t>(state.range(0)));
    std::vector<std::byte> copy(bytes.size());
    for (auto _ : state) {
        x9tr::bench::CopyOnce(bytes, copy);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kFramesPerIteration));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_Baseline_NcmMemcpy)->Arg(1514)->Arg(64)->Unit(benchmark::kMicrosecond);

} // namespace
