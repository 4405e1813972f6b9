// The modem port on a handset: the machine with the set's drivers, the
// handset, the port's node and context, and the application's handle on the
// port opened by its COM name. Handset profiles are JSON; the default
// handset's is the start, with changes for speed and packet sizes.
#pragma once

#include "base/mdm/src/mdm.h"
#include "handset/default_handset.h"
#include "handset/profile.h"
#include "machine/machine.h"
#include "platform/pnp/application.h"
#include "platform/wdf/device.h"
#include "tests/support/bytes.h"
#include "tests/support/port_io.h"
#include "tests/support/port_world.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace x9tr::test {

// The default handset's profile with some top-level or ACM function fields changed.
inline handset::Profile ModemProfile(const nlohmann::json& top = {}, const nlohmann::json& acm = {})
{
    nlohmann::json profile = nlohmann::json::parse(handset::DefaultHandsetJson());
    for (const auto& [key, value] : top.items()) {
        profile[key] = value;
    }
    for (const auto& [key, value] : acm.items()) {
        profile["functions"][0][key] = value;
    }
    return handset::ParseProfile(profile.dump(), "modem test handset");
}

// The modem port on the default handset (or another). The diagnostic port's
// driver is not installed: the modem port is the machine's only port, and
// its names and counts are its own.
class ModemPortWorld : public PortWorld<x9trmdm::MDM_DEVICE_CONTEXT> {
public:
    // Before runs on the machine's registry before the handset arrives.
    explicit ModemPortWorld(handset::Profile profile = handset::DefaultHandsetProfile(), MachineOptions options = {},
                            const std::function<void(platform::Registry&)>& before = {})
        : PortWorld(u"X9TRmdm", x9trmdm::GetMdmDeviceContext, std::move(profile), std::move(options), {u"X9TRmdlm"},
                    before)
    {
    }
};

// The default handset's modem child, as the bus driver names it.
inline constexpr char16_t kModemInstancePath[] = u"USB\\Vid_0abc&Pid_1d2e&Mi_00\\X9TR0001_00";

inline std::u16string ModemHardwareKey() { return platform::wdf::HardwareKeyPathFor(kModemInstancePath); }

// The port opened by its COM name, as the application does.
inline std::unique_ptr<platform::pnp::FileHandle> OpenPort(ModemPortWorld& port)
{
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    auto handle = port.Open(&status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    return handle;
}

// The port opened, with control codes as the application sends them.
class OpenModemPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(port.Device(), nullptr);
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        handle = port.Open(&status);
        ASSERT_EQ(status, STATUS_SUCCESS);
    }

    platform::pnp::IoResult Ioctl(ULONG code, const Bytes& input = {}, std::size_t outSize = 0)
    {
        return handle->DeviceControl(code, input, outSize);
    }
    void SetTimeouts(ULONG interval, ULONG multiplier, ULONG constant)
    {
        SERIAL_TIMEOUTS timeouts{interval, multiplier, constant, 0, 0};
        ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, BytesOf(timeouts)).Status, STATUS_SUCCESS);
    }

    ModemPortWorld port;
    std::unique_ptr<platform::pnp::FileHandle> handle;
};

} // namespace x9tr::test
