// Inside the platform: NDIS itself. It keeps the registered miniport
// drivers, one Adapter per device it was given, and every resource a
// miniport holds (memory, timers, work items, pools, lists, descriptors,
// control devices) with its owner, so that a breach of NDIS's rules is
// reported to the verifier: a list completed twice or kept past halt, a list
// returned twice or never indicated, an indication or completion while a spin
// lock is held or after halt, an OID request completed twice or never, a
// resource left at halt, a timer or work item that would run after its
// adapter's halt. The network stack (platform/net) binds adapters through
// the Protocol interface and drives them through Adapter.
#pragma once

#include "platform/kernel/irp.h"
#include "platform/ndis/ndis_miniport.h"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace platform {
class Platform;
class LoadedDriver;
} // namespace platform

namespace platform::ndis {

class Adapter;

// The network stack's side of an adapter: what NDIS hands it.
class Protocol {
public:
    virtual ~Protocol() = default;
    // Lists the stack sent, back from the miniport (their Status set).
    virtual void SendsCompleted(Adapter& adapter, PNET_BUFFER_LIST lists) = 0;
    // Lists the miniport indicated; the stack returns them with Adapter::Return.
    virtual void Received(Adapter& adapter, PNET_BUFFER_LIST lists, ULONG count) = 0;
    virtual void StatusIndicated(Adapter& adapter, const NDIS_STATUS_INDICATION& indication) = 0;
    virtual void OidCompleted(Adapter& adapter, PNDIS_OID_REQUEST request, NDIS_STATUS status) = 0;
    // Lists still held by the stack when the adapter halted: they are no
    // longer the stack's to return.
    virtual void Revoked(Adapter& adapter, PNET_BUFFER_LIST list) = 0;
};

// Told when an adapter was initialized (successfully or not) and when it halted.
class Binder {
public:
    virtual ~Binder() = default;
    virtual void AdapterInitialized(Adapter& adapter) = 0;
    virtual void AdapterHalted(Adapter& adapter) = 0;
};

struct MiniportDriver {
    LoadedDriver* Loaded = nullptr;
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS Characteristics{};
    NDIS_HANDLE Context = nullptr;
    bool Deregistered = false;
};

class Adapter {
public:
    enum class State { Initializing, Paused, Running, Halted, InitFailed };

    Adapter(MiniportDriver& driver, PDEVICE_OBJECT pdo, std::u16string instancePath);
    ~Adapter();
    Adapter(const Adapter&) = delete;
    Adapter& operator=(const Adapter&) = delete;

    NDIS_HANDLE Handle() { return this; }
    MiniportDriver& Driver() { return driver_; }
    const std::u16string& InstancePath() const { return instancePath_; }
    State CurrentState() const { return state_; }
    NDIS_STATUS InitStatus() const { return initStatus_; }
    NDIS_HANDLE Context() const { return registration_.MiniportAdapterContext; }
    bool HasRegistration() const { return hasRegistration_; }
    bool HasGeneral() const { return hasGeneral_; }
    const NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES& Registration() const { return registration_; }
    // The general attributes as given; their pointers are cleared, their
    // targets copied below.
    const NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES& General() const { return general_; }
    const std::vector<NDIS_OID>& SupportedOids() const { return supportedOids_; }
    const std::optional<NDIS_PNP_CAPABILITIES>& PnpCapabilities() const { return pnpCapabilities_; }
    const std::optional<NDIS_PM_CAPABILITIES>& PmCapabilities() const { return pmCapabilities_; }
    PDEVICE_OBJECT Pdo() const { return pdo_; }
    PDEVICE_OBJECT Fdo() { return &fdo_; }
    // The control devices the adapter registered, by name.
    std::vector<std::u16string> ControlDeviceNames() const;

    void SetProtocol(Protocol* protocol) { protocol_ = protocol; }
    Protocol* BoundProtocol() const { return protocol_; }

    // The stack's calls into the miniport. Each runs as the driver's code.
    NDIS_STATUS Initialize();
    NDIS_STATUS Pause();
    NDIS_STATUS Restart();
    void PnpEvent(NDIS_DEVICE_PNP_EVENT event, PVOID buffer, ULONG length);
    // The handler's status: NDIS_STATUS_PENDING means NdisMOidRequestComplete follows.
    NDIS_STATUS OidRequest(PNDIS_OID_REQUEST request);
    bool OidPending(PNDIS_OID_REQUEST request) const;
    void Send(PNET_BUFFER_LIST lists);
    void CancelSend(PVOID cancelId);
    // Returns lists the miniport indicated; a list that is not held by the
    // stack is refused (false, with a verifier report) and not passed on.
    bool Return(PNET_BUFFER_LIST lists);
    BOOLEAN CheckForHang();
    NDIS_STATUS Reset(BOOLEAN* addressingReset);
    void Shutdown();
    // Halts the adapter; what the miniport still holds afterwards is reported.
    void Halt(NDIS_HALT_ACTION action);

    // Lists the stack holds now (indicated, not returned).
    std::size_t HeldByStack() const;
    bool IsHeldByStack(PNET_BUFFER_LIST list) const;
    // The miniport frees a list the stack still holds: allowed only while
    // it halts (NDIS takes the list back from the stack, which can no longer
    // return it); otherwise refused with a report. True when it may be freed.
    bool ReclaimFromStack(PNET_BUFFER_LIST list);
    // Lists sent to the miniport and not completed.
    std::size_t HeldByMiniport() const;

    // The miniport's calls, after their handle was resolved.
    NDIS_STATUS SetAttributes(PNDIS_MINIPORT_ADAPTER_ATTRIBUTES attributes);
    void SendsComplete(PNET_BUFFER_LIST lists);
    void IndicateReceive(PNET_BUFFER_LIST lists, ULONG count, ULONG flags);
    void IndicateStatus(PNDIS_STATUS_INDICATION indication);
    void OidComplete(PNDIS_OID_REQUEST request, NDIS_STATUS status);

private:
    friend class Ndis;

    template <class Fn>
    auto CallMiniport(Fn&& fn);
    void CheckAtHalt();

    MiniportDriver& driver_;
    PDEVICE_OBJECT pdo_;
    std::u16string instancePath_;
    DEVICE_OBJECT fdo_{};
    std::unique_ptr<IrpHandler> fdoHandler_;
    State state_ = State::Initializing;
    bool halting_ = false;
    NDIS_STATUS initStatus_ = NDIS_STATUS_PENDING;
    bool hasRegistration_ = false;
    bool hasGeneral_ = false;
    NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES registration_{};
    NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES general_{};
    std::vector<NDIS_OID> supportedOids_;
    std::optional<NDIS_PNP_CAPABILITIES> pnpCapabilities_;
    std::optional<NDIS_PM_CAPABILITIES> pmCapabilities_;
    Protocol* protocol_ = nullptr;

    mutable std::mutex mutex_;
    std::set<PNET_BUFFER_LIST> sent_;     // with the miniport
    std::set<PNET_BUFFER_LIST> held_;     // indicated, with the stack
    std::set<PNDIS_OID_REQUEST> pendingOids_;

    // A system sleep (power.cpp): whether NDIS powered the adapter down, and
    // whether it ran before. NDIS's own power request lives with the adapter,
    // so that a miniport completing it late still finds it; its completion
    // stays with NDIS.
    bool asleep_ = false;
    bool restartAfterSleep_ = false;
    NDIS_OID_REQUEST powerRequest_{};
    ULONG powerRequestState_ = 0;
    NDIS_STATUS powerRequestStatus_ = NDIS_STATUS_PENDING;
};

// NDIS of one machine.
class Ndis {
public:
    Ndis(Platform& world, UINT version);
    ~Ndis();
    Ndis(const Ndis&) = delete;
    Ndis& operator=(const Ndis&) = delete;

    UINT Version() const { return version_; }
    void SetBinder(Binder* binder) { binder_ = binder; }

    // The Plug and Play manager's side. StartAdapter initializes an adapter
    // of the loaded miniport on the device (its status in *Status); the
    // adapter stays known until RemoveAdapter. Null when the service
    // registered no miniport.
    Adapter* StartAdapter(LoadedDriver* driver, PDEVICE_OBJECT pdo, const std::u16string& instancePath,
                          NDIS_STATUS* status);
    // The device goes: a surprise removal is told to the miniport first; a
    // running adapter is paused, then halted.
    void RemoveAdapter(Adapter* adapter, bool surprise);
    // A system sleep of the device below, as a real system orders it: before
    // the device leaves D0 the adapter is paused (when it runs) and set to
    // the device power state with OID_PNP_SET_POWER; once the device is back
    // in D0 it is set to D0, hears the power profile again and restarts if
    // it ran before. The miniport's status is returned; a pended request is
    // waited for on the dispatcher.
    NDIS_STATUS PowerDownAdapter(Adapter* adapter, NDIS_DEVICE_POWER_STATE state);
    NDIS_STATUS PowerUpAdapter(Adapter* adapter);
    std::vector<Adapter*> Adapters() const;

    // For the driver-facing calls.
    MiniportDriver* RegisterDriver(LoadedDriver* driver, const NDIS_MINIPORT_DRIVER_CHARACTERISTICS& characteristics,
                                   NDIS_HANDLE context);
    MiniportDriver* DriverFor(LoadedDriver* loaded) const;
    // After the driver's unload routine: what it still holds is reported.
    void DriverUnloaded(LoadedDriver* loaded);
    bool IsDriverHandle(NDIS_HANDLE handle) const;
    // A live adapter's handle; reports a stale or unknown one (or one that
    // halted) under Operation and returns null.
    Adapter* ResolveAdapter(NDIS_HANDLE handle, const char* operation, bool allowHalted = false);
    Adapter* FindAdapterByFdo(PDEVICE_OBJECT fdo) const;
    // The owner an NDIS handle names (an adapter or a driver), for resources.
    void* ResolveOwner(NDIS_HANDLE handle, const char* operation);
    bool IsHalted(void* owner) const;

    // Resources by owner, for the checks at halt and unload.
    struct Resource {
        enum class Kind { Memory, Timer, WorkItem, NetBufferListPool, NetBufferPool, Mdl, ControlDevice };
        Kind What;
        void* Owner;
        std::size_t Size = 0;
        std::shared_ptr<void> Storage; // what the resource is made of, freed with it
    };
    void Track(const void* key, Resource resource);
    // Forgets the resource; false (nothing forgotten) when it is not tracked as Kind.
    bool Untrack(const void* key, Resource::Kind kind);
    std::optional<Resource> Find(const void* key) const;
    // Keeps what a resource is made of until the machine goes: a control
    // device deregistered while an application still holds a handle to it
    // stays a device object (that answers nothing) for that handle's requests.
    void Retire(std::shared_ptr<void> storage);
    std::vector<std::pair<const void*, Resource>> OwnedBy(void* owner) const;

    // The stack's driver context for NDIS calls into a miniport.
    static const char* KindName(Resource::Kind kind);

private:
    NDIS_STATUS SetAdapterPower(Adapter& adapter, NDIS_DEVICE_POWER_STATE state);

    Platform& world_;
    UINT version_;
    Binder* binder_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<MiniportDriver>> drivers_;
    std::vector<std::unique_ptr<Adapter>> adapters_;
    std::map<const void*, Resource> resources_;
    std::vector<std::shared_ptr<void>> retired_;
};

Ndis& Current();
// Takes the owner's timers and work items off the dispatcher (at its halt,
// for those it left behind); implemented with them.
void CancelCallbacksOf(void* owner);
// Frees what the owner left behind, after it was reported.
void ReleaseLeftovers(void* owner);
// A registered control device's name.
std::u16string ControlDeviceName(const void* key);
// Runs a miniport's code: a context of its own, its framework driver current.
void RunAsDriver(MiniportDriver& driver, const std::function<void()>& fn);

} // namespace platform::ndis
