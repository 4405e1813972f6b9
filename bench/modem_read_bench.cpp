// Receive throughput of the modem port: the default handset sends on the
// ACM data interface's bulk IN endpoint, and an application that has the
// port open by its COM name takes the bytes in 64 KiB reads. Bytes are the
// bytes the application received. Beside it, a memcpy of the same 64 KiB
// from one buffer to another, as the baseline. The modem benchmark also
// makes as many such copies right after its reads and reports its figure
// divided by theirs (both in this thread's CPU time) as the counter
// "vs_memcpy": that ratio, from one run, is what to compare between runs
// and between revisions.
//
// Each iteration the handset sends 64 KiB as device transfers of the port's
// read size (6656 bytes at high speed), the last one ended by a zero-length
// packet when it is a whole number of packets, as a device does when the
// host's transfer is longer; then the application reads 64 KiB with all read
// time-outs zero, so the read ends when it is full.
//
// The benchmark fails (instead of printing a figure) when a read ends
// otherwise than full, when the first read (untimed) or the last brings other
// bytes than were sent, or when the verifier reported anything meanwhile,
// leaks at teardown included.
#include "bench/modem_port_rig.h"
#include "bench/verifier_watch.h"

#include "base/mdm/src/mdm.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace {

using x9tr::bench::BytesOf;
using x9tr::bench::ModemPortRig;
using x9tr::bench::ThreadSeconds;
using x9tr::bench::VerifierWatch;

constexpr std::size_t kReadBytes = x9tr::bench::kPayloadBytes;

void BM_ModemPortRead64KiB(benchmark::State& state)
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
        const x9trmdm::PMDM_DEVICE_CONTEXT context = x9trmdm::GetMdmDeviceContext(rig.node->Fdo);
        WDF_USB_PIPE_INFORMATION information;
        WDF_USB_PIPE_INFORMATION_INIT(&information);
        WdfUsbTargetPipeGetInformation(context->Usb.BulkInputPipe, &information);
        const UCHAR endpoint = information.EndpointAddress;
        const std::size_t packet = information.MaximumPacketSize;
        const std::size_t transferSize = context->Usb.ReadSize;
        if (packet == 0 || transferSize == 0) {
            state.SkipWithError("the modem port has no bulk IN packet size or read size");
            return;
        }
        // The last device transfer ends the host's transfer by itself only
        // when it is short of a whole number of packets.
        const std::size_t last = kReadBytes % transferSize != 0 ? kReadBytes % transferSize : transferSize;
        const bool endWithZeroLengthPacket = last % packet == 0;

        // All zero: a read waits until it is full.
        const SERIAL_TIMEOUTS timeouts{0, 0, 0, 0, 0};
        if (!NT_SUCCESS(rig.handle->DeviceControl(IOCTL_SERIAL_SET_TIMEOUTS, BytesOf(timeouts), 0).Status)) {
            state.SkipWithError("IOCTL_SERIAL_SET_TIMEOUTS failed");
            return;
        }

        // The handset sends 64 KiB in device transfers of the read size; the
        // application's one read of 64 KiB ends when it has all of them.
        auto readOnce = [&] {
            rig.device->Feed(endpoint, bytes, transferSize);
            if (endWithZeroLengthPacket) {
                rig.device->Feed(endpoint, {}, 0);
            }
            return rig.handle->Read(kReadBytes);
        };
        auto full = [&](const platform::pnp::IoResult& result) {
            return result.Status == STATUS_SUCCESS && result.Information == kReadBytes &&
                   result.Data.size() == kReadBytes;
        };
        auto same = [&](const platform::pnp::IoResult& result) {
            return std::memcmp(result.Data.data(), bytes.data(), kReadBytes) == 0;
        };
        // Untimed, a first read brings exactly the bytes sent; in the loop
        // each read is checked for its status and count, and the last one
        // for its bytes again.
        platform::pnp::IoResult result = readOnce();
        if (!full(result) || !same(result)) {
            state.SkipWithError("a 64 KiB read did not end full with the bytes the handset sent");
            return;
        }
        const double start = ThreadSeconds();
        for (auto _ : state) {
            result = readOnce();
            if (!full(result)) {
                break;
            }
        }
        seconds = ThreadSeconds() - start;
        if (!full(result) || !same(result)) {
            state.SkipWithError("a 64 KiB read did not end full with the bytes the handset sent");
            return;
        }
    }
    x9tr::bench::ReportBesideMemcpy(state, seconds, bytes, copy);
}
BENCHMARK(BM_ModemPortRead64KiB)->Unit(benchmark::kMicrosecond);

void BM_Baseline_ModemPortReadMemcpy64KiB(benchmark::State& state) { x9tr::bench::MemcpyPayload(state); }
BENCHMARK(BM_Baseline_ModemPortReadMemcpy64KiB)->Unit(benchmark::kMicrosecond);

} // namespace
