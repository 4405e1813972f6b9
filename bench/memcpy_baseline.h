// The baseline most figures stand next to: one memcpy of the same bytes,
// kept from being optimised away.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <span>
#include <vector>

namespace x9tr::bench {

// Bytes that are not all alike, so that a byte lost or repeated shows.
inline std::vector<std::byte> VariedBytes(std::size_t count)
{
    std::vector<std::byte> bytes(count);
    std::uint32_t value = 0x9E3779B9u;
    for (auto& byte : bytes) {
        value = value * 1664525u + 1013904223u;
        byte = static_cast<std::byte>(value >> 24);
    }
    return bytes;
}

inline void CopyOnce(std::span<const std::byte> from, std::span<std::byte> to)
{
    const std::byte* source = from.data();
    benchmark::DoNotOptimize(source);
    std::memcpy(to.data(), source, from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
}

// The CPU time of this thread, in seconds: like the library's own figures,
// a ratio of two of them is not moved by other work on a busy machine.
inline double ThreadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Copies Bytes into Copy Rounds times; returns the bytes per second of CPU time.
inline double MemcpyBytesPerSecond(std::span<const std::byte> bytes, std::span<std::byte> copy, std::int64_t rounds)
{
    const double start = ThreadSeconds();
    for (std::int64_t i = 0; i < rounds; ++i) {
        CopyOnce(bytes, copy);
    }
    const double elapsed = ThreadSeconds() - start;
    return elapsed > 0 ? static_cast<double>(rounds) * static_cast<double>(bytes.size()) / elapsed : 0;
}

} // namespace x9tr::bench
