// A serial port on a handset, for the tests of both port drivers: the
// machine with the set's drivers (some left out, so that the port under test
// is the machine's only port), the handset, the port's node and device
// context, and the application's handle on the port opened by its COM name.
// Each driver's fixture names its service and its context's accessor.
#pragma once

#include "handset/handset.h"
#include "handset/profile.h"
#include "machine/machine.h"
#include "platform/pnp/application.h"
#include "platform/wdf/device.h"
#include "tests/support/bytes.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace x9tr::test {

template <class ContextType>
class PortWorld {
public:
    using ContextAccessor = ContextType* (*)(WDFOBJECT);

    void Plug(handset::Profile profile)
    {
        platform::Platform::Scope scope(machine_->World());
        parent_ = machine_->Plug(std::make_unique<handset::Handset>(std::move(profile)));
        handset_ = &machine_->HandsetAt(handsetCount_++);
        machine_->Settle();
        node_ = nullptr;
        for (auto& child : parent_->Children) {
            if (child->Service == service_) {
                node_ = child.get();
            }
        }
    }

    Machine& TheMachine() { return *machine_; }
    platform::Platform& World() { return machine_->World(); }
    platform::Dispatcher& Dispatcher() { return machine_->World().Dispatcher(); }
    platform::pnp::PnpManager& Pnp() { return machine_->Pnp(); }
    handset::Handset& Handset() { return *handset_; }
    platform::pnp::DeviceNode* Parent() { return parent_; }
    platform::pnp::DeviceNode* Node() { return node_; }
    WDFDEVICE Device() const { return node_ != nullptr ? node_->Fdo : nullptr; }
    ContextType* Context() const { return accessor_(Device()); }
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

protected:
    // The machine without the drivers of NotInstalled; Before runs on its
    // registry before the handset arrives.
    PortWorld(std::u16string service, ContextAccessor accessor, handset::Profile profile, MachineOptions options,
              std::vector<std::u16string> notInstalled, const std::function<void(platform::Registry&)>& before)
        : service_(std::move(service)), accessor_(accessor)
    {
        options.NotInstalled.insert(options.NotInstalled.end(), notInstalled.begin(), notInstalled.end());
        machine_ = std::make_unique<Machine>(options);
        if (before) {
            before(machine_->World().Registry());
        }
        Plug(std::move(profile));
    }

private:
    std::u16string service_;
    ContextAccessor accessor_;
    std::unique_ptr<Machine> machine_;
    handset::Handset* handset_ = nullptr;
    std::size_t handsetCount_ = 0;
    platform::pnp::DeviceNode* parent_ = nullptr;
    platform::pnp::DeviceNode* node_ = nullptr;
};

} // namespace x9tr::test
