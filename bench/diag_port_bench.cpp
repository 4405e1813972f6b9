// Throughput of the diagnostic port, the way a service tool streams its
// protocol: the default handset sends on the MDLM interface's bulk IN
// endpoint and the application takes the bytes in 64 KiB reads; the
// application writes 64 KiB at a time to the bulk OUT endpoint
// (bench/port_throughput.h says how, and what makes a benchmark fail). The
// handset's diagnostic function sends nothing back here, so that the reads
// measure what the handset sends and the writes what the application writes.
// Beside each, a memcpy of the same 64 KiB measured in the same run, and the
// counter "vs_memcpy".
#include "bench/port_throughput.h"

#include "base/diag/src/diag.h"

#include <benchmark/benchmark.h>

namespace {

const x9tr::bench::PortUnderTest& DiagnosticPort()
{
    static const x9tr::bench::PortUnderTest port{u"X9TRmdlm", "the diagnostic port",
                                                 [] {
                                                     handset::Profile profile = handset::DefaultHandsetProfile();
                                                     for (auto& mdlm : profile.Mdlm) {
                                                         mdlm.Responder = handset::MdlmResponder::None;
                                                     }
                                                     return profile;
                                                 },
                                                 [](WDFDEVICE device) {
                                                     const x9trmdlm::PDIAG_DEVICE_CONTEXT context =
                                                         x9trmdlm::GetDiagDeviceContext(device);
                                                     return x9tr::bench::PipesOf(context->Usb.BulkInputPipe,
                                                                                 context->Usb.BulkOutputPipe,
                                                                                 context->Usb.ReadSize);
                                                 }};
    return port;
}

void BM_DiagnosticPortRead64KiB(benchmark::State& state) { x9tr::bench::ReadThroughput(state, DiagnosticPort()); }
BENCHMARK(BM_DiagnosticPortRead64KiB)->Unit(benchmark::kMicrosecond);

void BM_DiagnosticPortWrite64KiB(benchmark::State& state) { x9tr::bench::WriteThroughput(state, DiagnosticPort()); }
BENCHMARK(BM_DiagnosticPortWrite64KiB)->Unit(benchmark::kMicrosecond);

void BM_Baseline_DiagnosticPortMemcpy64KiB(benchmark::State& state) { x9tr::bench::MemcpyPayload(state); }
BENCHMARK(BM_Baseline_DiagnosticPortMemcpy64KiB)->Unit(benchmark::kMicrosecond);

} // namespace
