// NDIS inside the platform: miniport registration records, the adapters and
// their lifecycle as the stack drives it, the ownership of the lists that
// travel between stack and miniport, and the checks at halt and unload.
#include "platform/ndis/ndis_core.h"

#include "platform/platform.h"
#include "platform/verifier/verifier.h"
#include "platform/wdf/object.h"

#include <algorithm>
#include <cstdio>

namespace platform::ndis {

namespace {

// The function device NDIS makes for an adapter: what reaches it goes down
// to the device below.
class PassDown final : public IrpHandler {
public:
    NTSTATUS DispatchIrp(PDEVICE_OBJECT device, PIRP irp) override
    {
        // Every IRP goes unchanged to LowerDevice, which reuses the current stack location.
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(device->LowerDevice, irp);
    }
};

} // namespace

// NDIS state of the current platform; every NDIS call in these files goes through it.
Ndis& Current() { return Platform::Current().Ndis(); }

// Every call into the miniport runs here, inside a fresh execution scope and the loaded driver's
// framework scope, or a null framework driver once the driver is unloaded; both scopes end when fn
// returns.
void RunAsDriver(MiniportDriver& driver, const std::function<void()>& fn)
{
    ExecutionScope scope;
    wdf::DriverScope running(driver.Loaded != nullptr ? driver.Loaded->FrameworkDriver() : nullptr);
    fn();
}

// The adapter's function device sits on the PDO: it forwards to the PDO and is recorded as the
// PDO's attached device. StackSize is one more than the PDO's (a PDO of 2 gives 3), or 1 with no
// PDO.
Adapter::Adapter(MiniportDriver& driver, PDEVICE_OBJECT pdo, std::u16string instancePath)
    : driver_(driver), pdo_(pdo), instancePath_(std::move(instancePath)), fdoHandler_(std::make_unique<PassDown>())
{
    fdo_.DriverObject = driver.Loaded != nullptr ? driver.Loaded->DriverObject() : nullptr;
    fdo_.DeviceType = FILE_DEVICE_UNKNOWN;
    fdo_.Handler = fdoHandler_.get();
    fdo_.LowerDevice = pdo;
    fdo_.StackSize = static_cast<CHAR>(pdo != nullptr ? pdo->StackSize + 1 : 1);
    if (pdo != nullptr) {
        pdo->AttachedDevice = &fdo_;
    }
}

// The device below may be gone by now: RemoveAdapter detached from it.
Adapter::~Adapter() = default;

// A non-void result is default-constructed and then assigned from fn inside the scope, so such
// results need a default constructor and assignment.
template <class Fn>
auto Adapter::CallMiniport(Fn&& fn)
{
    using Result = decltype(fn());
    if constexpr (std::is_void_v<Result>) {
        RunAsDriver(driver_, fn);
    } else {
        Result result{};
        RunAsDriver(driver_, [&] { result = fn(); });
        return result;
    }
}

std::vector<std::u16string> Adapter::ControlDeviceNames() const
{
    std::vector<std::u16string> names;
    // Only control devices owned by this adapter are listed; devices the driver record owns are
    // not.
    for (const auto& [key, resource] : Current().OwnedBy(const_cast<Adapter*>(this))) {
        if (resource.What == Ndis::Resource::Kind::ControlDevice) {
            names.push_back(ControlDeviceName(key));
        }
    }
    return names;
}

NDIS_STATUS Adapter::Initialize()
{
    // MiniportInitializeEx gets the adapter itself as its handle and the driver's registration
    // context.
    NDIS_MINIPORT_INIT_PARAMETERS parameters{};
    parameters.Header = {NDIS_OBJECT_TYPE_MINIPORT_INIT_PARAMETERS, 1, sizeof(NDIS_MINIPORT_INIT_PARAMETERS)};
    const auto handler = driver_.Characteristics.InitializeHandlerEx;
    const NDIS_HANDLE context = driver_.Context;
    initStatus_ = CallMiniport([&] { return handler(Handle(), context, &parameters); });
    // A success without both attribute sets is reported, but the status stands and the adapter
    // goes on to Paused.
    if (initStatus_ == NDIS_STATUS_SUCCESS && (!hasRegistration_ || !hasGeneral_)) {
        GetVerifier().Report(VerifierRule::InvalidParameter,
                             "MiniportInitializeEx succeeded without setting its registration and general attributes");
    }
    if (initStatus_ != NDIS_STATUS_SUCCESS) {
        // A failed initialization leaves nothing behind, as a halt would not.
        state_ = State::InitFailed;
        // No halt follows a failed adapter, so CheckAtHalt runs here to report and reclaim
        // whatever the miniport allocated.
        CheckAtHalt();
        return initStatus_;
    }
    state_ = State::Paused;
    return initStatus_;
}

NDIS_STATUS Adapter::Pause()
{
    // Pausing an adapter that is not running succeeds without calling the miniport.
    if (state_ != State::Running) {
        return NDIS_STATUS_SUCCESS;
    }
    NDIS_MINIPORT_PAUSE_PARAMETERS parameters{};
    parameters.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof(parameters)};
    const auto handler = driver_.Characteristics.PauseHandler;
    const NDIS_STATUS status = CallMiniport([&] { return handler(Context(), &parameters); });
    if (status == NDIS_STATUS_PENDING) {
        GetVerifier().Report(VerifierRule::InvalidParameter, "MiniportPause pended; the platform has no pause completion");
    }
    // The state becomes Paused whatever the handler returned, a pended pause included.
    state_ = State::Paused;
    return status;
}

NDIS_STATUS Adapter::Restart()
{
    // Restart is refused unless paused; only a successful handler moves the state to Running, so a
    // failed restart leaves it Paused.
    if (state_ != State::Paused) {
        return NDIS_STATUS_FAILURE;
    }
    NDIS_MINIPORT_RESTART_PARAMETERS parameters{};
    parameters.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof(parameters)};
    const auto handler = driver_.Characteristics.RestartHandler;
    const NDIS_STATUS status = CallMiniport([&] { return handler(Context(), &parameters); });
    if (status == NDIS_STATUS_SUCCESS) {
        state_ = State::Running;
    }
    return status;
}

void Adapter::PnpEvent(NDIS_DEVICE_PNP_EVENT event, PVOID buffer, ULONG length)
{
    // A halted or failed adapter gets no PnP event.
    if (state_ == State::Halted || state_ == State::InitFailed) {
        return;
    }
    NET_DEVICE_PNP_EVENT pnp{};
    pnp.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof(pnp)};
    pnp.DevicePnPEvent = event;
    pnp.InformationBuffer = buffer;
    pnp.InformationBufferLength = length;
    const auto handler = driver_.Characteristics.DevicePnPEventNotifyHandler;
    if (handler != nullptr) {
        CallMiniport([&] { handler(Context(), &pnp); });
    }
}

NDIS_STATUS Adapter::OidRequest(PNDIS_OID_REQUEST request)
{
    if (state_ == State::Halted || state_ == State::InitFailed) {
        return NDIS_STATUS_FAILURE;
    }
    {
        std::lock_guard guard(mutex_);
        // The request is recorded before the handler runs, so an NdisMOidRequestComplete made from
        // inside the handler finds it; a non-pending result removes it again.
        pendingOids_.insert(request);
    }
    const auto handler = driver_.Characteristics.OidRequestHandler;
    const NDIS_STATUS status = CallMiniport([&] { return handler(Context(), request); });
    if (status != NDIS_STATUS_PENDING) {
        std::lock_guard guard(mutex_);
        pendingOids_.erase(request);
    }
    return status;
}

bool Adapter::OidPending(PNDIS_OID_REQUEST request) const
{
    std::lock_guard guard(mutex_);
    return pendingOids_.count(request) != 0;
}

void Adapter::Send(PNET_BUFFER_LIST lists)
{
    {
        // Lists enter sent_ before the handler, so a completion made from inside the send handler
        // finds them; the send uses the default port and no flags.
        std::lock_guard guard(mutex_);
        for (PNET_BUFFER_LIST list = lists; list != nullptr; list = list->Next) {
            sent_.insert(list);
        }
    }
    const auto handler = driver_.Characteristics.SendNetBufferListsHandler;
    CallMiniport([&] { handler(Context(), lists, NDIS_DEFAULT_PORT_NUMBER, 0); });
}

void Adapter::CancelSend(PVOID cancelId)
{
    const auto handler = driver_.Characteristics.CancelSendHandler;
    if (handler != nullptr) {
        CallMiniport([&] { handler(Context(), cancelId); });
    }
}

bool Adapter::Return(PNET_BUFFER_LIST lists)
{
    {
        std::lock_guard guard(mutex_);
        // All or nothing: when any list in the chain is not held, none is removed, the miniport is
        // not called, and false is returned.
        for (PNET_BUFFER_LIST list = lists; list != nullptr; list = list->Next) {
            if (held_.count(list) == 0) {
                GetVerifier().Report(VerifierRule::NetBufferListOwnership,
                                     "a net buffer list returned to the miniport was not indicated to the stack "
                                     "(returned twice, or never indicated)");
                return false;
            }
        }
        for (PNET_BUFFER_LIST list = lists; list != nullptr; list = list->Next) {
            held_.erase(list);
        }
    }
    if (state_ == State::Halted) {
        return true; // revoked at halt; the miniport never hears of it
    }
    const auto handler = driver_.Characteristics.ReturnNetBufferListsHandler;
    CallMiniport([&] { handler(Context(), lists, 0); });
    return true;
}

BOOLEAN Adapter::CheckForHang()
{
    const auto handler = driver_.Characteristics.CheckForHangHandlerEx;
    // FALSE when the miniport has no CheckForHang handler.
    return handler != nullptr ? CallMiniport([&] { return handler(Context()); }) : FALSE;
}

NDIS_STATUS Adapter::Reset(BOOLEAN* addressingReset)
{
    const auto handler = driver_.Characteristics.ResetHandlerEx;
    // NDIS_STATUS_NOT_SUPPORTED when the miniport has no reset handler.
    return handler != nullptr ? CallMiniport([&] { return handler(Context(), addressingReset); })
                              : NDIS_STATUS_NOT_SUPPORTED;
}

void Adapter::Shutdown()
{
    const auto handler = driver_.Characteristics.ShutdownHandlerEx;
    if (handler != nullptr) {
        // The shutdown is always reported as a power-off.
        CallMiniport([&] { handler(Context(), NdisShutdownPowerOff); });
    }
}

void Adapter::Halt(NDIS_HALT_ACTION action)
{
    // Halt runs at most once, and never for an adapter whose initialization failed.
    if (state_ == State::Halted || state_ == State::InitFailed) {
        return;
    }
    const auto handler = driver_.Characteristics.HaltHandlerEx;
    // halting_ is set only while the halt handler runs; during that time ReclaimFromStack lets the
    // miniport free lists the stack still holds.
    halting_ = true;
    CallMiniport([&] { handler(Context(), action); });
    halting_ = false;
    state_ = State::Halted;
    CheckAtHalt();
}

std::size_t Adapter::HeldByStack() const
{
    std::lock_guard guard(mutex_);
    return held_.size();
}

bool Adapter::IsHeldByStack(PNET_BUFFER_LIST list) const
{
    std::lock_guard guard(mutex_);
    return held_.count(list) != 0;
}

bool Adapter::ReclaimFromStack(PNET_BUFFER_LIST list)
{
    {
        std::lock_guard guard(mutex_);
        // A list the stack does not hold needs nothing: true.
        if (held_.count(list) == 0) {
            return true;
        }
        // Outside a halt, freeing a list the stack holds is reported and refused; during a halt
        // the list is taken back and the protocol told it is revoked.
        if (!halting_) {
            GetVerifier().Report(VerifierRule::NetBufferListOwnership,
                                 "NdisFreeNetBufferList of a list the network stack still holds");
            return false;
        }
        held_.erase(list);
    }
    if (protocol_ != nullptr) {
        protocol_->Revoked(*this, list);
    }
    return true;
}

std::size_t Adapter::HeldByMiniport() const
{
    std::lock_guard guard(mutex_);
    return sent_.size();
}

void Adapter::CheckAtHalt()
{
    std::vector<PNET_BUFFER_LIST> revoked;
    {
        std::lock_guard guard(mutex_);
        // Sends never completed and OID requests never finished are reported by count and
        // forgotten, so later completions of them are reported too.
        if (!sent_.empty()) {
            GetVerifier().Report(VerifierRule::NetBufferListOwnership,
                                 std::to_string(sent_.size()) + " sent net buffer list(s) still held by the miniport at halt");
            sent_.clear();
        }
        if (!pendingOids_.empty()) {
            GetVerifier().Report(VerifierRule::OidRequestOwnership,
                                 std::to_string(pendingOids_.size()) + " OID request(s) never completed before halt");
            pendingOids_.clear();
        }
        // Lists still with the stack are copied out and held_ cleared, so Revoked runs without the
        // mutex held.
        revoked.assign(held_.begin(), held_.end());
        held_.clear();
    }
    for (PNET_BUFFER_LIST list : revoked) {
        if (protocol_ != nullptr) {
            protocol_->Revoked(*this, list);
        }
    }
    auto& ndis = Current();
    // Resources still owned by the adapter are reported as one leak, then their callbacks are
    // cancelled and the leftovers released.
    const auto left = ndis.OwnedBy(this);
    if (!left.empty()) {
        std::string message = std::to_string(left.size()) + " NDIS resource(s) of the adapter left at halt:";
        std::size_t shown = 0;
        for (const auto& [key, resource] : left) {
            // At most 8 kinds are named: with 10 leftovers the message lists 8 and ends with
            // "...".
            if (shown++ == 8) {
                message += " ...";
                break;
            }
            message += std::string(" ") + Ndis::KindName(resource.What);
        }
        GetVerifier().Report(VerifierRule::Leak, message);
        CancelCallbacksOf(this);
        ReleaseLeftovers(this);
    }
}

Ndis::Ndis(Platform& world, UINT version) : world_(world), version_(version) {}

Ndis::~Ndis() = default;

// Names for leak messages; a value outside the listed kinds reads "resource".
const char* Ndis::KindName(Resource::Kind kind)
{
    switch (kind) {
    case Resource::Kind::Memory: return "memory";
    case Resource::Kind::Timer: return "timer";
    case Resource::Kind::WorkItem: return "work item";
    case Resource::Kind::NetBufferListPool: return "net buffer list pool";
    case Resource::Kind::NetBufferPool: return "net buffer pool";
    case Resource::Kind::Mdl: return "memory descriptor";
    case Resource::Kind::ControlDevice: return "control device";
    }
    return "resource";
}

MiniportDriver* Ndis::RegisterDriver(LoadedDriver* driver, const NDIS_MINIPORT_DRIVER_CHARACTERISTICS& characteristics,
                                     NDIS_HANDLE context)
{
    std::lock_guard guard(mutex_);
    for (const auto& existing : drivers_) {
        // A live record for the same loaded driver refuses the new one; deregistered records stay
        // in the list beside it.
        if (existing->Loaded == driver && !existing->Deregistered) {
            return nullptr;
        }
    }
    auto record = std::make_unique<MiniportDriver>();
    record->Loaded = driver;
    record->Characteristics = characteristics;
    record->Context = context;
    drivers_.push_back(std::move(record));
    return drivers_.back().get();
}

MiniportDriver* Ndis::DriverFor(LoadedDriver* loaded) const
{
    std::lock_guard guard(mutex_);
    for (const auto& record : drivers_) {
        // The first record of this driver that is not deregistered; null when there is none.
        if (record->Loaded == loaded && !record->Deregistered) {
            return record.get();
        }
    }
    return nullptr;
}

bool Ndis::IsDriverHandle(NDIS_HANDLE handle) const
{
    std::lock_guard guard(mutex_);
    return std::any_of(drivers_.begin(), drivers_.end(), [handle](const auto& record) { return record.get() == handle; });
}

// Run at unload: the driver's records are collected first, so the resource checks below run
// without the mutex held.
void Ndis::DriverUnloaded(LoadedDriver* loaded)
{
    std::vector<MiniportDriver*> records;
    {
        std::lock_guard guard(mutex_);
        for (const auto& record : drivers_) {
            if (record->Loaded == loaded) {
                records.push_back(record.get());
            }
        }
    }
    // NDIS memory owned by the loaded driver itself is reported and freed before each record's own
    // resources are checked.
    if (const auto left = OwnedBy(loaded); !left.empty()) {
        GetVerifier().Report(VerifierRule::Leak, std::to_string(left.size()) + " block(s) of NDIS memory of the driver left at unload");
        ReleaseLeftovers(loaded);
    }
    for (MiniportDriver* record : records) {
        const auto left = OwnedBy(record);
        if (!left.empty()) {
            GetVerifier().Report(VerifierRule::Leak, std::to_string(left.size()) +
                                                         " NDIS resource(s) of the miniport driver left at unload");
            CancelCallbacksOf(record);
            ReleaseLeftovers(record);
        }
        // Each record ends deregistered and detached from the loaded driver, which RunAsDriver and
        // NdisRegisterDeviceEx then see as a null Loaded.
        record->Deregistered = true;
        record->Loaded = nullptr;
    }
}

Adapter* Ndis::ResolveAdapter(NDIS_HANDLE handle, const char* operation, bool allowHalted)
{
    std::lock_guard guard(mutex_);
    for (const auto& adapter : adapters_) {
        if (adapter.get() != handle) {
            continue;
        }
        // Halted and failed adapters are refused under UseAfterHalt unless allowHalted; a handle
        // matching no adapter is reported under InvalidHandle.
        if (!allowHalted && (adapter->state_ == Adapter::State::Halted || adapter->state_ == Adapter::State::InitFailed)) {
            GetVerifier().Report(VerifierRule::UseAfterHalt, std::string(operation) + " for an adapter that has halted");
            return nullptr;
        }
        return adapter.get();
    }
    GetVerifier().Report(VerifierRule::InvalidHandle, std::string(operation) + " with a handle that is no adapter");
    return nullptr;
}

Adapter* Ndis::FindAdapterByFdo(PDEVICE_OBJECT fdo) const
{
    std::lock_guard guard(mutex_);
    for (const auto& adapter : adapters_) {
        // Maps a function device back to the adapter that embeds it.
        if (&adapter->fdo_ == fdo) {
            return adapter.get();
        }
    }
    return nullptr;
}

void* Ndis::ResolveOwner(NDIS_HANDLE handle, const char* operation)
{
    // Driver handles are tried first, deregistered ones included; anything else must be a live
    // adapter.
    if (IsDriverHandle(handle)) {
        return handle;
    }
    return ResolveAdapter(handle, operation);
}

// An owner that is neither an adapter nor a driver record counts as halted; a driver record counts
// as halted once deregistered.
bool Ndis::IsHalted(void* owner) const
{
    std::lock_guard guard(mutex_);
    for (const auto& adapter : adapters_) {
        if (adapter.get() == owner) {
            return adapter->state_ == Adapter::State::Halted || adapter->state_ == Adapter::State::InitFailed;
        }
    }
    for (const auto& record : drivers_) {
        if (record.get() == owner) {
            return record->Deregistered;
        }
    }
    return true;
}

Adapter* Ndis::StartAdapter(LoadedDriver* driver, PDEVICE_OBJECT pdo, const std::u16string& instancePath,
                            NDIS_STATUS* status)
{
    // Only a driver with a live registration can start an adapter.
    MiniportDriver* record = DriverFor(driver);
    if (record == nullptr) {
        *status = NDIS_STATUS_FAILURE;
        return nullptr;
    }
    Adapter* adapter;
    {
        std::lock_guard guard(mutex_);
        // The adapter is kept in adapters_ even when Initialize fails; the caller gets it with the
        // failing status, and the binder is told either way.
        adapters_.push_back(std::make_unique<Adapter>(*record, pdo, instancePath));
        adapter = adapters_.back().get();
    }
    *status = adapter->Initialize();
    if (binder_ != nullptr) {
        binder_->AdapterInitialized(*adapter);
    }
    return adapter;
}

void Ndis::RemoveAdapter(Adapter* adapter, bool surprise)
{
    // A halted adapter or a null pointer is ignored, so removal can be repeated.
    if (adapter == nullptr || adapter->state_ == Adapter::State::Halted) {
        return;
    }
    // A failed adapter skips the surprise event, pause and halt, and is only marked halted and
    // detached.
    if (adapter->state_ != Adapter::State::InitFailed) {
        if (surprise) {
            adapter->PnpEvent(NdisDevicePnPEventSurpriseRemoved, nullptr, 0);
        }
        adapter->Pause();
        // NDIS halts an adapter only once its OID requests are done.
        world_.Dispatcher().WaitUntil(
            [adapter] {
                std::lock_guard guard(adapter->mutex_);
                return adapter->pendingOids_.empty();
            },
            world_.Dispatcher().Now() + 60 * kTicksPerSecond);
        // The wait's deadline is 60 seconds of dispatcher ticks; any request still pending at halt
        // is reported and dropped by CheckAtHalt.
        adapter->Halt(surprise ? NdisHaltDeviceSurpriseRemoved : NdisHaltDeviceDisabled);
    }
    adapter->state_ = Adapter::State::Halted;
    if (binder_ != nullptr) {
        binder_->AdapterHalted(*adapter);
    }
    // The PDO's attachment is cleared only if it still points at this function device.
    if (adapter->pdo_ != nullptr && adapter->pdo_->AttachedDevice == &adapter->fdo_) {
        adapter->pdo_->AttachedDevice = nullptr;
    }
    adapter->fdo_.LowerDevice = nullptr;
}

std::vector<Adapter*> Ndis::Adapters() const
{
    std::lock_guard guard(mutex_);
    std::vector<Adapter*> live;
    for (const auto& adapter : adapters_) {
        // Adapters not yet halted; ones whose initialization failed are included.
        if (adapter->state_ != Adapter::State::Halted) {
            live.push_back(adapter.get());
        }
    }
    return live;
}

void Ndis::Track(const void* key, Resource resource)
{
    std::lock_guard guard(mutex_);
    // A key tracked again replaces its earlier entry.
    resources_[key] = resource;
}

bool Ndis::Untrack(const void* key, Resource::Kind kind)
{
    std::lock_guard guard(mutex_);
    auto found = resources_.find(key);
    // Removal only when the kind matches, so a key tracked as another kind is kept and false
    // returned.
    if (found == resources_.end() || found->second.What != kind) {
        return false;
    }
    resources_.erase(found);
    return true;
}

std::optional<Ndis::Resource> Ndis::Find(const void* key) const
{
    std::lock_guard guard(mutex_);
    auto found = resources_.find(key);
    return found != resources_.end() ? std::optional<Resource>(found->second) : std::nullopt;
}

void Ndis::Retire(std::shared_ptr<void> storage)
{
    std::lock_guard guard(mutex_);
    // The storage stays alive in retired_ after its tracking entry is gone.
    retired_.push_back(std::move(storage));
}

// A snapshot copied under the mutex, so callers may release resources while walking it; the owner
// may be an adapter, a driver record or a loaded driver.
std::vector<std::pair<const void*, Ndis::Resource>> Ndis::OwnedBy(void* owner) const
{
    std::lock_guard guard(mutex_);
    std::vector<std::pair<const void*, Resource>> owned;
    for (const auto& [key, resource] : resources_) {
        if (resource.Owner == owner) {
            owned.emplace_back(key, resource);
        }
    }
    return owned;
}

} // namespace platform::ndis
