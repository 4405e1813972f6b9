// What the tests of both serial ports do with the bytes of a port: streams
// of bytes that tell their place, what a read returned, and reading a port
// empty the way an application does.
#pragma once

#include "platform/kernel/ntddser.h"
#include "platform/pnp/application.h"
#include "tests/support/bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>

namespace x9tr::test {

// Milliseconds of virtual time, in the dispatcher's 100 ns ticks.
constexpr LONGLONG Ms(LONGLONG milliseconds) { return milliseconds * 10'000; }

// Bytes that tell their place in a stream: a transfer lost or run twice
// shows as a difference.
inline Bytes Stream(std::size_t count, std::size_t from = 0)
{
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<std::byte>((from + i) % 251);
    }
    return bytes;
}

inline Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// The bytes a read returned.
inline Bytes DataOf(const platform::pnp::IoResult& result)
{
    const auto length = std::min<std::size_t>(result.Information, result.Data.size());
    return Bytes(result.Data.begin(), result.Data.begin() + static_cast<std::ptrdiff_t>(length));
}

// Everything the port holds and the handset still has to send: reads that
// return what is there, until the machine has nothing more.
template <class PortWorld>
Bytes ReadEverything(PortWorld& port, platform::pnp::FileHandle& handle)
{
    constexpr std::size_t kEverything = 1 << 16;
    SERIAL_TIMEOUTS timeouts{MAXULONG, 0, 0, 0, 0};
    EXPECT_EQ(handle.DeviceControl(IOCTL_SERIAL_SET_TIMEOUTS, BytesOf(timeouts), 0).Status, STATUS_SUCCESS);
    Bytes all;
    for (;;) {
        port.Dispatcher().RunUntilIdle();
        auto result = handle.Read(kEverything);
        EXPECT_EQ(result.Status, STATUS_SUCCESS);
        if (result.Information == 0) {
            return all;
        }
        const Bytes data = DataOf(result);
        all.insert(all.end(), data.begin(), data.end());
    }
}

} // namespace x9tr::test
