// The diagnostic port on a handset (tests/support/port_world.h) with its
// registry switches, and the application's handle on the port opened by its
// COM name. The handset is the default one with its diagnostic function
// echoing nothing unless a test says so.
#pragma once

#include "base/diag/src/diag.h"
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

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace x9tr::test {

// The default handset's profile with some top-level or MDLM function fields
// changed; the function sends nothing back unless "responder" says so.
inline handset::Profile DiagProfile(const nlohmann::json& top = {}, const nlohmann::json& mdlm = {})
{
    nlohmann::json profile = nlohmann::json::parse(handset::DefaultHandsetJson());
    profile["functions"][1]["responder"] = "none";
    for (const auto& [key, value] : top.items()) {
        profile[key] = value;
    }
    for (const auto& [key, value] : mdlm.items()) {
        profile["functions"][1][key] = value;
    }
    return handset::ParseProfile(profile.dump(), "diagnostic test handset");
}

// The default handset's diagnostic child, as the bus driver names it.
inline constexpr char16_t kDiagInstancePath[] = u"USB\\Vid_0abc&Pid_1d2e&Mi_02\\X9TR0001_02";
inline constexpr char16_t kPortsClassKey[] = u"{4d36e978-e325-11ce-bfc1-08002be10318}\\0000";

// The port's registry switches in its software key; none: the value is absent.
struct DiagSwitches {
    std::optional<ULONG> EnableExtraIO;
    std::optional<ULONG> EnableDevidedPacketAsZLP;
};
inline DiagSwitches ExtraIO(std::optional<ULONG> value)
{
    DiagSwitches switches;
    switches.EnableExtraIO = value;
    return switches;
}
inline DiagSwitches DevidedPacketAsZLP(std::optional<ULONG> value)
{
    DiagSwitches switches;
    switches.EnableDevidedPacketAsZLP = value;
    return switches;
}

// The diagnostic port on the default handset (or another), with its
// switches. The modem port's and the network adapter's drivers are not
// installed: the diagnostic port is the machine's only port and the only
// driver that talks to the handset's functions.
class DiagPortWorld : public PortWorld<x9trmdlm::DIAG_DEVICE_CONTEXT> {
public:
    explicit DiagPortWorld(DiagSwitches switches = {}, handset::Profile profile = DiagProfile(),
                           MachineOptions options = {})
        : PortWorld(u"X9TRmdlm", x9trmdlm::GetDiagDeviceContext, std::move(profile), std::move(options),
                    {u"X9TRmdm", u"X9TRzvncm"},
                    [&switches](platform::Registry& registry) { SetSwitches(registry, switches); })
    {
    }

    // The values go into the software key the installer will give the port.
    static void SetSwitches(platform::Registry& registry, const DiagSwitches& switches)
    {
        const std::u16string enumKey = std::u16string(platform::kEnumKey) + u"\\" + kDiagInstancePath;
        const std::u16string softwareKey = std::u16string(platform::kControlKey) + u"\\Class\\" + kPortsClassKey;
        registry.OpenKey(enumKey, true);
        registry.SetValue(enumKey, u"Driver", platform::RegistryValue::String(kPortsClassKey));
        registry.OpenKey(softwareKey, true);
        if (switches.EnableExtraIO) {
            registry.SetValue(softwareKey, u"EnableExtraIO", platform::RegistryValue::Dword(*switches.EnableExtraIO));
        }
        if (switches.EnableDevidedPacketAsZLP) {
            registry.SetValue(softwareKey, u"EnableDevidedPacketAsZLP",
                              platform::RegistryValue::Dword(*switches.EnableDevidedPacketAsZLP));
        }
    }

    // The lengths of the bulk OUT transfers the handset took since the last look.
    std::vector<std::size_t> OutTransferLengths()
    {
        std::vector<std::size_t> lengths;
        for (const auto& transfer : Handset().TakeOutTransfers(BulkOut())) {
            lengths.push_back(transfer.size());
        }
        return lengths;
    }
};

// The port opened by its COM name, with control codes as the application sends them.
class OpenDiagPort {
public:
    explicit OpenDiagPort(DiagSwitches switches = {}, handset::Profile profile = DiagProfile())
        : port(switches, std::move(profile))
    {
        EXPECT_NE(port.Device(), nullptr);
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        handle = port.Open(&status);
        EXPECT_EQ(status, STATUS_SUCCESS);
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

    DiagPortWorld port;
    std::unique_ptr<platform::pnp::FileHandle> handle;
};

} // namespace x9tr::test
