// The throughput loops both serial ports are measured with, each next to a
// memcpy of the same 64 KiB in the same run (the counter "vs_memcpy" is the
// port's figure divided by it, both in this thread's CPU time).
//
// Reads: each iteration the handset sends 64 KiB on the port's bulk IN
// endpoint as device transfers of the port's read size, the last one ended
// by a zero-length packet when it is a whole number of packets, as a device
// does when the host's transfer is longer; then the application reads 64 KiB
// with all read time-outs zero, so the read ends when it is full. Bytes are
// the bytes the application received.
//
// Writes: each iteration the application writes 64 KiB; the handset's bulk
// OUT takes it as one transfer and, 64 KiB being whole packets, a
// zero-length packet after it. Bytes are the bytes the writes reported as
// taken; the handset forgets what it took, so that a long run does not grow.
//
// A benchmark fails (instead of printing a figure) when a read ends
// otherwise than full or a write otherwise than whole, when the first or
// last read brings other bytes than were sent or the first or last write
// did not reach the handset as written, or when the verifier reported
// anything meanwhile, leaks at teardown included.
#pragma once

#include "bench/port_rig.h"
#include "bench/verifier_watch.h"

#include "platform/kernel/ntddser.h"
#include "platform/wdf.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace x9tr::bench {

// The port's bulk pipes as the handset knows them, and its read size.
struct PortPipes {
    UCHAR BulkIn = 0;
    std::size_t BulkInPacket = 0;
    std::size_t ReadSize = 0;
    UCHAR BulkOut = 0;
};

inline WDF_USB_PIPE_INFORMATION PipeInformation(WDFUSBPIPE pipe)
{
    WDF_USB_PIPE_INFORMATION information;
    WDF_USB_PIPE_INFORMATION_INIT(&information);
    WdfUsbTargetPipeGetInformation(pipe, &information);
    return information;
}

inline PortPipes PipesOf(WDFUSBPIPE bulkIn, WDFUSBPIPE bulkOut, ULONG readSize)
{
    const WDF_USB_PIPE_INFORMATION in = PipeInformation(bulkIn);
    return {in.EndpointAddress, in.MaximumPacketSize, readSize, PipeInformation(bulkOut).EndpointAddress};
}

// How a benchmark finds its port: the port driver's service name, the
// handset, and the pipes read from the port's device context (a driver
// header, compiled in the driver's namespace by the benchmark's source).
struct PortUnderTest {
    std::u16string Service;
    std::string Name; // for messages: "the modem port"
    std::function<handset::Profile()> Handset = [] { return handset::DefaultHandsetProfile(); };
    std::function<PortPipes(WDFDEVICE)> Pipes;
};

// Runs Body on the port opened on its handset, with the verifier watched and
// the payload at hand, and sets the figures beside memcpy. Body returns the
// CPU seconds its loop took, or a negative number once it has marked the
// benchmark failed.
template <class Body>
void MeasureBesideMemcpy(benchmark::State& state, const PortUnderTest& port, Body&& body)
{
    VerifierWatch watch(state);
    const std::vector<std::byte> bytes = Payload();
    std::vector<std::byte> copy(bytes.size());
    double seconds = 0;
    {
        PortRig rig(port.Service, port.Handset());
        if (rig.handle == nullptr) {
            state.SkipWithError((port.Name + " of the handset did not open").c_str());
            return;
        }
        seconds = body(rig, bytes);
        if (seconds < 0) {
            return;
        }
    }
    ReportBesideMemcpy(state, seconds, bytes, copy);
}

inline void ReadThroughput(benchmark::State& state, const PortUnderTest& port)
{
    MeasureBesideMemcpy(state, port, [&](PortRig& rig, const std::vector<std::byte>& bytes) {
        constexpr std::size_t kReadBytes = kPayloadBytes;
        const PortPipes pipes = port.Pipes(rig.node->Fdo);
        if (pipes.BulkInPacket == 0 || pipes.ReadSize == 0) {
            state.SkipWithError((port.Name + " has no bulk IN packet size or read size").c_str());
            return -1.0;
        }
        // The last device transfer ends the host's transfer by itself only
        // when it is short of a whole number of packets.
        const std::size_t last = kReadBytes % pipes.ReadSize != 0 ? kReadBytes % pipes.ReadSize : pipes.ReadSize;
        const bool endWithZeroLengthPacket = last % pipes.BulkInPacket == 0;

        // All zero: a read waits until it is full.
        const SERIAL_TIMEOUTS timeouts{0, 0, 0, 0, 0};
        if (!NT_SUCCESS(rig.handle->DeviceControl(IOCTL_SERIAL_SET_TIMEOUTS, BytesOf(timeouts), 0).Status)) {
            state.SkipWithError("IOCTL_SERIAL_SET_TIMEOUTS failed");
            return -1.0;
        }
        auto readOnce = [&] {
            rig.device->Feed(pipes.BulkIn, bytes, pipes.ReadSize);
            if (endWithZeroLengthPacket) {
                rig.device->Feed(pipes.BulkIn, {}, 0);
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
            return -1.0;
        }
        const double start = ThreadSeconds();
        for (auto _ : state) {
            result = readOnce();
            if (!full(result)) {
                break;
            }
        }
        const double seconds = ThreadSeconds() - start;
        if (!full(result) || !same(result)) {
            state.SkipWithError("a 64 KiB read did not end full with the bytes the handset sent");
            return -1.0;
        }
        return seconds;
    });
}

inline void WriteThroughput(benchmark::State& state, const PortUnderTest& port)
{
    MeasureBesideMemcpy(state, port, [&](PortRig& rig, const std::vector<std::byte>& bytes) {
        constexpr std::size_t kWriteBytes = kPayloadBytes;
        const UCHAR endpoint = port.Pipes(rig.node->Fdo).BulkOut;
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
            return -1.0;
        }
        const double start = ThreadSeconds();
        for (auto _ : state) {
            result = rig.handle->Write(bytes);
            if (!written(result)) {
                break;
            }
            rig.device->TakeOutTransfers(endpoint);
        }
        const double seconds = ThreadSeconds() - start;
        result = written(result) ? rig.handle->Write(bytes) : result;
        if (!written(result) || !taken()) {
            state.SkipWithError("a 64 KiB write did not reach the handset whole");
            return -1.0;
        }
        return seconds;
    });
}

} // namespace x9tr::bench
