// A serial port as the benchmarks meet it: a machine with a handset (the
// default one unless said) plugged in and settled and the port of one port
// driver opened by its COM name; the 64 KiB the throughput benchmarks move,
// and the memcpy baseline measured in the same run in this thread's CPU time.
#pragma once

#include "bench/memcpy_baseline.h"

#include "handset/default_handset.h"
#include "machine/machine.h"
#include "platform/pnp/application.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>
#include <vector>

namespace x9tr::bench {

inline constexpr std::size_t kPayloadBytes = 64 * 1024;

// The 64 KiB, not all alike, so that a byte lost or repeated shows.
inline std::vector<std::byte> Payload() { return VariedBytes(kPayloadBytes); }

// Sets a 64 KiB throughput benchmark's figures: the items and bytes of its
// iterations, and beside them the baseline in the same run, as many copies
// of the same bytes as there were iterations ("memcpy_bytes_per_second"),
// and the benchmark's bytes per second of CPU time divided by it ("vs_memcpy").
inline void ReportBesideMemcpy(benchmark::State& state, double seconds, const std::vector<std::byte>& bytes,
                               std::vector<std::byte>& copy)
{
    const auto total = state.iterations() * static_cast<std::int64_t>(bytes.size());
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(total);
    const double memcpyRate = MemcpyBytesPerSecond(bytes, copy, state.iterations());
    if (seconds > 0 && memcpyRate > 0) {
        state.counters["memcpy_bytes_per_second"] =
            benchmark::Counter(memcpyRate, benchmark::Counter::kDefaults, benchmark::Counter::OneK::kIs1024);
        state.counters["vs_memcpy"] = benchmark::Counter(static_cast<double>(total) / seconds / memcpyRate);
    }
}

// The baseline on its own: memcpy of the same 64 KiB.
inline void MemcpyPayload(benchmark::State& state)
{
    const std::vector<std::byte> bytes = Payload();
    std::vector<std::byte> copy(bytes.size());
    for (auto _ : state) {
        CopyOnce(bytes, copy);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

template <class T>
std::vector<std::byte> BytesOf(const T& value)
{
    std::vector<std::byte> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

// The machine with the handset plugged in and settled, and the port of the
// port driver of that service name opened by its COM name (no handle when
// it did not open).
struct PortRig {
    explicit PortRig(std::u16string_view service, handset::Profile profile = handset::DefaultHandsetProfile())
    {
        machine = std::make_unique<x9tr::Machine>();
        platform::pnp::DeviceNode* parent = machine->Plug(std::make_unique<handset::Handset>(std::move(profile)));
        device = &machine->HandsetAt(0);
        machine->Settle();
        if (parent == nullptr) {
            return;
        }
        for (auto& child : parent->Children) {
            if (child->Service == service) {
                node = child.get();
            }
        }
        if (node == nullptr || node->Fdo == nullptr) {
            return;
        }
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        handle = platform::pnp::FileHandle::Open(node->PortName, &status);
        if (!NT_SUCCESS(status)) {
            handle.reset();
        }
    }
    ~PortRig()
    {
        // The application closes the port before the machine goes.
        handle.reset();
    }
    PortRig(const PortRig&) = delete;
    PortRig& operator=(const PortRig&) = delete;

    std::unique_ptr<x9tr::Machine> machine;
    handset::Handset* device = nullptr;
    platform::pnp::DeviceNode* node = nullptr;
    std::unique_ptr<platform::pnp::FileHandle> handle;
};

} // namespace x9tr::bench
