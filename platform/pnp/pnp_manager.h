// The Plug and Play manager: the machine's device tree. A handset's arrival
// makes a device node on a hub port; the node's driver is found by matching
// its hardware and compatible IDs against the installation manifests, loaded
// (entry point once per driver) and given the device (device add, prepare
// hardware, D0 entry). A bus driver's child list makes child nodes, whose
// own function drivers are matched the same way. On the way out, every node
// of the subtree, children first, gets D0 exit, surprise removal and release
// hardware, and its devices are deleted.
#pragma once

#include "platform/kernel/failure_record.h"
#include "platform/kernel/irp.h"
#include "platform/pnp/manifest.h"
#include "platform/platform.h"
#include "platform/usb/hub_port.h"
#include "platform/wdf/wdf_device.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::ndis {
class Adapter;
}

namespace platform::pnp {

// A driver the machine can load: its service name and entry point.
struct DriverImage {
    std::u16string Service;
    PDRIVER_INITIALIZE Entry;
};

// Why a node's start failed: the driver and the start callback that failed
// (or "DriverEntry" when the driver did not load), and the last failing
// framework call or check the platform saw while that callback ran.
struct StartFailure {
    std::u16string Driver;
    std::string Callback;
    std::optional<FailureNote> Note;
};

class DeviceNode {
public:
    enum class State { Added, Started, StartFailed, NoDriver, SurpriseRemoved, Removed };

    std::u16string InstancePath;
    std::vector<std::u16string> HardwareIds;
    std::vector<std::u16string> CompatibleIds;
    std::u16string DeviceId;   // a child's device ID as its bus driver gave it
    std::u16string InstanceId; // a child's instance ID as its bus driver gave it
    std::u16string Description;
    std::u16string Location;
    ULONG Address = 0xFFFFFFFF;
    std::u16string Service;    // the function driver, empty for none
    std::u16string MatchingDeviceId; // the ID of the node's that its driver's manifest lists
    std::u16string SoftwareKeyPath;
    std::u16string PortName; // the COM name a port got at installation, empty for none
    NTSTATUS StartStatus = STATUS_SUCCESS;
    std::optional<StartFailure> Failure; // set when the start failed
    // The device power state of the node's devices.
    WDF_POWER_DEVICE_STATE PowerState = WdfPowerDeviceD0;
    State NodeState = State::Added;

    DeviceNode* Parent = nullptr;
    std::vector<std::unique_ptr<DeviceNode>> Children;

    // The bottom of the node's stack: a hub port or a bus driver's child device.
    std::unique_ptr<usb::HubPort> Port;
    WDFDEVICE PdoDevice = nullptr;
    PDEVICE_OBJECT Pdo = nullptr;
    WDFDEVICE Fdo = nullptr;
    LoadedDriver* Driver = nullptr;
    // The NDIS adapter of a miniport's node.
    ndis::Adapter* Adapter = nullptr;
    bool CleanupDeferred = false;

    std::u16string HardwareKeyPath() const;
};

class PnpManager final : public BusRelationsListener {
public:
    PnpManager(Platform& world, std::vector<Manifest> manifests, std::vector<DriverImage> images);
    ~PnpManager() override;
    PnpManager(const PnpManager&) = delete;
    PnpManager& operator=(const PnpManager&) = delete;

    // A device arrives on a new hub port; its node is started at once, its
    // children come as the dispatcher runs.
    DeviceNode* Plug(usb::Peripheral& device);
    // The device leaves: surprise removal of the whole subtree. With
    // DeferCleanup the nodes' devices stay until FinishRemoval (as while an
    // application still holds a handle), so a re-plugged device of the same
    // instance meets its predecessor.
    void Unplug(DeviceNode* node, bool deferCleanup = false);
    void FinishRemoval(DeviceNode* node);

    // A system power transition of the node and everything below it: the
    // devices leave D0 for Target (children first, each stack from the top,
    // power-managed queues stopped first) as part of the system power Action,
    // which their D0 exit callbacks can ask for, and with Resume come back
    // (parents first, each stack from the bottom). An NDIS adapter at the top
    // of a stack is powered down and up through NDIS (pause and
    // OID_PNP_SET_POWER first; D0, the power profile and restart last). The
    // first failure is returned.
    NTSTATUS Suspend(DeviceNode* node, WDF_POWER_DEVICE_STATE target = WdfPowerDeviceD3,
                     POWER_ACTION action = PowerActionSleep);
    NTSTATUS Resume(DeviceNode* node);
    // The node's own device is stopped and started again, as for a resource
    // rebalance: its power-managed queues stop, it leaves D0 for D3Final and
    // releases its hardware, then prepares it again and comes back to D0.
    // The preparation's or power-up's failure is returned (the node is then
    // a failed start, as at its arrival).
    NTSTATUS Restart(DeviceNode* node);
    // Whether the node's subtree may be stopped or removed: no device of it
    // has refused with WdfDeviceSetStaticStopRemove.
    bool QueryRemove(const DeviceNode* node) const;

    const std::vector<std::unique_ptr<DeviceNode>>& Roots() const { return roots_; }
    DeviceNode* FindByFdo(WDFDEVICE fdo);

    void BusRelationsChanged(WDFDEVICE parent) override;

private:
    void StartNode(DeviceNode& node);
    NTSTATUS AddAndStart(DeviceNode& node, const Manifest& manifest);
    NTSTATUS AddAndStartDevices(DeviceNode& node, const Manifest& manifest, StartFailure* failure);
    void RemoveNode(DeviceNode& node, bool deleteDevices, bool surprise = false);
    void DeleteDevices(DeviceNode& node);
    void CreateChild(DeviceNode& parent, WDFDEVICE parentDevice, std::size_t index);
    // The driver of that service, loaded at its first device; null when it
    // cannot be (*EntryStatus: its entry point's status, if it ran).
    LoadedDriver* LoadedFor(const std::u16string& service, NTSTATUS* entryStatus);
    // The installer's work before a node's device add (installer.cpp): its
    // software key and, for a port, its COM name.
    void Install(DeviceNode& node, const Manifest& manifest);
    // The node's software key, the one its instance got before or the
    // lowest free one of its class.
    std::u16string SoftwareKeyFor(DeviceNode& node, const Manifest& manifest);
    // The Driver value of an instance's key under Enum: its software key
    // below ...\Control\Class.
    std::optional<std::u16string> DriverValue(const std::u16string& instanceKey) const;
    // The ports class installer's work: a port keeps the COM name in its
    // hardware key, or gets the lowest free one from COM3 up.
    void AssignPortName(DeviceNode& node);
    // The USB address of a device arriving: the next one after the last
    // given, skipping those of devices still on the bus, as a hub driver
    // hands them out.
    UCHAR NextDeviceAddress();

    Platform& world_;
    std::vector<Manifest> manifests_;
    std::vector<DriverImage> images_;
    std::vector<std::unique_ptr<DeviceNode>> roots_;
    ULONG nextPort_ = 1;
    UCHAR lastAddress_ = 0;
};

} // namespace platform::pnp
