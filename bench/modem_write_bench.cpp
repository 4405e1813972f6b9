// The modem port's transmit side and its class requests. An application that
// has the port open by its COM name writes 64 KiB at a time to the handset's
// bulk OUT (bench/port_throughput.h says how); beside it, a memcpy of the
// same 64 KiB measured in the same run, and the counter "vs_memcpy".
//
// And IOCTL_SERIAL_SET_DTR and CLR_DTR in turn, each a round trip from the
// application through DeviceControl2IoQueue and a SET_CONTROL_LINE_STATE on
// the default pipe to the handset's ACM function and back. Beside it, the
// same class request answered by the handset when called directly: what the
// port, the child, the parent and the USB stack add is the difference.
//
// A benchmark fails (instead of printing a figure) when a control code does
// not succeed or the handset does not hold the line state set, or when the
// verifier reported anything meanwhile, leaks at teardown included.
#include "bench/modem_port.h"

#include <benchmark/benchmark.h>

namespace {

using x9tr::bench::PortRig;

using x9tr::bench::ModemPort;

void BM_ModemPortWrite64KiB(benchmark::State& state) { x9tr::bench::WriteThroughput(state, ModemPort()); }
BENCHMARK(BM_ModemPortWrite64KiB)->Unit(benchmark::kMicrosecond);

void BM_Baseline_ModemPortWriteMemcpy64KiB(benchmark::State& state) { x9tr::bench::MemcpyPayload(state); }
BENCHMARK(BM_Baseline_ModemPortWriteMemcpy64KiB)->Unit(benchmark::kMicrosecond);

void BM_ModemPortSetDtrRoundTrip(benchmark::State& state)
{
    x9tr::bench::VerifierWatch watch(state);
    {
        PortRig rig(u"X9TRmdm");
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
    x9tr::bench::VerifierWatch watch(state);
    {
        PortRig rig(u"X9TRmdm");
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
