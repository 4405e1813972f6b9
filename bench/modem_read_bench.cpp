// Receive throughput of the modem port: the default handset sends on the
// ACM data interface's bulk IN endpoint, and an application that has the
// port open by its COM name takes the bytes in 64 KiB reads
// (bench/port_throughput.h says how, and what makes it fail). Beside it, a
// memcpy of the same 64 KiB from one buffer to another, as the baseline; the
// counter "vs_memcpy", the ratio of the two from one run, is what to compare
// between runs and between revisions.
#include "bench/modem_port.h"

#include <benchmark/benchmark.h>

namespace {

using x9tr::bench::ModemPort;

void BM_ModemPortRead64KiB(benchmark::State& state) { x9tr::bench::ReadThroughput(state, ModemPort()); }
BENCHMARK(BM_ModemPortRead64KiB)->Unit(benchmark::kMicrosecond);

void BM_Baseline_ModemPortReadMemcpy64KiB(benchmark::State& state) { x9tr::bench::MemcpyPayload(state); }
BENCHMARK(BM_Baseline_ModemPortReadMemcpy64KiB)->Unit(benchmark::kMicrosecond);

} // namespace
