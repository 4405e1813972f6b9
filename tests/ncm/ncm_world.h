// A machine for the network adapter's tests: handsets with an NCM function
// plugged in, the adapter NDIS made of each, the network stack's binding of
// it, and the handset's side of the cable, so that a test reads "given this
// handset, when the stack or the handset does X, then Y".
#pragma once

#include "cdcncm/ndis6/ncm.h"
#include "handset/handset.h"
#include "platform/net/network_stack.h"
#include "machine/machine.h"
#include "tests/support/bytes.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace x9tr::test {

// A handset profile with only a network function; Changes are merged into
// the function's JSON object (for example {"ntbParameters": {...}}).
nlohmann::json NetworkOnlyProfile(const std::string& serialNumber, const nlohmann::json& changes = nlohmann::json::object());

class NcmWorld {
public:
    explicit NcmWorld(MachineOptions options = {});
    ~NcmWorld();

    Machine& Box() { return machine_; }
    platform::Platform& World() { return machine_.World(); }
    platform::Dispatcher& Dispatcher() { return machine_.World().Dispatcher(); }

    // Plugs a handset and lets the machine settle; returns its index.
    // Prepare may change the profile (a string the JSON form would refuse)
    // or the handset (a request handler) before it arrives.
    std::size_t Plug(const nlohmann::json& profile, const std::function<void(handset::Profile&)>& prepareProfile = {},
                     const std::function<void(handset::Handset&)>& prepareHandset = {});
    std::size_t PlugDefault();
    handset::Handset& Device(std::size_t index) { return machine_.HandsetAt(index); }
    platform::pnp::DeviceNode* Node(std::size_t index) const { return nodes_.at(index); }
    void Unplug(std::size_t index);

    // The handset's network child, its NDIS adapter and the stack's binding.
    platform::pnp::DeviceNode* NcmChild(std::size_t index) const;
    platform::ndis::Adapter* Adapter(std::size_t index) const;
    platform::net::BoundAdapter& Bound(std::size_t index) const;
    // The driver's adapter record (for values that only the driver holds).
    x9trzvncm::ADAPTER_CONTEXT& Record(std::size_t index) const;
    x9trzvncm::DEVICE_CONTEXT& Context(std::size_t index) const;

    // The handset's endpoints of its network function.
    UCHAR BulkIn(std::size_t index);
    UCHAR BulkOut(std::size_t index);
    UCHAR Interrupt(std::size_t index);

    // Runs Fn as the driver's code (for calling driver routines directly).
    template <class Fn>
    auto AsDriver(Fn&& fn)
    {
        platform::ExecutionScope scope;
        platform::wdf::DriverScope running(World().FindDriverByService(u"X9TRzvncm")->FrameworkDriver());
        return fn();
    }

private:
    mutable Machine machine_;
    platform::Platform::Scope scope_;
    std::vector<platform::pnp::DeviceNode*> nodes_;
};

// An NTB16 block (CDC NCM 1.0) holding the frames, datagrams at 4-byte
// boundaries, the NDP16 after them.
std::vector<std::byte> MakeNtb(const std::vector<std::vector<std::byte>>& frames, USHORT sequence = 0);
// A net buffer list for a send: one net buffer per frame, each over one descriptor.
platform::net::ListSpec ListOf(const std::vector<std::vector<std::byte>>& frames, PVOID cancelId = nullptr);

} // namespace x9tr::test
