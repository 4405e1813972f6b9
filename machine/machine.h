// A machine with the X9TR drivers installed: the platform, the Plug and Play
// manager with the installation manifests and every driver of the set, the
// handsets plugged into it and, when asked for, a capture of everything on
// its USB bus. The x9tr program, the tests and the benchmarks build their
// world from it.
#pragma once

#include "handset/handset.h"
#include "platform/platform.h"
#include "platform/pnp/pnp_manager.h"

#include <memory>
#include <string>
#include <vector>

namespace x9tr {

struct MachineOptions {
    // A JSON registry loaded before anything arrives (none when empty).
    std::string RegistryFile;
    std::uint64_t Shuffle = 0;
    // On the wall clock, for real programs at the ports (x9tr run).
    bool RealTime = false;
    // The NDIS version the machine runs (NdisGetVersion): 6.20 unless a test asks for another.
    std::uint32_t NdisVersion = 0x00060014;
    // A pcap file that gets every USB transfer of the machine, from the
    // first handset's arrival to the last one's removal (none when empty).
    std::string PcapFile;
    std::string InstallDirectory = X9TR_INSTALL_DIR;
    // Services of the set whose manifests are not installed, so that their
    // devices get no driver (a test of one port alone on the default handset).
    std::vector<std::u16string> NotInstalled;
    // Drivers and manifests beyond the set's own (for test drivers).
    std::vector<platform::pnp::Manifest> ExtraManifests;
    std::vector<platform::pnp::DriverImage> ExtraImages;
};

// The drivers of the set, by service name.
std::vector<platform::pnp::DriverImage> DriverImages();

class Machine {
public:
    explicit Machine(const MachineOptions& options = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    platform::Platform& World() { return *world_; }
    platform::pnp::PnpManager& Pnp() { return *pnp_; }

    // Plugs a handset into a new port; the machine keeps it until the end.
    platform::pnp::DeviceNode* Plug(std::unique_ptr<handset::Handset> device);
    handset::Handset& HandsetAt(std::size_t index) { return *handsets_.at(index); }
    // Runs the dispatcher until nothing is queued (at most MaxEvents events).
    std::size_t Settle(std::size_t maxEvents = 1'000'000);

    // Removes every device and lets the handsets go, as the destructor does,
    // so that the capture holds the last transfer's end; nothing can be
    // plugged after it.
    void Finish();
    // Empty when there is no capture or every record reached its file; else
    // what went wrong first.
    std::string CaptureFault();

private:
    std::unique_ptr<platform::Platform> world_;
    std::vector<std::unique_ptr<handset::Handset>> handsets_;
    std::unique_ptr<platform::pnp::PnpManager> pnp_;
};

} // namespace x9tr
