// The device tree: arrival, driver matching and loading, the framework's
// order of PnP callbacks, child creation from child lists, and removal.
#include "platform/pnp/pnp_manager.h"

#include "platform/ndis/ndis_core.h"
#include "platform/wdf/child_list.h"
#include "platform/wdf/device.h"
#include "platform/wdf/queue.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace platform::pnp {

namespace {

// Upper-case hex, zero-padded to at least the given digits and never cut short: Hex(0x1D2E, 4) is
// "1D2E", and Hex(12, 1) is "C".
std::u16string Hex(ULONG value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%0*X", digits, static_cast<unsigned>(value));
    return Utf8ToUtf16(text);
}

// A short, stable tag of a parent's instance path, as the system prefixes
// the instance IDs of children that have no unique ID of their own.
std::u16string ParentIdPrefix(const std::u16string& parentPath)
{
    // A 32-bit FNV-1a hash over the path's UTF-16 code units, written in lower-case hex without
    // padding. The same parent path always yields the same prefix, so its children's instance
    // paths stay the same across runs.
    ULONG hash = 2166136261u;
    for (char16_t c : parentPath) {
        hash = (hash ^ static_cast<ULONG>(c)) * 16777619u;
    }
    std::u16string prefix = u"7&";
    char text[16];
    std::snprintf(text, sizeof(text), "%x", static_cast<unsigned>(hash));
    prefix += Utf8ToUtf16(text);
    prefix += u"&0";
    return prefix;
}

// The manager's work runs after the fact (a bus-relations change is handled
// from the dispatcher), so a device may be gone by then: looked up quietly.
wdf::Device* DeviceOf(WDFDEVICE handle)
{
    // The lookup yields null for a handle that is unknown or of another kind, and every caller
    // checks for that.
    return static_cast<wdf::Device*>(Platform::Current().Objects().Lookup(handle, wdf::ObjectKind::Device));
}

// Runs a device's callback as its driver's code, in a context of its own.
template <class Fn>
auto CallDriver(wdf::Device& device, Fn&& fn)
{
    ExecutionScope scope;
    wdf::DriverScope running(device.OwnerDriver());
    return fn();
}

void ResumePowerManagedQueues(wdf::Device& device)
{
    // The queue list is copied before the loop, so a callback that adds or removes queues does not
    // disturb the iteration.
    const auto queues = device.Queues;
    for (wdf::Object* object : queues) {
        auto* queue = static_cast<wdf::Queue*>(object);
        if (queue->PowerManaged()) {
            CallDriver(device, [&] { queue->PowerResume(); return 0; });
        }
    }
}

// A removal: every queue stops and lets go of what waits; the driver is told
// of the requests it holds.
void StopQueues(wdf::Device& device)
{
    const auto queues = device.Queues;
    for (wdf::Object* object : queues) {
        auto* queue = static_cast<wdf::Queue*>(object);
        // Unlike PowerDown, this stops every queue, power-managed or not, and passes true.
        CallDriver(device, [&] { queue->PowerStop(true); return 0; });
    }
}

// Runs one of a device's start callbacks as its driver's code, with a
// recorder of what fails in it; on failure *Failure says which callback it
// was and what the recorder saw.
template <class Fn>
NTSTATUS CallStartCallback(wdf::Device& device, const char* callback, StartFailure* failure, Fn&& fn)
{
    ExecutionScope scope;
    wdf::DriverScope running(device.OwnerDriver());
    FailureRecorder recorder;
    // The recorder is alive only while the callback runs, so Last() sees only what failed inside
    // this one callback.
    const NTSTATUS status = fn();
    if (!NT_SUCCESS(status) && failure != nullptr) {
        failure->Callback = callback;
        failure->Note = recorder.Last();
    }
    return status;
}

NTSTATUS PrepareAndPowerUp(WDFDEVICE handle, StartFailure* failure)
{
    wdf::Device* device = DeviceOf(handle);
    if (device == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    const auto& callbacks = device->PnpPower;
    NTSTATUS status = STATUS_SUCCESS;
    // A callback the driver did not set counts as success. D0Entry runs only after a successful
    // prepare, and it runs from D3Final because this is a start.
    if (callbacks.EvtDevicePrepareHardware != nullptr) {
        status = CallStartCallback(*device, "EvtDevicePrepareHardware", failure, [&] {
            return callbacks.EvtDevicePrepareHardware(handle, nullptr, nullptr);
        });
    }
    if (NT_SUCCESS(status) && callbacks.EvtDeviceD0Entry != nullptr) {
        status = CallStartCallback(*device, "EvtDeviceD0Entry", failure, [&] {
            return callbacks.EvtDeviceD0Entry(handle, WdfPowerDeviceD3Final);
        });
    }
    if (NT_SUCCESS(status)) {
        ResumePowerManagedQueues(*device);
        return status;
    }
    // A failed preparation or power-up is undone once, like any other start.
    if (callbacks.EvtDeviceReleaseHardware != nullptr) {
        // Release runs whenever either step failed, including prepare itself. Its own status is
        // ignored, and the first failure is returned.
        CallDriver(*device, [&] { return callbacks.EvtDeviceReleaseHardware(handle, nullptr); });
    }
    return status;
}

// A system power transition of one device.
NTSTATUS PowerDown(WDFDEVICE handle, WDF_POWER_DEVICE_STATE target, POWER_ACTION action)
{
    wdf::Device* device = DeviceOf(handle);
    if (device == nullptr || device->IsDeleted()) {
        return STATUS_SUCCESS;
    }
    const auto queues = device->Queues;
    for (wdf::Object* object : queues) {
        auto* queue = static_cast<wdf::Queue*>(object);
        if (queue->PowerManaged()) {
            // Power-managed queues stop before D0Exit, so no new request reaches the driver while
            // the device leaves D0. Queues that are not power-managed keep running.
            CallDriver(*device, [&] { queue->PowerStop(false); return 0; });
        }
    }
    const auto exit = device->PnpPower.EvtDeviceD0Exit;
    // The action is visible to the driver only while D0Exit runs, and it is back to none
    // afterwards.
    device->SystemPowerAction = action;
    const NTSTATUS status = exit != nullptr ? CallDriver(*device, [&] { return exit(handle, target); }) : STATUS_SUCCESS;
    device->SystemPowerAction = PowerActionNone;
    return status;
}

NTSTATUS PowerUp(WDFDEVICE handle, WDF_POWER_DEVICE_STATE previous)
{
    wdf::Device* device = DeviceOf(handle);
    if (device == nullptr || device->IsDeleted()) {
        return STATUS_SUCCESS;
    }
    const auto entry = device->PnpPower.EvtDeviceD0Entry;
    // D0Entry is told the state the device comes from. Queues resume only if it succeeds, and a
    // device that is gone or deleted counts as powered up.
    const NTSTATUS status = entry != nullptr ? CallDriver(*device, [&] { return entry(handle, previous); })
                                             : STATUS_SUCCESS;
    if (NT_SUCCESS(status)) {
        ResumePowerManagedQueues(*device);
    }
    return status;
}

// The device power state NDIS gives an adapter for a device state; the
// states past D3 (final, hibernation) are D3 to it.
NDIS_DEVICE_POWER_STATE NdisPowerStateFor(WDF_POWER_DEVICE_STATE target)
{
    switch (target) {
    case WdfPowerDeviceD1:
        return NdisDeviceStateD1;
    case WdfPowerDeviceD2:
        return NdisDeviceStateD2;
    default:
        return NdisDeviceStateD3;
    }
}

void PowerDownAndRelease(WDFDEVICE handle)
{
    wdf::Device* device = DeviceOf(handle);
    if (device == nullptr || device->IsDeleted()) {
        return;
    }
    const auto& callbacks = device->PnpPower;
    // Power-managed queues stop before the device leaves D0; at removal the
    // queues of the device are purged.
    StopQueues(*device);
    if (callbacks.EvtDeviceD0Exit != nullptr) {
        CallDriver(*device, [&] { return callbacks.EvtDeviceD0Exit(handle, WdfPowerDeviceD3Final); });
    }
    if (callbacks.EvtDeviceSurpriseRemoval != nullptr) {
        CallDriver(*device, [&] { callbacks.EvtDeviceSurpriseRemoval(handle); return 0; });
    }
    if (callbacks.EvtDeviceReleaseHardware != nullptr) {
        CallDriver(*device, [&] { return callbacks.EvtDeviceReleaseHardware(handle, nullptr); });
    }
}

} // namespace

std::u16string DeviceNode::HardwareKeyPath() const { return wdf::HardwareKeyPathFor(InstancePath); }

PnpManager::PnpManager(Platform& world, std::vector<Manifest> manifests, std::vector<DriverImage> images)
    : world_(world), manifests_(std::move(manifests)), images_(std::move(images))
{
    // The manager stays the platform's bus-relations listener until its destructor clears it.
    world_.SetBusRelationsListener(this);
}

PnpManager::~PnpManager()
{
    // Roots go last-plugged first, and each port is disconnected before removal. A node already
    // surprise-removed (an Unplug whose cleanup was deferred) has had its callbacks, so only its
    // devices are deleted.
    while (!roots_.empty()) {
        DeviceNode* node = roots_.back().get();
        if (node->Port != nullptr) {
            node->Port->Disconnect();
        }
        if (node->NodeState != DeviceNode::State::SurpriseRemoved) {
            RemoveNode(*node, true);
        } else {
            DeleteDevices(*node);
        }
        roots_.pop_back();
    }
    world_.SetBusRelationsListener(nullptr);
}

DeviceNode* PnpManager::FindByFdo(WDFDEVICE fdo)
{
    // A depth-first walk with an explicit stack over every tree. It returns the first node whose
    // FDO is the handle, or null.
    std::vector<DeviceNode*> pending;
    for (auto& root : roots_) {
        pending.push_back(root.get());
    }
    while (!pending.empty()) {
        DeviceNode* node = pending.back();
        pending.pop_back();
        if (node->Fdo == fdo) {
            return node;
        }
        for (auto& child : node->Children) {
            pending.push_back(child.get());
        }
    }
    return nullptr;
}

DeviceNode* PnpManager::Plug(usb::Peripheral& device)
{
    auto node = std::make_unique<DeviceNode>();
    // Port numbers only grow and are never reused. The device address comes from the round-robin
    // search below.
    node->Port = std::make_unique<usb::HubPort>(device, nextPort_++, NextDeviceAddress(), world_.UsbCapture());
    node->Pdo = node->Port->Pdo();
    node->Address = node->Port->PortNumber();
    const auto identity = node->Port->ReadIdentity();
    // The port number goes in at least one hex digit: port 12 ends the tag with "&0&C".
    const std::u16string portTag = u"5&2b5e4d3a&0&" + Hex(node->Port->PortNumber(), 1);
    if (!identity) {
        // What the system shows for a device whose descriptor could not be read.
        node->HardwareIds = {u"USB\\DEVICE_DESCRIPTOR_FAILURE"};
        node->InstancePath = u"USB\\VID_0000&PID_0002\\" + portTag;
    } else {
        const auto& d = identity->Descriptor;
        const std::u16string vidPid = u"USB\\VID_" + Hex(d.idVendor, 4) + u"&PID_" + Hex(d.idProduct, 4);
        // For VID 0x0ABC, PID 0x1D2E and bcdDevice 0x0100, the IDs are
        // "USB\VID_0ABC&PID_1D2E&REV_0100" and then "USB\VID_0ABC&PID_1D2E". The compatible IDs
        // run from most to least specific, ending in USB\COMPOSITE.
        node->HardwareIds = {vidPid + u"&REV_" + Hex(d.bcdDevice, 4), vidPid};
        const std::u16string cls = u"USB\\Class_" + Hex(d.bDeviceClass, 2);
        node->CompatibleIds = {cls + u"&SubClass_" + Hex(d.bDeviceSubClass, 2) + u"&Prot_" + Hex(d.bDeviceProtocol, 2),
                               cls + u"&SubClass_" + Hex(d.bDeviceSubClass, 2), cls, u"USB\\COMPOSITE"};
        const bool unique = node->Port->ReportsUniqueId();
        // The serial number is used only when the port reports a unique ID. Otherwise the port tag
        // is used, so the same device in another port gets another instance path.
        node->InstancePath = vidPid + u"\\" + (unique ? identity->SerialNumber : portTag);
    }
    DeviceNode* raw = node.get();
    // The node joins the roots before its drivers start, so FindByFdo can already reach it during
    // the start.
    roots_.push_back(std::move(node));
    StartNode(*raw);
    return raw;
}

UCHAR PnpManager::NextDeviceAddress()
{
    // USB 2.0 9.4.6: addresses 1 to 127; 0 is the default address of a device not yet addressed.
    constexpr UCHAR kMostAddress = 127;
    for (int tried = 0; tried < kMostAddress; ++tried) {
        // Steps 1 to 127 and wraps around: 127 gives 1. The search starts after the address last
        // given, so a just-freed address is not handed out again at once. There are 127 tries, one
        // per address.
        lastAddress_ = static_cast<UCHAR>(lastAddress_ % kMostAddress + 1);
        const bool taken = std::any_of(roots_.begin(), roots_.end(), [this](const auto& root) {
            return root->Port != nullptr && root->Port->Connected() && root->Port->DeviceAddress() == lastAddress_;
        });
        if (!taken) {
            return lastAddress_;
        }
    }
    return 0; // 127 devices on the bus: the newcomer stays unaddressed
}

LoadedDriver* PnpManager::LoadedFor(const std::u16string& service, NTSTATUS* entryStatus)
{
    for (const auto& image : images_) {
        // Service names match without regard to ASCII case. Null means no image serves the
        // service, and *EntryStatus is set only on the LoadDriver path.
        if (!SameId(image.Service, service)) {
            continue;
        }
        // A driver is loaded once; its entry point runs at the first device it serves.
        if (LoadedDriver* loaded = world_.FindDriverByService(image.Service)) {
            return loaded;
        }
        return world_.LoadDriver(image.Service, image.Entry, entryStatus);
    }
    return nullptr;
}

void PnpManager::StartNode(DeviceNode& node)
{
    std::vector<std::u16string> ids = node.HardwareIds;
    // Hardware IDs come before compatible IDs, so a hardware ID match wins. The ID that matched is
    // stored as the node's MatchingDeviceId.
    ids.insert(ids.end(), node.CompatibleIds.begin(), node.CompatibleIds.end());
    const Manifest* manifest = MatchDriver(manifests_, ids, &node.MatchingDeviceId);
    if (manifest == nullptr) {
        node.NodeState = DeviceNode::State::NoDriver;
        return;
    }
    node.Service = manifest->Service;
    node.StartStatus = AddAndStart(node, *manifest);
    node.NodeState = NT_SUCCESS(node.StartStatus) ? DeviceNode::State::Started : DeviceNode::State::StartFailed;
}

NTSTATUS PnpManager::Suspend(DeviceNode* node, WDF_POWER_DEVICE_STATE target, POWER_ACTION action)
{
    // Only a started node in D0 is powered down. Any other node succeeds with nothing done, and
    // null is an invalid parameter.
    if (node == nullptr || node->NodeState != DeviceNode::State::Started || node->PowerState != WdfPowerDeviceD0) {
        return node == nullptr ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
    }
    NTSTATUS first = STATUS_SUCCESS;
    auto note = [&first](NTSTATUS status) {
        if (NT_SUCCESS(first) && !NT_SUCCESS(status)) {
            first = status;
        }
    };
    // Top down: children in reverse order, then the FDO, the adapter and the PDO. Every step runs
    // even after a failure, only the first failure is returned, and the node records the target
    // state regardless.
    for (auto it = node->Children.rbegin(); it != node->Children.rend(); ++it) {
        note(Suspend(it->get(), target, action));
    }
    if (node->Fdo != nullptr) {
        note(PowerDown(node->Fdo, target, action));
    }
    if (node->Adapter != nullptr) {
        // NDIS tells the adapter at the top of the stack while the device
        // below can still carry its I/O to the handset.
        note(world_.Ndis().PowerDownAdapter(node->Adapter, NdisPowerStateFor(target)));
    }
    if (node->PdoDevice != nullptr) {
        note(PowerDown(node->PdoDevice, target, action));
    }
    node->PowerState = target;
    return first;
}

NTSTATUS PnpManager::Resume(DeviceNode* node)
{
    // Only a started node that is not in D0 is powered up. A node already in D0 succeeds with
    // nothing done.
    if (node == nullptr || node->NodeState != DeviceNode::State::Started || node->PowerState == WdfPowerDeviceD0) {
        return node == nullptr ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
    }
    const WDF_POWER_DEVICE_STATE previous = node->PowerState;
    NTSTATUS first = STATUS_SUCCESS;
    auto note = [&first](NTSTATUS status) {
        if (NT_SUCCESS(first) && !NT_SUCCESS(status)) {
            first = status;
        }
    };
    // Bottom up, the reverse of Suspend: PDO, FDO, adapter, then the children in forward order.
    // The node records D0 even when a step failed.
    if (node->PdoDevice != nullptr) {
        note(PowerUp(node->PdoDevice, previous));
    }
    if (node->Fdo != nullptr) {
        note(PowerUp(node->Fdo, previous));
    }
    if (node->Adapter != nullptr) {
        note(world_.Ndis().PowerUpAdapter(node->Adapter));
    }
    node->PowerState = WdfPowerDeviceD0;
    for (auto& child : node->Children) {
        note(Resume(child.get()));
    }
    return first;
}

NTSTATUS PnpManager::Restart(DeviceNode* node)
{
    if (node == nullptr || node->Fdo == nullptr || node->NodeState != DeviceNode::State::Started ||
        node->PowerState != WdfPowerDeviceD0) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // Only the FDO is restarted, and the PDO below is left as it is. On failure the node becomes
    // StartFailed, but the FDO is not deleted.
    wdf::Device* device = DeviceOf(node->Fdo);
    if (device == nullptr || device->IsDeleted()) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    PowerDown(node->Fdo, WdfPowerDeviceD3Final, PowerActionNone);
    if (const auto release = device->PnpPower.EvtDeviceReleaseHardware; release != nullptr) {
        CallDriver(*device, [&] { return release(node->Fdo, nullptr); });
    }
    StartFailure failure;
    node->StartStatus = PrepareAndPowerUp(node->Fdo, &failure);
    if (!NT_SUCCESS(node->StartStatus)) {
        node->NodeState = DeviceNode::State::StartFailed;
        node->Failure = failure;
    }
    return node->StartStatus;
}

bool PnpManager::QueryRemove(const DeviceNode* node) const
{
    if (node == nullptr) {
        return false;
    }
    // A device that is gone does not refuse. A node with no children passes the all_of check.
    for (WDFDEVICE handle : {node->Fdo, node->PdoDevice}) {
        if (wdf::Device* device = handle != nullptr ? DeviceOf(handle) : nullptr;
            device != nullptr && device->StopRemoveRefusals != 0) {
            return false;
        }
    }
    return std::all_of(node->Children.begin(), node->Children.end(),
                       [this](const auto& child) { return QueryRemove(child.get()); });
}

NTSTATUS PnpManager::AddAndStart(DeviceNode& node, const Manifest& manifest)
{
    StartFailure failure;
    failure.Driver = manifest.Service;
    const NTSTATUS status = AddAndStartDevices(node, manifest, &failure);
    // The failure, with the driver's service already filled in, is kept on the node only when the
    // start failed.
    if (!NT_SUCCESS(status)) {
        node.Failure = std::move(failure);
    }
    return status;
}

NTSTATUS PnpManager::AddAndStartDevices(DeviceNode& node, const Manifest& manifest, StartFailure* failure)
{
    NTSTATUS entryStatus = STATUS_SUCCESS;
    LoadedDriver* loaded = LoadedFor(manifest.Service, &entryStatus);
    // Null means no image serves the service or its entry failed; a driver without a framework
    // driver also ends here. The returned status is the same either way, and the entry status goes
    // only into the note.
    if (loaded == nullptr || loaded->FrameworkDriver() == nullptr) {
        failure->Callback = "DriverEntry";
        if (!NT_SUCCESS(entryStatus)) {
            failure->Note = FailureNote{FailureNote::Kind::Call, "DriverEntry", entryStatus};
        }
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    node.Driver = loaded;
    // Install runs before device add, so the software key and any COM name exist when the driver
    // first reads them.
    Install(node, manifest);
    if (manifest.Miniport) {
        // NDIS makes the adapter's device objects and initializes it; the
        // child device below starts first.
        if (node.PdoDevice != nullptr) {
            // For a miniport, the child device below is prepared and powered up before NDIS starts
            // the adapter.
            const NTSTATUS status = PrepareAndPowerUp(node.PdoDevice, failure);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        failure->Callback = "MiniportInitializeEx";
        NDIS_STATUS status = NDIS_STATUS_FAILURE;
        {
            ExecutionScope scope;
            FailureRecorder recorder;
            node.Adapter = world_.Ndis().StartAdapter(loaded, node.Pdo, node.InstancePath, &status);
            if (status != NDIS_STATUS_SUCCESS) {
                failure->Note = recorder.Last();
            }
        }
        // When the adapter fails, the child device below is powered down and released but not
        // deleted. The NDIS status is returned as the start status.
        if (status != NDIS_STATUS_SUCCESS && node.PdoDevice != nullptr) {
            PowerDownAndRelease(node.PdoDevice);
        }
        return status;
    }
    const auto driver = static_cast<WDFDRIVER>(loaded->FrameworkDriver()->Handle());
    auto init = wdf::MakeDeviceInit(driver, node.InstancePath, node.SoftwareKeyPath, node.Pdo);
    const PFN_WDF_DRIVER_DEVICE_ADD deviceAdd = wdf::DeviceAddCallback(driver);
    failure->Callback = "EvtDriverDeviceAdd";
    if (deviceAdd == nullptr) {
        failure->Note = FailureNote{FailureNote::Kind::Check, "the driver has no device add callback",
                                    STATUS_NOT_SUPPORTED};
        return STATUS_NOT_SUPPORTED;
    }
    NTSTATUS status;
    {
        ExecutionScope scope;
        wdf::DriverScope running(loaded->FrameworkDriver());
        FailureRecorder recorder;
        status = deviceAdd(driver, init.get());
        if (!NT_SUCCESS(status)) {
            failure->Note = recorder.Last();
        }
    }
    if (!NT_SUCCESS(status)) {
        // Device add may have created the device before it failed. That device is deleted so no
        // half-made FDO stays behind.
        if (init->Created != nullptr) {
            wdf::DeleteDevice(init->Created);
        }
        return status;
    }
    if (init->Created == nullptr) {
        failure->Note = FailureNote{FailureNote::Kind::Check, "the device add callback succeeded but made no device",
                                    STATUS_UNSUCCESSFUL};
        return STATUS_UNSUCCESSFUL;
    }
    node.Fdo = init->Created;
    // The start travels down the stack: the child device below starts first.
    if (node.PdoDevice != nullptr) {
        StartFailure below;
        // A failure of the device below is blamed on the parent's driver, which owns that PDO. It
        // replaces the failure record, and DeleteDevices removes both the FDO and the PDO.
        below.Driver = node.Parent != nullptr && node.Parent->Driver != nullptr ? node.Parent->Driver->ServiceName()
                                                                                : std::u16string();
        status = PrepareAndPowerUp(node.PdoDevice, &below);
        if (!NT_SUCCESS(status)) {
            *failure = std::move(below);
            DeleteDevices(node);
            return status;
        }
    }
    status = PrepareAndPowerUp(node.Fdo, failure);
    if (!NT_SUCCESS(status)) {
        // When the FDO fails to start, the PDO started just before is powered down and released.
        // The FDO is deleted, while the PDO stays with the node.
        if (node.PdoDevice != nullptr) {
            PowerDownAndRelease(node.PdoDevice);
        }
        // A device that cannot start is removed; its node stays to show why.
        wdf::DeleteDevice(node.Fdo);
        node.Fdo = nullptr;
    }
    return status;
}

void PnpManager::RemoveNode(DeviceNode& node, bool deleteDevices, bool surprise)
{
    // Children go first, in reverse order, always without deleting devices. Their devices are
    // deleted later, when DeleteDevices on an ancestor recurses into them.
    for (auto it = node.Children.rbegin(); it != node.Children.rend(); ++it) {
        RemoveNode(**it, false, surprise);
    }
    const bool started = node.NodeState == DeviceNode::State::Started;
    // The node is on its way out before its drivers hear of it: a bus driver
    // that reports its children missing while it is released (and waits on
    // the dispatcher) must not have them deleted here, ahead of a deferred
    // removal whose handles are still open.
    node.NodeState = DeviceNode::State::SurpriseRemoved;
    if (node.Adapter != nullptr) {
        // The adapter goes before the device below it.
        world_.Ndis().RemoveAdapter(node.Adapter, surprise);
        node.Adapter = nullptr;
    }
    // Only a node that was started gets the power-down and release callbacks, FDO before PDO.
    if (started) {
        if (node.Fdo != nullptr) {
            PowerDownAndRelease(node.Fdo);
        }
        if (node.PdoDevice != nullptr) {
            PowerDownAndRelease(node.PdoDevice);
        }
    }
    if (deleteDevices) {
        DeleteDevices(node);
    }
}

void PnpManager::DeleteDevices(DeviceNode& node)
{
    // Children go first, in reverse order, and are then cleared, which destroys their nodes. The
    // FDO is deleted before the PDO.
    for (auto it = node.Children.rbegin(); it != node.Children.rend(); ++it) {
        DeleteDevices(**it);
    }
    node.Children.clear();
    if (node.Fdo != nullptr) {
        wdf::DeleteDevice(node.Fdo);
        node.Fdo = nullptr;
    }
    if (node.PdoDevice != nullptr) {
        wdf::DeleteDevice(node.PdoDevice);
        node.PdoDevice = nullptr;
        node.Pdo = nullptr;
    }
    node.NodeState = DeviceNode::State::Removed;
}

void PnpManager::Unplug(DeviceNode* node, bool deferCleanup)
{
    if (node == nullptr) {
        return;
    }
    // The port is disconnected first, so the device is already gone from the bus when its drivers
    // hear of the surprise removal.
    if (node->Port != nullptr) {
        node->Port->Disconnect();
    }
    RemoveNode(*node, false, true);
    if (deferCleanup) {
        // Deferred cleanup leaves the devices and the node in place until FinishRemoval is called.
        node->CleanupDeferred = true;
        return;
    }
    FinishRemoval(node);
}

void PnpManager::FinishRemoval(DeviceNode* node)
{
    DeleteDevices(*node);
    // Only a root is erased, which destroys it, so the pointer must not be used afterwards. A
    // child node is left in its parent's list.
    auto found = std::find_if(roots_.begin(), roots_.end(), [node](const auto& root) { return root.get() == node; });
    if (found != roots_.end()) {
        roots_.erase(found);
    }
}

void PnpManager::BusRelationsChanged(WDFDEVICE parent)
{
    DeviceNode* node = FindByFdo(parent);
    wdf::Device* device = DeviceOf(parent);
    // Nothing is done for a parent without a child list, or for a node already on its way out or
    // removed.
    if (node == nullptr || device == nullptr || device->IsDeleted() || device->DefaultChildList == nullptr ||
        node->NodeState == DeviceNode::State::SurpriseRemoved || node->NodeState == DeviceNode::State::Removed) {
        return;
    }
    auto& children = device->DefaultChildList->Children;
    // The index advances only when the current entry stays. Missing entries are erased, along with
    // their nodes and devices, and New entries are created.
    for (std::size_t index = 0; index < children.size();) {
        auto& child = children[index];
        if (child.ChildState == wdf::ChildList::State::Missing) {
            auto found = std::find_if(node->Children.begin(), node->Children.end(),
                                      [&](const auto& c) { return child.Pdo != nullptr && c->PdoDevice == child.Pdo; });
            if (found != node->Children.end()) {
                RemoveNode(**found, true);
                node->Children.erase(found);
            }
            children.erase(children.begin() + static_cast<std::ptrdiff_t>(index));
            continue;
        }
        if (child.ChildState == wdf::ChildList::State::New) {
            CreateChild(*node, parent, index);
        }
        ++index;
    }
}

void PnpManager::CreateChild(DeviceNode& parentNode, WDFDEVICE parentHandle, std::size_t index)
{
    wdf::Device* parent = DeviceOf(parentHandle);
    wdf::ChildList& list = *parent->DefaultChildList;
    // The entry is marked Present before the callback and stays Present even when creation fails,
    // so a later scan does not try it again.
    list.Children[index].ChildState = wdf::ChildList::State::Present;
    // The callback reads the description through an aligned copy.
    const std::vector<std::byte> description = list.Children[index].Description;
    // Rounds up to whole elements: a 20-byte description with a 16-byte max_align_t takes 2
    // elements, 32 bytes. Only 20 are copied, and the rest stay zero.
    std::vector<std::max_align_t> aligned((description.size() + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t));
    std::memcpy(aligned.data(), description.data(), description.size());
    auto* header = reinterpret_cast<PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER>(aligned.data());

    auto init = std::make_unique<WDFDEVICE_INIT>();
    init->Driver = static_cast<WDFDRIVER>(parent->OwnerDriver()->Handle());
    init->IsPdo = true;
    init->ParentDevice = parentHandle;
    const auto listHandle = static_cast<WDFCHILDLIST>(list.Handle());
    const auto create = list.Config.EvtChildListCreateDevice;
    const NTSTATUS status = CallDriver(*parent, [&] { return create(listHandle, header, init.get()); });
    // When the callback fails or makes no device, any device it made is deleted and no node is
    // added.
    if (!NT_SUCCESS(status) || init->Created == nullptr) {
        if (init->Created != nullptr) {
            wdf::DeleteDevice(init->Created);
        }
        return;
    }
    // The list may have grown in the callback: look the entry up again.
    list.Children[index].Pdo = init->Created;
    wdf::Device* pdo = DeviceOf(init->Created);
    pdo->IdentificationDescription = description;

    auto node = std::make_unique<DeviceNode>();
    node->Parent = &parentNode;
    node->DeviceId = pdo->Identity.DeviceId;
    node->InstanceId = pdo->Identity.InstanceId;
    node->HardwareIds = pdo->Identity.HardwareIds;
    node->CompatibleIds = pdo->Identity.CompatibleIds;
    // The first text fills the fields only while both are still empty. The text of the default
    // locale replaces them and ends the search.
    for (const auto& text : pdo->Identity.Texts) {
        if (node->Description.empty() && node->Location.empty()) {
            node->Description = text.Description;
            node->Location = text.Location;
        }
        if (text.LocaleId == pdo->Identity.DefaultLocale) {
            node->Description = text.Description;
            node->Location = text.Location;
            break;
        }
    }
    node->Address = pdo->PnpCapabilities.Address;
    const bool unique = pdo->PnpCapabilities.UniqueID == WdfTrue;
    // With a unique ID the path is "DeviceId\InstanceId". Without one it is
    // "DeviceId\7&<hash>&0&InstanceId", and the hash comes from the parent's instance path.
    node->InstancePath = node->DeviceId + u"\\" +
                         (unique ? node->InstanceId : ParentIdPrefix(parentNode.InstancePath) + u"&" + node->InstanceId);
    pdo->InstanceId = node->InstancePath;
    pdo->HardwareKeyPath = wdf::HardwareKeyPathFor(node->InstancePath);
    node->PdoDevice = init->Created;
    node->Pdo = &pdo->DeviceObject;
    DeviceNode* raw = node.get();
    // The child joins its parent's list before its driver is matched and started.
    parentNode.Children.push_back(std::move(node));
    StartNode(*raw);
}

} // namespace platform::pnp
