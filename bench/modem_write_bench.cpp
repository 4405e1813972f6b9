// The modem port's transmit side and its class requests. An application that
// has the port open by its COM name writes 64 KiB at a time; the handset's
// bulk OUT takes each as one transfer and, 64 KiB being whole packets, a
// zero-length packet after it. Bytes are the bytes the application's writes
// reported as taken. Beside it, a memcpy of the same 64 KiB measured in the
// same run; the counter "vs_memcpy" is the write figure divided by it (both
// in this thread's CPU time).
//
// And IOCTL_SERIAL_SET_DTR and CLR_DTR in turn, each a round trip from the
// application through DeviceControl2IoQueue and a SET_CONTROL_LINE_STATE on
// the default pipe to the handset's ACM function and back. Beside it, the
// same class request answered by the handset when called directly: what the
// port, the child, the parent and the USB stack add is the difference.
//
// A benchmark fails (instead of printing a figure) when a write or a control
// code does not succeed with what it should report, when the handset did not
// take the bytes written or does not hold the line state set, or when the
// verifier reported anything meanwhile, leaks at teardown included.
#include "bench/modem_port_rig.h"
#include "bench/verifier_watch.h"

#include "base/mdm/src/mdm.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

using x9tr::bench::ModemPortRig;
using x9tr::bench::VerifierWatch;

constexpr std::size_t kWriteBytes = x9tr::bench::kPayloadBytes;

UCHAR BulkOut(const ModemPortRig& rig)
{
    WDF_USB_PIPE_INFORMATION information;
    WDF_USB_PIPE_INFORMATION_INIT(&information);
    WdfUsbTargetPipeGetInformation(x9trmdm::GetMdmDeviceContext(rig.node->Fdo)->Usb.BulkOutputPipe, &information);
    return information.EndpointAddress;
}

void BM_ModemPortWrite64KiB(benchmark::State& state)
{
    VerifierWatch watch(state);
    const std::vector<std::byte> bytes = x9tr::bench::Payload();
    std::vector<std::byte> copy(bytes.size());
    double seconds = 0;
    {
        ModemPortRig rig;
        if (rig.handle == nullptr) {
            state.SkipWithError("the modem port of the default handset did not open");
            return;
        }
        const UCHAR endpoint = BulkOut(rig);
        auto written = [](const platform::pnp::IoResult& result) {
            return result.Status == STATUS_SUCCESS && result.Information == kWriteBytes;
        };
        // What the handset took of the last write: the bytes, then the zero-length packet.
        auto taken = [&] {
            const auto transfers = rig.device->TakeOutTransfers(endpoint);
            return transfers.size() >= 2 && transfers[transfers.size() - 2] == bytes && transfers.back().empty();
        };
        platform::pnp::IoResult result = rig.handle->Write(bytes);
        if (!written(result) || !taken()) {
            state.SkipWithError("a 64 KiB write did not reach the handset whole");
            return;
        }
        const double start = x9tr::bench::ThreadSeconds();
        for (auto _ : state) {
            result = rig.handle->Write(bytes);
            if (!written(result)) {
                break;
            }
            // The handset forgets what it took, so that a long run does not grow.
            rig.device->TakeOutTransfers(endpoint);
        }
        seconds = x9tr::bench::ThreadSeconds() - start;
        if (!written(result)) {
            state.SkipWithError("a 64 KiB write did not succeed whole");
            return;
        }
        result = rig.handle->Write(bytes);
        if (!written(result) || !taken()) {
            state.SkipWithError("a 64 KiB write did not reach the handset whole");
            return;
        }
    }
    x9tr::bench::ReportBesideMemcpy(state, seconds, bytes, copy);
}
BENCHMARK(BM_ModemPortWrite64KiB)->Unit(benchmark::kMicrosecond);

void BM_Baseline_ModemPortWriteMemcpy64KiB(benchmark::State& state) { x9tr::bench::MemcpyPayload(state); }
BENCHMARK(BM_Baseline_ModemPortWriteMemcpy64KiB)->Unit(benchmark::kMicrosecond);

void BM_ModemPortSetDtrRoundTrip(benchmark::State& state)
{
    VerifierWatch watch(state);
    {
        ModemPortRig rig;
        if (rig.handle == nullptr) {
            state.SkipWithError("the modem port of the default handset did not open");
            return;
        }
        const handset::ModemFunction* acm = rig.device->Acm();
        bool on = false;
        for (auto _ : state) {
            on = !on;
            const auto result = rig.handle->DeviceControl(on ? IOCTL_SERIAL_SET_DTR : IOCTL_SERIAL_CLR_DTR, {}, 0);
            if (result.Status != STATUS_SUCCESS || (acm->ControlLineState() & 0x1) != (on ? 1 : 0)) {
                state.SkipWithError("SET_DTR or CLR_DTR did not reach the handset");
                return;
            }
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ModemPortSetDtrRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_Baseline_SetControlLineStateToTheHandset(benchmark::State& state)
{
    VerifierWatch watch(state);
    {
        ModemPortRig rig;
        USB_DEFAULT_PIPE_SETUP_PACKET setup{};
        setup.bmRequestType = 0x21;
        setup.bRequest = 0x22;
        setup.wIndex = rig.device->Acm()->Settings().CommInterface;
        bool on = false;
        for (auto _ : state) {
            on = !on;
            setup.wValue = on ? 1 : 0;
            const auto answer = rig.device->Control(setup, {});
            if (answer.Status != USBD_STATUS_SUCCESS) {
                state.SkipWithError("the handset did not take SET_CONTROL_LINE_STATE");
                return;
            }
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Baseline_SetControlLineStateToTheHandset)->Unit(benchmark::kMicrosecond);

} // namespace
