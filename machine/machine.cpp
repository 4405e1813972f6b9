// The machine: platform, Plug and Play manager, drivers and handsets, torn
// down in the order a real machine would: devices removed, handsets gone,
// drivers unloaded.
#include "machine/machine.h"

#include "base/bus/bus_driver.h"
#include "base/diag/src/diag_entry.h"
#include "base/mdm/src/mdm_entry.h"
#include "cdcncm/ndis6/ncm.h"
#include "platform/usb/capture.h"

#include <algorithm>
#include <filesystem>

namespace x9tr {

std::vector<platform::pnp::DriverImage> DriverImages()
{
    return {
        {u"X9TRbus", x9trbus::DriverEntry},
        {u"X9TRmdm", x9trmdm::DriverEntry},
        {u"X9TRmdlm", x9trmdlm::DriverEntry},
        {u"X9TRzvncm", x9trzvncm::DriverEntry},
    };
}

// The platform is built first; the registry and capture are set up before the Plug and Play
// manager exists, so drivers see them from the first device on.
Machine::Machine(const MachineOptions& options)
    : world_(std::make_unique<platform::Platform>(platform::Platform::Options{options.Shuffle, options.NdisVersion, options.RealTime}))
{
    // A registry file that does not exist is skipped without error.
    if (!options.RegistryFile.empty() && std::filesystem::exists(options.RegistryFile)) {
        world_->Registry().LoadJson(options.RegistryFile);
    }
    if (!options.PcapFile.empty()) {
        platform::Platform* world = world_.get();
        world_->StartUsbCapture(std::make_unique<platform::usb::Capture>(
            options.PcapFile, [world] { return world->Dispatcher().Now(); }));
    }
    // A test's own drivers come before the installed ones for the IDs they list.
    auto manifests = options.ExtraManifests;
    for (auto& manifest : platform::pnp::LoadManifests(options.InstallDirectory)) {
        // Installed manifests are filtered by service name against NotInstalled.
        if (std::find(options.NotInstalled.begin(), options.NotInstalled.end(), manifest.Service) ==
            options.NotInstalled.end()) {
            manifests.push_back(std::move(manifest));
        }
    }
    auto images = DriverImages();
    // Test images go after the set's own images.
    images.insert(images.end(), options.ExtraImages.begin(), options.ExtraImages.end());
    pnp_ = std::make_unique<platform::pnp::PnpManager>(*world_, std::move(manifests), std::move(images));
}

Machine::~Machine() { Finish(); }

void Machine::Finish()
{
    platform::Platform::Scope scope(*world_);
    // Devices are removed and their work drained before the handsets are destroyed. A second call,
    // as the destructor makes after an explicit Finish, finds both already empty.
    pnp_.reset();
    world_->Dispatcher().RunUntilIdle();
    handsets_.clear();
    world_->Dispatcher().RunUntilIdle();
}

std::string Machine::CaptureFault()
{
    const platform::usb::Capture* capture = world_->UsbCapture();
    return capture != nullptr ? capture->Fault() : std::string();
}

platform::pnp::DeviceNode* Machine::Plug(std::unique_ptr<handset::Handset> device)
{
    // The handset is stored before plugging, and through a unique_ptr, so the reference given to
    // Plug stays valid as the vector grows.
    handsets_.push_back(std::move(device));
    return pnp_->Plug(*handsets_.back());
}

std::size_t Machine::Settle(std::size_t maxEvents) { return world_->Dispatcher().RunUntilIdle(maxEvents); }

} // namespace x9tr
