// A miniport's registration, its adapter attributes and device objects, and
// what it hands back to the stack: completed sends, received lists, status
// indications and completed OID requests, each checked against who owns
// what; and the named control devices applications open.
#include "platform/ndis/ndis_core.h"

#include "platform/kernel/object_namespace.h"
#include "platform/platform.h"
#include "platform/verifier/verifier.h"
#include "platform/wdf/object.h"

#include <cstring>

namespace platform::ndis {
namespace {

using Kind = Ndis::Resource::Kind;

// True only for an exact type and revision with a declared Size of at least the given minimum, so
// a caller's structure may be larger than its revision needs but never smaller.
bool HeaderIs(const NDIS_OBJECT_HEADER& header, UCHAR type, UCHAR revision, USHORT size)
{
    return header.Type == type && header.Revision == revision && header.Size >= size;
}

// A spin lock held, or an adapter gone: the call does nothing.
bool MayIndicate(const char* operation)
{
    // The check reads only the spin-lock count of the calling execution context; with any lock
    // held the call is reported under CallAtRaisedLevel and the caller returns without touching
    // the adapter.
    if (ExecutionContext::Current().SpinLocksHeld > 0) {
        GetVerifier().Report(VerifierRule::CallAtRaisedLevel, std::string(operation) + " while a spin lock is held");
        return false;
    }
    return true;
}

// The unload routine NDIS puts in the driver object: the miniport's own.
void UnloadThunk(PDRIVER_OBJECT driverObject)
{
    // DriverFor skips deregistered records, so an unregistered driver, or one whose SetOptions
    // failed or that deregistered, runs no UnloadHandler through this thunk.
    auto& world = Platform::Current();
    LoadedDriver* loaded = world.FindDriver(driverObject);
    MiniportDriver* record = loaded != nullptr ? world.Ndis().DriverFor(loaded) : nullptr;
    if (record != nullptr && record->Characteristics.UnloadHandler != nullptr) {
        record->Characteristics.UnloadHandler(driverObject);
    }
}

// A control device: create and close (and whatever else has a routine) go
// to the driver's dispatch table.
class ControlDevice final : public IrpHandler {
public:
    // The driver record or adapter handle given to NdisRegisterDeviceEx; the device is tracked
    // under it, so OwnedBy of that owner lists the device and the owner's halt or unload checks
    // count it.
    void* Owner = nullptr;
    // The miniport whose scope the dispatch routines run in; for an adapter owner this is the
    // adapter's driver.
    MiniportDriver* Driver = nullptr;
    // The device object handed to the caller; its Handler points back at this instance, so IRPs
    // sent to it arrive at DispatchIrp.
    DEVICE_OBJECT Object{};
    // Name is the registered device name; Link is the symbolic link, empty when none was asked
    // for, and is then neither created nor deleted.
    std::u16string Name;
    std::u16string Link;
    std::u16string Sddl;
    // One routine per major function, indexed by MajorFunction; every entry stays null unless the
    // attributes carried a MajorFunctions table.
    PDRIVER_DISPATCH Dispatch[IRP_MJ_MAXIMUM_FUNCTION + 1]{};

    NTSTATUS DispatchIrp(PDEVICE_OBJECT device, PIRP irp) override
    {
        const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
        // A major function past the table's last index counts as having no routine, so Dispatch is
        // never indexed out of range.
        const PDRIVER_DISPATCH routine = major <= IRP_MJ_MAXIMUM_FUNCTION ? Dispatch[major] : nullptr;
        // Without a routine the IRP is completed here with STATUS_INVALID_DEVICE_REQUEST and no
        // information, so the sender still gets it back completed.
        if (routine == nullptr) {
            irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
            irp->IoStatus.Information = 0;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        NTSTATUS status = STATUS_SUCCESS;
        // RunAsDriver opens an execution scope and the driver's framework scope around the
        // routine; the routine is responsible for completing the IRP, and its status is returned
        // unchanged.
        RunAsDriver(*Driver, [&] { status = routine(device, irp); });
        return status;
    }
};

} // namespace

// Empty when the key is not tracked or is tracked as another kind; Adapter::ControlDeviceNames
// relies on this for its list.
std::u16string ControlDeviceName(const void* key)
{
    const auto resource = Current().Find(key);
    if (!resource || resource->What != Kind::ControlDevice) {
        return {};
    }
    return std::static_pointer_cast<ControlDevice>(resource->Storage)->Name;
}

// Expected as two calls in order, registration attributes then general attributes; the header's
// Type selects which one this call is.
NDIS_STATUS Adapter::SetAttributes(PNDIS_MINIPORT_ADAPTER_ATTRIBUTES attributes)
{
    const NDIS_OBJECT_HEADER& header = attributes->RegistrationAttributes.Header;
    if (header.Type == NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES) {
        // Registration attributes must be revision 1 and at least that size; they are kept whole,
        // and hasRegistration_ gates the general call and Initialize's check.
        if (!HeaderIs(header, header.Type, NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1,
                      NDIS_SIZEOF_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1)) {
            GetVerifier().Report(VerifierRule::InvalidParameter, "registration attributes of a wrong revision or size");
            return NDIS_STATUS_INVALID_PARAMETER;
        }
        registration_ = attributes->RegistrationAttributes;
        hasRegistration_ = true;
        return NDIS_STATUS_SUCCESS;
    }
    if (header.Type != NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES) {
        GetVerifier().Report(VerifierRule::InvalidParameter, "NdisMSetMiniportAttributes with attributes of an unknown type");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    // General attributes before registration fail with NDIS_STATUS_FAILURE rather than
    // INVALID_PARAMETER.
    if (!hasRegistration_) {
        GetVerifier().Report(VerifierRule::InvalidParameter, "general attributes set before the registration attributes");
        return NDIS_STATUS_FAILURE;
    }
    // The revision goes with the NDIS version: 2 from NDIS 6.20 on, else 1.
    const bool revision2 = Current().Version() >= NDIS_VERSION_6_20;
    // revision is the highest general-attributes revision this NDIS version accepts: 2 from 6.20
    // on, else 1.
    const UCHAR revision = revision2 ? NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2
                                     : NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1;
    const USHORT size = revision2 ? NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2
                                  : NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1;
    // Accepted: revision 1, or 2 where allowed, with Size covering the declared revision. Under
    // 6.0 a revision-2 header fails because 2 exceeds 1; under 6.20 a revision-2 header shorter
    // than the revision-2 size fails.
    if (header.Revision > revision || header.Size < (header.Revision == 2 ? NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2
                                                                          : NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1) ||
        header.Revision == 0) {
        GetVerifier().Report(VerifierRule::InvalidParameter, "general attributes of a revision or size this NDIS does not take");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    (void)size;
    const auto& general = attributes->GeneralAttributes;
    // general_ is zeroed, then only the declared revision's bytes are copied, so fields added by
    // revision 2 stay zero for a revision-1 caller.
    general_ = NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES{};
    std::memcpy(&general_, &general, header.Revision == 2 ? NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2
                                                          : NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1);
    supportedOids_.clear();
    if (general.SupportedOidList != nullptr) {
        // SupportedOidListLength counts bytes: with 4-byte OIDs, 40 bytes give 10 entries, and a
        // tail too short for a whole OID is dropped.
        supportedOids_.assign(general.SupportedOidList, general.SupportedOidList + general.SupportedOidListLength / sizeof(NDIS_OID));
    }
    // Both capability copies are cleared first, so a repeated call without them does not keep the
    // earlier values.
    pnpCapabilities_.reset();
    pmCapabilities_.reset();
    if (general.PowerManagementCapabilities != nullptr) {
        // Copied by value, so the miniport's capability structures need not outlive this call.
        pnpCapabilities_ = *general.PowerManagementCapabilities;
    }
    // The extended capabilities are read only from a revision-2 header.
    if (header.Revision == 2 && general.PowerManagementCapabilitiesEx != nullptr) {
        pmCapabilities_ = *general.PowerManagementCapabilitiesEx;
    }
    // The stored copy keeps no pointers into the miniport's memory; the data lives on in
    // supportedOids_, pnpCapabilities_ and pmCapabilities_.
    general_.SupportedOidList = nullptr;
    general_.PowerManagementCapabilities = nullptr;
    general_.PowerManagementCapabilitiesEx = nullptr;
    // Initialize reports a successful MiniportInitializeEx unless both hasRegistration_ and
    // hasGeneral_ are set.
    hasGeneral_ = true;
    return NDIS_STATUS_SUCCESS;
}

void Adapter::SendsComplete(PNET_BUFFER_LIST lists)
{
    for (PNET_BUFFER_LIST list = lists; list != nullptr;) {
        // next is read first because a handed-on list has its Next cleared before the stack sees
        // it.
        PNET_BUFFER_LIST next = list->Next;
        bool held;
        {
            std::lock_guard guard(mutex_);
            // Send puts every list into sent_; erasing under the mutex means a second completion
            // of the same list finds nothing and is reported.
            held = sent_.erase(list) != 0;
        }
        // A list not held is reported and skipped while the rest of the chain is still processed;
        // with no protocol bound, a held list just leaves sent_.
        if (!held) {
            GetVerifier().Report(VerifierRule::NetBufferListOwnership,
                                 "NdisMSendNetBufferListsComplete of a list the miniport does not hold (completed twice, "
                                 "or never sent)");
        } else if (protocol_ != nullptr) {
            // The stack takes them back one at a time.
            list->Next = nullptr;
            protocol_->SendsCompleted(*this, list);
        }
        list = next;
    }
}

void Adapter::IndicateReceive(PNET_BUFFER_LIST lists, ULONG count, ULONG flags)
{
    ULONG counted = 0;
    {
        std::lock_guard guard(mutex_);
        // The whole chain is checked before any list is taken, so one bad list leaves held_
        // unchanged and the stack receives nothing.
        for (PNET_BUFFER_LIST list = lists; list != nullptr; list = list->Next) {
            ++counted;
            const auto pool = Current().Find(list->NdisPoolHandle);
            // Each list's pool must be tracked as a net buffer list pool owned by this adapter; a
            // pool owned by the driver or by another adapter is refused.
            if (!pool || pool->What != Kind::NetBufferListPool || pool->Owner != this) {
                GetVerifier().Report(VerifierRule::NetBufferListOwnership,
                                     "NdisMIndicateReceiveNetBufferLists of a list not from the adapter's own pools");
                return;
            }
            // A list still in held_ has not come back from the stack, so indicating it again is
            // refused.
            if (held_.count(list) != 0) {
                GetVerifier().Report(VerifierRule::NetBufferListOwnership,
                                     "NdisMIndicateReceiveNetBufferLists of a list the stack already holds");
                return;
            }
        }
        // The count must equal the chain's length: three chained lists with a count of 2 are
        // refused.
        if (counted != count) {
            GetVerifier().Report(VerifierRule::InvalidParameter,
                                 "NdisMIndicateReceiveNetBufferLists with a count other than the lists in the chain");
            return;
        }
        for (PNET_BUFFER_LIST list = lists; list != nullptr; list = list->Next) {
            // Lists are marked held before Received runs, so a Return made from inside the
            // protocol callback finds them.
            held_.insert(list);
        }
    }
    if (protocol_ != nullptr) {
        protocol_->Received(*this, lists, count);
    }
    // With NDIS_RECEIVE_FLAGS_RESOURCES the lists leave held_ as soon as Received returns, so the
    // stack never returns them, and a later Return of one is reported.
    if ((flags & NDIS_RECEIVE_FLAGS_RESOURCES) != 0) {
        // The miniport needs them back at once: the stack has copied them.
        std::lock_guard guard(mutex_);
        for (PNET_BUFFER_LIST list = lists; list != nullptr; list = list->Next) {
            held_.erase(list);
        }
    }
}

void Adapter::IndicateStatus(PNDIS_STATUS_INDICATION indication)
{
    // The indication needs a revision-1 status-indication header and must name this adapter as its
    // SourceHandle.
    if (indication == nullptr ||
        !HeaderIs(indication->Header, NDIS_OBJECT_TYPE_STATUS_INDICATION, NDIS_STATUS_INDICATION_REVISION_1,
                  NDIS_SIZEOF_STATUS_INDICATION_REVISION_1) ||
        indication->SourceHandle != Handle()) {
        GetVerifier().Report(VerifierRule::InvalidParameter, "NdisMIndicateStatusEx with a malformed indication");
        return;
    }
    // A link-state status also needs a StatusBuffer of at least sizeof(NDIS_LINK_STATE) with a
    // default-type revision-1 header; other status codes pass without a buffer check.
    if (indication->StatusCode == NDIS_STATUS_LINK_STATE) {
        const auto* state = static_cast<const NDIS_LINK_STATE*>(indication->StatusBuffer);
        if (state == nullptr || indication->StatusBufferSize < sizeof(NDIS_LINK_STATE) ||
            !HeaderIs(state->Header, NDIS_OBJECT_TYPE_DEFAULT, NDIS_LINK_STATE_REVISION_1, NDIS_SIZEOF_LINK_STATE_REVISION_1)) {
            GetVerifier().Report(VerifierRule::InvalidParameter, "a link-state indication without an NDIS_LINK_STATE");
            return;
        }
    }
    // With no protocol bound, a valid indication goes nowhere.
    if (protocol_ != nullptr) {
        protocol_->StatusIndicated(*this, *indication);
    }
}

void Adapter::OidComplete(PNDIS_OID_REQUEST request, NDIS_STATUS status)
{
    {
        std::lock_guard guard(mutex_);
        // OidRequest records every request and drops it again when the handler does not pend, so
        // only pended requests can be completed here, and each only once.
        if (pendingOids_.erase(request) == 0) {
            GetVerifier().Report(VerifierRule::OidRequestOwnership,
                                 "NdisMOidRequestComplete of a request that is not pending (completed twice?)");
            return;
        }
    }
    // powerRequest_ is the adapter's own member request: its status is stored for the adapter, and
    // no protocol hears of it.
    if (request == &powerRequest_) {
        powerRequestStatus_ = status;
        return;
    }
    if (protocol_ != nullptr) {
        protocol_->OidCompleted(*this, request, status);
    }
}

} // namespace platform::ndis

using platform::GetVerifier;
using platform::VerifierRule;
using platform::ndis::Current;
using Kind = platform::ndis::Ndis::Resource::Kind;

NDIS_STATUS NdisMRegisterMiniportDriver(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                                        NDIS_HANDLE MiniportDriverContext,
                                        PNDIS_MINIPORT_DRIVER_CHARACTERISTICS Characteristics,
                                        PNDIS_HANDLE NdisMiniportDriverHandle)
{
    *NdisMiniportDriverHandle = nullptr;
    auto& world = platform::Platform::Current();
    // A fault queued under this name is returned before any check, with the handle still null.
    if (auto failure = world.Faults().Take("NdisMRegisterMiniportDriver")) {
        return *failure;
    }
    platform::LoadedDriver* loaded = world.FindDriver(DriverObject);
    // The driver object must belong to a loaded driver; a missing registry path or characteristics
    // fail without a report.
    if (loaded == nullptr || RegistryPath == nullptr || Characteristics == nullptr) {
        return NDIS_STATUS_FAILURE;
    }
    const auto& header = Characteristics->Header;
    const UINT version = Current().Version();
    // Major goes in the high 16 bits and minor in the low, so versions compare as numbers: 6.20
    // becomes 0x00060014, above 6.0's 0x00060000.
    const UINT asked = static_cast<UINT>(Characteristics->MajorNdisVersion) << 16 | Characteristics->MinorNdisVersion;
    // Each revision needs its own revision number and at least its own size; revision 2 is refused
    // when the asked version is below 6.20.
    const bool revision1 = header.Revision == NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1 &&
                           header.Size >= NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1;
    const bool revision2 = header.Revision == NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2 &&
                           header.Size >= NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2;
    if (header.Type != NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS || (!revision1 && !revision2) ||
        (revision2 && asked < NDIS_VERSION_6_20)) {
        GetVerifier().Report(VerifierRule::InvalidParameter, "miniport characteristics of a wrong type, revision or size");
        return NDIS_STATUS_BAD_CHARACTERISTICS;
    }
    // The asked version must lie between 6.0 and the version this NDIS was created with, else
    // NDIS_STATUS_BAD_VERSION without a report.
    if (asked < NDIS_VERSION_6_0 || asked > version) {
        return NDIS_STATUS_BAD_VERSION;
    }
    const auto& c = *Characteristics;
    // These handlers must be present; SetOptions, CheckForHang and Reset may be null and are
    // checked where they are called.
    if (c.InitializeHandlerEx == nullptr || c.HaltHandlerEx == nullptr || c.PauseHandler == nullptr ||
        c.RestartHandler == nullptr || c.OidRequestHandler == nullptr || c.SendNetBufferListsHandler == nullptr ||
        c.ReturnNetBufferListsHandler == nullptr || c.CancelSendHandler == nullptr ||
        c.DevicePnPEventNotifyHandler == nullptr || c.ShutdownHandlerEx == nullptr ||
        c.CancelOidRequestHandler == nullptr) {
        return NDIS_STATUS_BAD_CHARACTERISTICS;
    }
    // Only the declared revision's bytes are read, into a zeroed structure, so a revision-1
    // caller's characteristics are never read past their size.
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS copy{};
    std::memcpy(&copy, Characteristics,
                revision2 ? NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2 : NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1);
    // RegisterDriver returns null when this loaded driver already has a live record, so a second
    // registration fails here.
    platform::ndis::MiniportDriver* record = Current().RegisterDriver(loaded, copy, MiniportDriverContext);
    if (record == nullptr) {
        return NDIS_STATUS_FAILURE;
    }
    // SetOptions gets the new record as its driver handle; on failure the record is marked
    // deregistered so DriverFor no longer finds it, and the caller's handle stays null.
    if (c.SetOptionsHandler != nullptr) {
        const NDIS_STATUS status = c.SetOptionsHandler(record, MiniportDriverContext);
        if (status != NDIS_STATUS_SUCCESS) {
            record->Deregistered = true;
            return status;
        }
    }
    // The driver's unload goes through UnloadThunk, which finds this record and calls the
    // miniport's UnloadHandler.
    DriverObject->DriverUnload = platform::ndis::UnloadThunk;
    *NdisMiniportDriverHandle = record;
    return NDIS_STATUS_SUCCESS;
}

void NdisMDeregisterMiniportDriver(NDIS_HANDLE NdisMiniportDriverHandle)
{
    // Any record RegisterDriver made counts as a driver handle, deregistered ones included.
    if (!Current().IsDriverHandle(NdisMiniportDriverHandle)) {
        GetVerifier().Report(VerifierRule::InvalidHandle, "NdisMDeregisterMiniportDriver with a handle that is no driver");
        return;
    }
    // Each live adapter of this driver is reported, but deregistration still goes ahead; halted
    // adapters are not in Adapters() and do not count.
    for (platform::ndis::Adapter* adapter : Current().Adapters()) {
        if (&adapter->Driver() == NdisMiniportDriverHandle) {
            GetVerifier().Report(VerifierRule::InvalidParameter, "NdisMDeregisterMiniportDriver while an adapter is bound");
        }
    }
    // The record stays in the driver list, so the handle remains recognisable and DriverFor skips
    // it.
    static_cast<platform::ndis::MiniportDriver*>(NdisMiniportDriverHandle)->Deregistered = true;
}

NDIS_STATUS NdisMSetMiniportAttributes(NDIS_HANDLE NdisMiniportAdapterHandle, PNDIS_MINIPORT_ADAPTER_ATTRIBUTES Attributes)
{
    // The handle is resolved first, so a fault injected for this call is taken only for a live
    // adapter with attributes.
    platform::ndis::Adapter* adapter = Current().ResolveAdapter(NdisMiniportAdapterHandle, "NdisMSetMiniportAttributes");
    if (adapter == nullptr || Attributes == nullptr) {
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    if (auto failure = platform::Platform::Current().Faults().Take("NdisMSetMiniportAttributes")) {
        return *failure;
    }
    return adapter->SetAttributes(Attributes);
}

void NdisMGetDeviceProperty(NDIS_HANDLE MiniportAdapterHandle, PDEVICE_OBJECT* PhysicalDeviceObject,
                            PDEVICE_OBJECT* FunctionalDeviceObject, PDEVICE_OBJECT* NextDeviceObject, PVOID, PVOID)
{
    platform::ndis::Adapter* adapter = Current().ResolveAdapter(MiniportAdapterHandle, "NdisMGetDeviceProperty");
    // Each out pointer is optional; with an unresolved handle every requested one gets null, and
    // the last two arguments are ignored.
    if (PhysicalDeviceObject != nullptr) {
        *PhysicalDeviceObject = adapter != nullptr ? adapter->Pdo() : nullptr;
    }
    if (FunctionalDeviceObject != nullptr) {
        *FunctionalDeviceObject = adapter != nullptr ? adapter->Fdo() : nullptr;
    }
    // The next device is the one the function device forwards IRPs to: the PDO at construction,
    // null once RemoveAdapter has run.
    if (NextDeviceObject != nullptr) {
        *NextDeviceObject = adapter != nullptr ? adapter->Fdo()->LowerDevice : nullptr;
    }
}

void NdisMSendNetBufferListsComplete(NDIS_HANDLE MiniportAdapterHandle, PNET_BUFFER_LIST NetBufferLists, ULONG)
{
    // Each of the four completion and indication calls is dropped while a spin lock is held;
    // ResolveAdapter then reports a halted or unknown handle and returns null, and the call does
    // nothing.
    if (!platform::ndis::MayIndicate("NdisMSendNetBufferListsComplete")) {
        return;
    }
    if (auto* adapter = Current().ResolveAdapter(MiniportAdapterHandle, "NdisMSendNetBufferListsComplete")) {
        adapter->SendsComplete(NetBufferLists);
    }
}

void NdisMIndicateReceiveNetBufferLists(NDIS_HANDLE MiniportAdapterHandle, PNET_BUFFER_LIST NetBufferLists,
                                        NDIS_PORT_NUMBER, ULONG NumberOfNetBufferLists, ULONG ReceiveFlags)
{
    if (!platform::ndis::MayIndicate("NdisMIndicateReceiveNetBufferLists")) {
        return;
    }
    // The port number is ignored: every list is taken as from the default port.
    if (auto* adapter = Current().ResolveAdapter(MiniportAdapterHandle, "NdisMIndicateReceiveNetBufferLists")) {
        adapter->IndicateReceive(NetBufferLists, NumberOfNetBufferLists, ReceiveFlags);
    }
}

void NdisMIndicateStatusEx(NDIS_HANDLE MiniportAdapterHandle, PNDIS_STATUS_INDICATION StatusIndication)
{
    if (!platform::ndis::MayIndicate("NdisMIndicateStatusEx")) {
        return;
    }
    if (auto* adapter = Current().ResolveAdapter(MiniportAdapterHandle, "NdisMIndicateStatusEx")) {
        adapter->IndicateStatus(StatusIndication);
    }
}

void NdisMOidRequestComplete(NDIS_HANDLE MiniportAdapterHandle, PNDIS_OID_REQUEST OidRequest, NDIS_STATUS Status)
{
    if (!platform::ndis::MayIndicate("NdisMOidRequestComplete")) {
        return;
    }
    if (auto* adapter = Current().ResolveAdapter(MiniportAdapterHandle, "NdisMOidRequestComplete")) {
        // Only requests still pending on this adapter complete; see OidComplete for the power
        // request and duplicates.
        adapter->OidComplete(OidRequest, Status);
    }
}

NDIS_STATUS NdisRegisterDeviceEx(NDIS_HANDLE NdisHandle, PNDIS_DEVICE_OBJECT_ATTRIBUTES Attributes,
                                 PDEVICE_OBJECT* DeviceObject, PNDIS_HANDLE NdisDeviceHandle)
{
    *DeviceObject = nullptr;
    *NdisDeviceHandle = nullptr;
    // The attributes need a revision-1 device-object header and a non-empty device name; symbolic
    // name, SDDL string and major-function table are optional.
    if (Attributes == nullptr ||
        !platform::ndis::HeaderIs(Attributes->Header, NDIS_OBJECT_TYPE_DEVICE_OBJECT_ATTRIBUTES,
                                  NDIS_DEVICE_OBJECT_ATTRIBUTES_REVISION_1, NDIS_SIZEOF_DEVICE_OBJECT_ATTRIBUTES_REVISION_1) ||
        Attributes->DeviceName == nullptr || Attributes->DeviceName->Length == 0) {
        GetVerifier().Report(VerifierRule::InvalidParameter, "NdisRegisterDeviceEx with malformed attributes");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    // The handle may be any driver record or a live adapter; anything else fails after
    // ResolveAdapter's report.
    void* owner = Current().ResolveOwner(NdisHandle, "NdisRegisterDeviceEx");
    if (owner == nullptr) {
        return NDIS_STATUS_FAILURE;
    }
    auto& world = platform::Platform::Current();
    if (auto failure = world.Faults().Take("NdisRegisterDeviceEx")) {
        return *failure;
    }
    // Held through a shared pointer: the tracking entry keeps the device alive, and after
    // deregistration Retire does.
    auto device = std::make_shared<platform::ndis::ControlDevice>();
    device->Owner = owner;
    // For a driver owner the record itself supplies the scope; for an adapter owner, the adapter's
    // driver.
    device->Driver = Current().IsDriverHandle(owner) ? static_cast<platform::ndis::MiniportDriver*>(owner)
                                                     : &static_cast<platform::ndis::Adapter*>(owner)->Driver();
    device->Name = std::u16string(platform::View(*Attributes->DeviceName));
    if (Attributes->SymbolicName != nullptr) {
        device->Link = std::u16string(platform::View(*Attributes->SymbolicName));
    }
    if (Attributes->DefaultSDDLString != nullptr) {
        device->Sddl = std::u16string(platform::View(*Attributes->DefaultSDDLString));
    }
    if (Attributes->MajorFunctions != nullptr) {
        // The table is copied whole, IRP_MJ_MAXIMUM_FUNCTION + 1 entries, so the caller's array
        // must hold at least that many.
        std::copy(Attributes->MajorFunctions, Attributes->MajorFunctions + IRP_MJ_MAXIMUM_FUNCTION + 1, device->Dispatch);
    }
    // DriverObject is null when the record's Loaded has been cleared by DriverUnloaded.
    device->Object.DriverObject = device->Driver->Loaded != nullptr ? device->Driver->Loaded->DriverObject() : nullptr;
    device->Object.DeviceType = FILE_DEVICE_UNKNOWN;
    // Stack size 1: the control device has no device below it.
    device->Object.StackSize = 1;
    device->Object.Handler = device.get();
    // A failure to register the name is returned as is; a failed link unregisters the name again,
    // so a failure leaves no half-made device.
    NTSTATUS status = world.Names().RegisterDevice(device->Name, &device->Object);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!device->Link.empty()) {
        status = world.Names().CreateLink(device->Link, device->Name);
        if (!NT_SUCCESS(status)) {
            world.Names().UnregisterDevice(device->Name);
            return status;
        }
    }
    *DeviceObject = &device->Object;
    *NdisDeviceHandle = device.get();
    // Tracked only once fully registered, keyed by its own address under its owner, which is what
    // NdisDeregisterDeviceEx and the leak checks look up.
    Current().Track(device.get(), {Kind::ControlDevice, owner, 0, device});
    return NDIS_STATUS_SUCCESS;
}

void NdisDeregisterDeviceEx(NDIS_HANDLE NdisDeviceHandle)
{
    // Only a handle tracked as a control device is accepted, so a second deregistration finds
    // nothing and is reported.
    const auto resource = Current().Find(NdisDeviceHandle);
    if (!resource || resource->What != Kind::ControlDevice) {
        GetVerifier().Report(VerifierRule::InvalidHandle, "NdisDeregisterDeviceEx with a handle that is no control device");
        return;
    }
    auto device = std::static_pointer_cast<platform::ndis::ControlDevice>(resource->Storage);
    auto& names = platform::Platform::Current().Names();
    // Undone in reverse order of registration: the link, then the name, then the tracking entry.
    if (!device->Link.empty()) {
        names.DeleteLink(device->Link);
    }
    names.UnregisterDevice(device->Name);
    // A handle opened before stays valid: its requests (the close among
    // them) find the device object, which no longer dispatches anything.
    device->Object.Handler = nullptr;
    Current().Untrack(NdisDeviceHandle, Kind::ControlDevice);
    // The retired list keeps the shared pointer, so the device object outlives its registration
    // for handles still open.
    Current().Retire(std::move(device));
}

// Forwards to IoCompleteRequest with the same IRP and boost.
void IofCompleteRequest(PIRP Irp, CHAR PriorityBoost) { IoCompleteRequest(Irp, PriorityBoost); }
