// The diagnostic port on a handset: the machine with the bus driver and the
// diagnostic port's driver, the handset, the port's node and context, its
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

class DiagPortWorld {
public:
    // The modem port's driver is not installed: the diagnostic port is the
    // machine's only port.
    explicit DiagPortWorld(DiagSwitches switches = {}, handset::Profile profile = DiagProfile(),
                           MachineOptions options = {})
    {
        options.NotInstalled.push_back(u"X9TRmdm");
        machine_ = std::make_unique<Machine>(options);
        SetSwitches(machine_->World().Registry(), switches);
        Plug(std::move(profile));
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

    void Plug(handset::Profile profile)
    {
        platform::Platform::Scope scope(machine_->World());
        parent_ = machine_->Plug(std::make_unique<handset::Handset>(std::move(profile)));
        handset_ = &machine_->HandsetAt(handsetCount_++);
        machine_->Settle();
        node_ = nullptr;
        for (auto& child : parent_->Children) {
            if (child->Service == u"X9TRmdlm") {
                node_ = child.get();
            }
        }
    }

    Machine& TheMachine() { return *machine_; }
    platform::Platform& World() { return machine_->World(); }
    platform::VirtualDispatcher& Dispatcher() { return machine_->World().Dispatcher(); }
    platform::pnp::PnpManager& Pnp() { return machine_->Pnp(); }
    handset::Handset& Handset() { return *handset_; }
    platform::pnp::DeviceNode* Parent() { return parent_; }
    platform::pnp::DeviceNode* Node() { return node_; }
    WDFDEVICE Device() const { return node_ != nullptr ? node_->Fdo : nullptr; }
    x9trmdlm::PDIAG_DEVICE_CONTEXT Context() const { return x9trmdlm::GetDiagDeviceContext(Device()); }
    std::u16string PortName() const { return node_ != nullptr ? node_->PortName : std::u16string(); }

    std::unique_ptr<platform::pnp::FileHandle> Open(NTSTATUS* status = nullptr)
    {
        return platform::pnp::FileHandle::Open(PortName(), status);
    }

    // The handset's endpoints behind the port's pipes.
    UCHAR EndpointOf(WDFUSBPIPE pipe) const
    {
        WDF_USB_PIPE_INFORMATION information;
        WDF_USB_PIPE_INFORMATION_INIT(&information);
        WdfUsbTargetPipeGetInformation(pipe, &information);
        return information.EndpointAddress;
    }
    UCHAR BulkIn() const { return EndpointOf(Context()->Usb.BulkInputPipe); }
    UCHAR BulkOut() const { return EndpointOf(Context()->Usb.BulkOutputPipe); }

    // The handset sends bytes on the port's bulk IN pipe, in transfers of
    // TransferSize bytes (0: one transfer), and the machine runs what is due now.
    void Send(const Bytes& bytes, std::size_t transferSize = 0)
    {
        handset_->Feed(BulkIn(), bytes, transferSize);
        Dispatcher().AdvanceBy(0);
    }
    void Send(std::string_view text, std::size_t transferSize = 0) { Send(TextBytes(text), transferSize); }

    // The lengths of the bulk OUT transfers the handset took since the last look.
    std::vector<std::size_t> OutTransferLengths()
    {
        std::vector<std::size_t> lengths;
        for (const auto& transfer : handset_->TakeOutTransfers(BulkOut())) {
            lengths.push_back(transfer.size());
        }
        return lengths;
    }

private:
    std::unique_ptr<Machine> machine_;
    handset::Handset* handset_ = nullptr;
    std::size_t handsetCount_ = 0;
    platform::pnp::DeviceNode* parent_ = nullptr;
    platform::pnp::DeviceNode* node_ = nullptr;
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
