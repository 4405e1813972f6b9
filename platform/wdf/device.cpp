// Device initialisation, device creation, the registry keys of a device
// instance, capabilities, interfaces, and the framework's handling of the
// IRPs that reach a framework device.
#include "platform/wdf/device.h"

#include "platform/kernel/failure_record.h"
#include "platform/platform.h"
#include "platform/wdf/child_list.h"
#include "platform/wdf/iotarget.h"
#include "platform/wdf/request.h"
#include "platform/wdf/wdf_registry.h"
#include "platform/wdf/wdf_string.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace platform::wdf {

// For example, instance path "ROOT\X\0000" gives kEnumKey followed by "\ROOT\X\0000\Device
// Parameters".
std::u16string HardwareKeyPathFor(std::u16string_view instancePath)
{
    std::u16string path(kEnumKey);
    path += u"\\";
    path += instancePath;
    path += u"\\Device Parameters";
    return path;
}

std::u16string SoftwareKeyPathFor(std::u16string_view classGuid, ULONG index)
{
    char number[8];
    // The index is reduced modulo 10000 so it always fits the buffer as four zero-padded digits.
    // Index 7 gives "0007"; index 12345 gives "2345".
    std::snprintf(number, sizeof(number), "%04u", static_cast<unsigned>(index % 10000));
    std::u16string path(kControlKey);
    path += u"\\Class\\";
    path += classGuid;
    path += u"\\";
    path += Utf8ToUtf16(number);
    return path;
}

std::unique_ptr<WDFDEVICE_INIT> MakeDeviceInit(WDFDRIVER driver, std::u16string instanceId,
                                               std::u16string softwareKeyPath, PDEVICE_OBJECT lower)
{
    auto init = std::make_unique<WDFDEVICE_INIT>();
    init->Driver = driver;
    // The hardware key path is built from the instance ID before the next line moves that ID into
    // the record; swapping the two lines would build the path from an empty string.
    init->HardwareKeyPath = HardwareKeyPathFor(instanceId);
    init->InstanceId = std::move(instanceId);
    init->SoftwareKeyPath = std::move(softwareKeyPath);
    init->LowerDevice = lower;
    return init;
}

Device::Device() : Object(ObjectKind::Device)
{
    // IRPs sent to DeviceObject reach DispatchIrp through Handler. OnDelete clears Handler, so
    // after deletion nothing routes back here.
    DeviceObject.Handler = this;
    WDF_DEVICE_PNP_CAPABILITIES_INIT(&PnpCapabilities);
    WDF_DEVICE_POWER_CAPABILITIES_INIT(&PowerCapabilities);
}

Device::~Device() = default;

void Device::OnDelete()
{
    // The stack above no longer reaches this device, nor does its name.
    DeviceObject.Handler = nullptr;
    // The lower device is detached only while its AttachedDevice still points at this device, so a
    // device attached above it later is left alone.
    if (DeviceObject.LowerDevice != nullptr && DeviceObject.LowerDevice->AttachedDevice == &DeviceObject) {
        DeviceObject.LowerDevice->AttachedDevice = nullptr;
    }
    auto& names = Platform::Current().Names();
    for (const auto& link : SymbolicLinks) {
        names.DeleteLink(link);
    }
    // DeviceName is non-empty only after WdfDeviceCreate registered it, so only a name this device
    // holds is unregistered.
    if (!DeviceName.empty()) {
        names.UnregisterDevice(DeviceName);
    }
    names.UnregisterInterfaces(&DeviceObject);
}

NTSTATUS InsertDevice(std::unique_ptr<Device> device, const WDF_OBJECT_ATTRIBUTES* attributes, Object& driver,
                      PDEVICE_OBJECT lower)
{
    auto& objects = Platform::Current().Objects();
    Device* raw = device.get();
    // Devices are always children of their driver, whatever the attributes say.
    WDF_OBJECT_ATTRIBUTES asked;
    if (attributes != nullptr) {
        // The caller's attributes are copied so that clearing ParentObject below leaves the
        // caller's structure unchanged.
        asked = *attributes;
    } else {
        WDF_OBJECT_ATTRIBUTES_INIT(&asked);
    }
    asked.ParentObject = nullptr;
    // If this insertion fails, the function returns before any I/O target exists.
    NTSTATUS status = objects.Insert(std::move(device), &asked, &driver);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The default I/O target sends to the next lower device.
    auto target = std::make_unique<IoTarget>();
    target->Target = lower;
    // The default target is a child of the device, and the driver may not delete it itself.
    target->SetDriverMayDelete(false);
    IoTarget* rawTarget = target.get();
    status = objects.Insert(std::move(target), nullptr, raw);
    if (!NT_SUCCESS(status)) {
        // If the target cannot be inserted, the device is deleted too, so a caller never gets a
        // device without a default target.
        objects.Delete(*raw);
        return status;
    }
    raw->DefaultTarget = rawTarget;
    return STATUS_SUCCESS;
}

Device* ResolveDevice(WDFDEVICE handle, const char* operation)
{
    return Platform::Current().Objects().ResolveAs<Device>(handle, ObjectKind::Device, operation);
}

void DeleteDevice(WDFDEVICE handle)
{
    auto& objects = Platform::Current().Objects();
    // A handle that does not resolve to a device makes this do nothing.
    if (Object* device = objects.Resolve(handle, ObjectKind::Device, "DeleteDevice")) {
        objects.Delete(*device);
    }
}

// IRPs are handled in this order. First come query-interface requests this device offers. Other
// PnP and power IRPs come next, then preprocess callbacks. Everything else goes to the driver's
// queues.
NTSTATUS Device::DispatchIrp(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_PNP && stack->MinorFunction == IRP_MN_QUERY_INTERFACE) {
        for (const auto& offered : QueryInterfaces) {
            // Offered interfaces are matched by GUID in the order they were added. Only the first
            // match answers, so a second offer of the same GUID is never used.
            if (stack->Parameters.QueryInterface.InterfaceType != nullptr &&
                *stack->Parameters.QueryInterface.InterfaceType == offered.Type) {
                const std::size_t size = stack->Parameters.QueryInterface.Size;
                NTSTATUS status = STATUS_INVALID_PARAMETER;
                // The requested size must fit the stored copy, and only that many bytes are
                // copied. For example, with a 40-byte offer, a 32-byte request gets the first 32
                // bytes, while a 48-byte request fails with STATUS_INVALID_PARAMETER.
                if (stack->Parameters.QueryInterface.Interface != nullptr && size <= offered.Copy.size()) {
                    std::memcpy(stack->Parameters.QueryInterface.Interface, offered.Copy.data(), size);
                    status = STATUS_SUCCESS;
                }
                irp->IoStatus.Status = status;
                IoCompleteRequest(irp, IO_NO_INCREMENT);
                return status;
            }
        }
    }
    if (stack->MajorFunction == IRP_MJ_PNP || stack->MajorFunction == IRP_MJ_POWER) {
        if (!IsPdo && DeviceObject.LowerDevice != nullptr) {
            // What a function device does not answer itself goes down its stack.
            IoCopyCurrentIrpStackLocationToNext(irp);
            return IoCallDriver(DeviceObject.LowerDevice, irp);
        }
        // A PDO, or a device with nothing below it, completes the IRP with whatever status it
        // already carries. An unanswered query therefore returns the sender's initial status, such
        // as the STATUS_NOT_SUPPORTED that WdfFdoQueryForInterface sets.
        const NTSTATUS status = irp->IoStatus.Status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    // An entry matches on its major function. An empty minor list matches every minor function of
    // that major, and only the first matching entry runs.
    for (const auto& preprocess : Preprocess) {
        if (preprocess.MajorFunction != stack->MajorFunction ||
            (!preprocess.MinorFunctions.empty() &&
             std::find(preprocess.MinorFunctions.begin(), preprocess.MinorFunctions.end(), stack->MinorFunction) ==
                 preprocess.MinorFunctions.end())) {
            continue;
        }
        // The driver sees it first; it completes it or hands it back.
        const auto callback = preprocess.Callback;
        const WDFDEVICE handle = static_cast<WDFDEVICE>(Handle());
        NTSTATUS status = STATUS_SUCCESS;
        // The callback's status is returned unchanged. The callback either completes the IRP or
        // hands it back through WdfDeviceWdmDispatchPreprocessedIrp.
        InvokeDriverCallback(*this, [&] { status = callback(handle, irp); });
        return status;
    }
    return DispatchToQueues(irp);
}

NTSTATUS Device::DispatchToQueues(PIRP irp)
{
    // Everything else is a request for the driver's queues.
    IoMarkIrpPending(irp);
    ReceiveIrp(*this, irp);
    return STATUS_PENDING;
}

namespace {

NTSTATUS OpenInstanceKey(const std::u16string& hardwareKey, const std::u16string& softwareKey, ULONG type,
                         ACCESS_MASK access, PWDF_OBJECT_ATTRIBUTES attributes, WDFKEY* key)
{
    // The system makes a device's Device Parameters key on first use; its
    // driver key exists from the driver's installation on.
    switch (type) {
    case PLUGPLAY_REGKEY_DEVICE:
        return OpenKeyObject(hardwareKey, true, access, attributes, key);
    case PLUGPLAY_REGKEY_DRIVER:
        // A device created with no software key path cannot open its driver key, and the call
        // fails with STATUS_INVALID_PARAMETER.
        if (softwareKey.empty()) {
            break;
        }
        return OpenKeyObject(softwareKey, true, access, attributes, key);
    default:
        break;
    }
    // On an unsupported key type the output handle is cleared, so the caller never reads a stale
    // key.
    if (key != nullptr) {
        *key = nullptr;
    }
    return STATUS_INVALID_PARAMETER;
}

bool CheckInit(PWDFDEVICE_INIT init, const char* operation)
{
    if (init == nullptr) {
        // The verifier is told, and the caller then returns its own failure or does nothing.
        GetVerifier().Report(VerifierRule::InvalidParameter, std::string(operation) + " without a device-init record");
        return false;
    }
    return true;
}

bool CheckPdoInit(PWDFDEVICE_INIT init, const char* operation)
{
    if (!CheckInit(init, operation)) {
        return false;
    }
    // The ID, text and forwarding calls apply only to an init record marked as a child's.
    if (!init->IsPdo) {
        GetVerifier().Report(VerifierRule::InvalidParameter,
                             std::string(operation) + " on the init record of a device that is no child");
        return false;
    }
    return true;
}

NTSTATUS CopyId(PCUNICODE_STRING id, std::u16string* out)
{
    // A zero-length string with a null buffer is accepted and yields an empty ID. A non-zero
    // length with a null buffer is rejected.
    if (id == nullptr || (id->Length != 0 && id->Buffer == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    *out = std::u16string(View(*id));
    return STATUS_SUCCESS;
}

} // namespace

} // namespace platform::wdf

using platform::Platform;
using platform::wdf::Device;
using platform::wdf::ObjectKind;

NTSTATUS WdfFdoInitOpenRegistryKey(PWDFDEVICE_INIT DeviceInit, ULONG DeviceInstanceKeyType, ACCESS_MASK DesiredAccess,
                                   PWDF_OBJECT_ATTRIBUTES KeyAttributes, WDFKEY* Key)
{
    // It works from the paths stored in the init record, so it can run before WdfDeviceCreate. Any
    // init record is accepted, including a child's.
    if (!platform::wdf::CheckInit(DeviceInit, "WdfFdoInitOpenRegistryKey")) {
        return STATUS_INVALID_PARAMETER;
    }
    return platform::NoteIfFailed("WdfFdoInitOpenRegistryKey",
                                  platform::wdf::OpenInstanceKey(DeviceInit->HardwareKeyPath,
                                                                 DeviceInit->SoftwareKeyPath, DeviceInstanceKeyType,
                                                                 DesiredAccess, KeyAttributes, Key));
}

void WdfDeviceInitSetDeviceType(PWDFDEVICE_INIT DeviceInit, ULONG DeviceType)
{
    if (platform::wdf::CheckInit(DeviceInit, "WdfDeviceInitSetDeviceType")) {
        DeviceInit->DeviceType = DeviceType;
    }
}

void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                            PWDF_PNPPOWER_EVENT_CALLBACKS PnpPowerEventCallbacks)
{
    if (platform::wdf::CheckInit(DeviceInit, "WdfDeviceInitSetPnpPowerEventCallbacks") &&
        PnpPowerEventCallbacks != nullptr) {
        // The callbacks are copied, so the caller's structure may go away afterwards. A null
        // pointer leaves the earlier callbacks in place.
        DeviceInit->PnpPower = *PnpPowerEventCallbacks;
    }
}

NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes, WDFDEVICE* DeviceHandle)
{
    if (DeviceInit == nullptr || *DeviceInit == nullptr || DeviceHandle == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *DeviceHandle = nullptr;
    // An injected failure returns before anything is created, and *DeviceInit is left intact.
    if (auto failure = Platform::Current().Faults().Take("WdfDeviceCreate")) {
        return *failure;
    }
    auto& objects = Platform::Current().Objects();
    WDFDEVICE_INIT& init = **DeviceInit;
    platform::wdf::Object* driver = objects.Resolve(init.Driver, ObjectKind::Driver, "WdfDeviceCreate");
    if (driver == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto device = std::make_unique<Device>();
    device->InstanceId = init.InstanceId;
    device->HardwareKeyPath = init.HardwareKeyPath;
    device->SoftwareKeyPath = init.SoftwareKeyPath;
    device->PnpPower = init.PnpPower;
    device->IsPdo = init.IsPdo;
    device->Identity = init.Identity;
    device->HasRequestAttributes = init.HasRequestAttributes;
    device->RequestAttributes = init.RequestAttributes;
    device->HasFileObjectConfig = init.HasFileObjectConfig;
    device->FileObjectConfig = init.FileObjectConfig;
    device->FileObjectAttributes = init.FileObjectAttributes;
    device->Exclusive = init.Exclusive;
    device->Sddl = init.Sddl;
    device->Preprocess = init.Preprocess;
    device->DeviceObject.DriverObject = WdfDriverWdmGetDriverObject(init.Driver);
    device->DeviceObject.DeviceType = init.DeviceType;
    device->DeviceObject.LowerDevice = init.LowerDevice;
    // The stack is one deeper than the device below it, or a single location when there is none. A
    // lower stack size of 3 gives 4.
    device->DeviceObject.StackSize = static_cast<CHAR>(init.LowerDevice != nullptr ? init.LowerDevice->StackSize + 1 : 1);
    // The extra location is the one WdfDeviceWdmDispatchPreprocessedIrp steps into. A lower stack
    // size of 3 with preprocessing gives 5.
    if (!init.Preprocess.empty()) {
        // A preprocessed IRP handed on moves to a location of its own.
        ++device->DeviceObject.StackSize;
    }
    if (init.IsPdo) {
        device->ParentDevice = platform::wdf::ResolveDevice(init.ParentDevice, "WdfDeviceCreate");
        // A child that forwards to its parent needs room for the parent's stack too.
        if (init.Identity.AllowForwardingToParent && device->ParentDevice != nullptr) {
            // The parent's depth is added to the child's own. A parent stack size of 4 and a child
            // size of 1 give 5. If the parent handle does not resolve, nothing is added.
            device->DeviceObject.StackSize =
                static_cast<CHAR>(device->ParentDevice->DeviceObject.StackSize + device->DeviceObject.StackSize);
        }
    }
    // A Plug and Play device goes when the system removes it, not when its driver says so.
    device->SetDriverMayDelete(false);
    Device* raw = device.get();
    // raw stays usable after the move because the object table now owns the device. On failure,
    // nothing has been named or attached yet.
    NTSTATUS status = platform::wdf::InsertDevice(std::move(device), DeviceAttributes, *driver, init.LowerDevice);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const WDFDEVICE handle = static_cast<WDFDEVICE>(raw->Handle());
    if (init.HasChildList) {
        // Without a child list, status is still the success returned by InsertDevice.
        status = platform::wdf::CreateDefaultChildList(*raw, init.ChildListConfig);
    }
    if (!NT_SUCCESS(status)) {
        // Any failure after insertion deletes the device, so the caller never gets half of one.
        objects.Delete(*raw);
        return status;
    }
    if (!init.DeviceName.empty()) {
        status = Platform::Current().Names().RegisterDevice(init.DeviceName, &raw->DeviceObject);
        if (!NT_SUCCESS(status)) {
            objects.Delete(*raw);
            return status;
        }
        // DeviceName is stored only after registration succeeds, so OnDelete unregisters only a
        // name this device holds.
        raw->DeviceName = init.DeviceName;
    }
    if (init.LowerDevice != nullptr) {
        // The device is attached to the lower device last, after every failure point, so a failed
        // create never leaves the lower device pointing at a deleted one.
        init.LowerDevice->AttachedDevice = &raw->DeviceObject;
    }
    *DeviceHandle = handle;
    init.Created = handle;
    *DeviceInit = nullptr;
    return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceOpenRegistryKey(WDFDEVICE DeviceHandle, ULONG DeviceInstanceKeyType, ACCESS_MASK DesiredAccess,
                                  PWDF_OBJECT_ATTRIBUTES KeyAttributes, WDFKEY* Key)
{
    Device* device = platform::wdf::ResolveDevice(DeviceHandle, "WdfDeviceOpenRegistryKey");
    if (device == nullptr) {
        // With an invalid handle, the output key is cleared before the error returns.
        if (Key != nullptr) {
            *Key = nullptr;
        }
        return STATUS_INVALID_HANDLE;
    }
    return platform::NoteIfFailed("WdfDeviceOpenRegistryKey",
                                  platform::wdf::OpenInstanceKey(device->HardwareKeyPath, device->SoftwareKeyPath,
                                                                 DeviceInstanceKeyType, DesiredAccess, KeyAttributes,
                                                                 Key));
}

PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE DeviceHandle)
{
    Device* device = platform::wdf::ResolveDevice(DeviceHandle, "WdfDeviceWdmGetDeviceObject");
    return device != nullptr ? &device->DeviceObject : nullptr;
}

void WdfDeviceSetPnpCapabilities(WDFDEVICE DeviceHandle, PWDF_DEVICE_PNP_CAPABILITIES PnpCapabilities)
{
    Device* device = platform::wdf::ResolveDevice(DeviceHandle, "WdfDeviceSetPnpCapabilities");
    if (device != nullptr && PnpCapabilities != nullptr) {
        // The whole structure is replaced, including fields the caller left at their initial
        // values.
        device->PnpCapabilities = *PnpCapabilities;
    }
}

void WdfDeviceSetPowerCapabilities(WDFDEVICE DeviceHandle, PWDF_DEVICE_POWER_CAPABILITIES PowerCapabilities)
{
    Device* device = platform::wdf::ResolveDevice(DeviceHandle, "WdfDeviceSetPowerCapabilities");
    if (device != nullptr && PowerCapabilities != nullptr) {
        device->PowerCapabilities = *PowerCapabilities;
    }
}

void WdfDeviceSetBusInformationForChildren(WDFDEVICE DeviceHandle, PPNP_BUS_INFORMATION BusInformation)
{
    Device* device = platform::wdf::ResolveDevice(DeviceHandle, "WdfDeviceSetBusInformationForChildren");
    if (device != nullptr && BusInformation != nullptr) {
        device->BusInformationForChildren = *BusInformation;
        // HasBusInformation records that the driver supplied the information, so an all-zero
        // structure can be told apart from none.
        device->HasBusInformation = true;
    }
}

WDFIOTARGET WdfDeviceGetIoTarget(WDFDEVICE DeviceHandle)
{
    Device* device = platform::wdf::ResolveDevice(DeviceHandle, "WdfDeviceGetIoTarget");
    // Null also comes back for a device whose default target was never set.
    if (device == nullptr || device->DefaultTarget == nullptr) {
        return nullptr;
    }
    return static_cast<WDFIOTARGET>(device->DefaultTarget->Handle());
}

NTSTATUS WdfFdoQueryForInterface(WDFDEVICE Fdo, const GUID* InterfaceType, PINTERFACE Interface, USHORT Size,
                                 USHORT Version, PVOID InterfaceSpecificData)
{
    Device* device = platform::wdf::ResolveDevice(Fdo, "WdfFdoQueryForInterface");
    if (device == nullptr || InterfaceType == nullptr || Interface == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (auto failure = Platform::Current().Faults().Take("WdfFdoQueryForInterface")) {
        return *failure;
    }
    PDEVICE_OBJECT lower = device->DeviceObject.LowerDevice;
    if (lower == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    // The IRP is sized to the lower device's stack, and IoGetNextIrpStackLocation gives the
    // location that device will read.
    PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // STATUS_NOT_SUPPORTED is the result when no device in the stack offers the interface, since a
    // PDO completes with the status already in the IRP.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = InterfaceType;
    next->Parameters.QueryInterface.Size = Size;
    next->Parameters.QueryInterface.Version = Version;
    next->Parameters.QueryInterface.Interface = Interface;
    next->Parameters.QueryInterface.InterfaceSpecificData = InterfaceSpecificData;
    const NTSTATUS status = platform::wdf::SendIrpSynchronously(lower, irp, std::nullopt);
    // The IRP was sent synchronously, so it is finished and can be freed here, whatever the
    // status.
    IoFreeIrp(irp);
    return platform::NoteIfFailed("WdfFdoQueryForInterface", status);
}

NTSTATUS WdfDeviceAddQueryInterface(WDFDEVICE DeviceHandle, PWDF_QUERY_INTERFACE_CONFIG InterfaceConfig)
{
    Device* device = platform::wdf::ResolveDevice(DeviceHandle, "WdfDeviceAddQueryInterface");
    if (device == nullptr || InterfaceConfig == nullptr || InterfaceConfig->Interface == nullptr ||
        InterfaceConfig->InterfaceType == nullptr || InterfaceConfig->Interface->Size < sizeof(INTERFACE)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (auto failure = Platform::Current().Faults().Take("WdfDeviceAddQueryInterface")) {
        return *failure;
    }
    const auto* bytes = reinterpret_cast<const std::byte*>(InterfaceConfig->Interface);
    // The bytes are copied now, so later changes the driver makes to its structure are not seen by
    // querying drivers.
    device->QueryInterfaces.push_back(
        Device::OfferedInterface{*InterfaceConfig->InterfaceType,
                                 std::vector<std::byte>(bytes, bytes + InterfaceConfig->Interface->Size)});
    return STATUS_SUCCESS;
}

NTSTATUS WdfPdoInitAssignDeviceID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceID)
{
    if (!platform::wdf::CheckPdoInit(DeviceInit, "WdfPdoInitAssignDeviceID")) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // A second call replaces the device ID; a failed copy leaves the old one in place.
    return platform::wdf::CopyId(DeviceID, &DeviceInit->Identity.DeviceId);
}

NTSTATUS WdfPdoInitAddHardwareID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING HardwareID)
{
    if (!platform::wdf::CheckPdoInit(DeviceInit, "WdfPdoInitAddHardwareID")) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    std::u16string id;
    const NTSTATUS status = platform::wdf::CopyId(HardwareID, &id);
    if (NT_SUCCESS(status)) {
        // Hardware IDs are kept in call order, and duplicates are kept too.
        DeviceInit->Identity.HardwareIds.push_back(std::move(id));
    }
    return status;
}

NTSTATUS WdfPdoInitAddCompatibleID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING CompatibleID)
{
    if (!platform::wdf::CheckPdoInit(DeviceInit, "WdfPdoInitAddCompatibleID")) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    std::u16string id;
    const NTSTATUS status = platform::wdf::CopyId(CompatibleID, &id);
    if (NT_SUCCESS(status)) {
        DeviceInit->Identity.CompatibleIds.push_back(std::move(id));
    }
    return status;
}

NTSTATUS WdfPdoInitAssignInstanceID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING InstanceID)
{
    if (!platform::wdf::CheckPdoInit(DeviceInit, "WdfPdoInitAssignInstanceID")) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return platform::wdf::CopyId(InstanceID, &DeviceInit->Identity.InstanceId);
}

NTSTATUS WdfPdoInitAddDeviceText(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceDescription,
                                 PCUNICODE_STRING DeviceLocation, ULONG LocaleId)
{
    if (!platform::wdf::CheckPdoInit(DeviceInit, "WdfPdoInitAddDeviceText")) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The description and the location are both required, since CopyId rejects null. If either
    // fails, no entry is added.
    PdoIdentity::Text text{{}, {}, LocaleId};
    NTSTATUS status = platform::wdf::CopyId(DeviceDescription, &text.Description);
    if (NT_SUCCESS(status)) {
        status = platform::wdf::CopyId(DeviceLocation, &text.Location);
    }
    if (NT_SUCCESS(status)) {
        DeviceInit->Identity.Texts.push_back(std::move(text));
    }
    return status;
}

void WdfPdoInitSetDefaultLocale(PWDFDEVICE_INIT DeviceInit, ULONG LocaleId)
{
    if (platform::wdf::CheckPdoInit(DeviceInit, "WdfPdoInitSetDefaultLocale")) {
        DeviceInit->Identity.DefaultLocale = LocaleId;
    }
}

void WdfPdoInitAllowForwardingRequestToParent(PWDFDEVICE_INIT DeviceInit)
{
    if (platform::wdf::CheckPdoInit(DeviceInit, "WdfPdoInitAllowForwardingRequestToParent")) {
        DeviceInit->Identity.AllowForwardingToParent = true;
    }
}

void WdfDeviceInitSetRequestAttributes(PWDFDEVICE_INIT DeviceInit, PWDF_OBJECT_ATTRIBUTES RequestAttributes)
{
    if (platform::wdf::CheckInit(DeviceInit, "WdfDeviceInitSetRequestAttributes") && RequestAttributes != nullptr) {
        DeviceInit->HasRequestAttributes = true;
        DeviceInit->RequestAttributes = *RequestAttributes;
        // The framework parents its requests itself.
        DeviceInit->RequestAttributes.ParentObject = nullptr;
    }
}

NTSTATUS WdfDeviceInitAssignName(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceName)
{
    if (!platform::wdf::CheckInit(DeviceInit, "WdfDeviceInitAssignName")) {
        return STATUS_INVALID_PARAMETER;
    }
    if (DeviceName == nullptr) {
        // A null name removes any earlier name, so the device is created unnamed.
        DeviceInit->DeviceName.clear();
        return STATUS_SUCCESS;
    }
    return platform::wdf::CopyId(DeviceName, &DeviceInit->DeviceName);
}

NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE DeviceHandle, PCUNICODE_STRING SymbolicLinkName)
{
    Device* device = platform::wdf::ResolveDevice(DeviceHandle, "WdfDeviceCreateSymbolicLink");
    // A link needs a device name to point at, which WdfDeviceInitAssignName must have supplied
    // before creation.
    if (device == nullptr || SymbolicLinkName == nullptr || device->DeviceName.empty()) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (auto failure = Platform::Current().Faults().Take("WdfDeviceCreateSymbolicLink")) {
        return *failure;
    }
    const std::u16string link(platform::View(*SymbolicLinkName));
    const NTSTATUS status = Platform::Current().Names().CreateLink(link, device->DeviceName);
    if (NT_SUCCESS(status)) {
        // The link is recorded so that OnDelete removes it with the device.
        device->SymbolicLinks.push_back(link);
    }
    return status;
}

NTSTATUS WdfDeviceInitAssignSDDLString(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING SDDLString)
{
    if (!platform::wdf::CheckInit(DeviceInit, "WdfDeviceInitAssignSDDLString")) {
        return STATUS_INVALID_PARAMETER;
    }
    if (SDDLString == nullptr) {
        DeviceInit->Sddl.clear();
        return STATUS_SUCCESS;
    }
    // Only the leading tag is checked. "D:..." is accepted, while "A:..." and a lone "D" are
    // rejected with STATUS_INVALID_PARAMETER.
    const std::u16string_view text = platform::View(*SDDLString);
    // A descriptor in SDDL starts with a component tag: "D:", "O:", "G:" or "S:".
    if (text.size() < 2 || text[1] != u':' ||
        (text[0] != u'D' && text[0] != u'O' && text[0] != u'G' && text[0] != u'S')) {
        return STATUS_INVALID_PARAMETER;
    }
    DeviceInit->Sddl = std::u16string(text);
    return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceRetrieveDeviceName(WDFDEVICE DeviceHandle, WDFSTRING String)
{
    Device* device = platform::wdf::ResolveDevice(DeviceHandle, "WdfDeviceRetrieveDeviceName");
    if (device == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (auto failure = Platform::Current().Faults().Take("WdfDeviceRetrieveDeviceName")) {
        return *failure;
    }
    // A device created without a name gets an empty string.
    return platform::wdf::AssignString(String, device->DeviceName);
}

void WdfDeviceSetStaticStopRemove(WDFDEVICE DeviceHandle, BOOLEAN Stoppable)
{
    Device* device = platform::wdf::ResolveDevice(DeviceHandle, "WdfDeviceSetStaticStopRemove");
    if (device == nullptr) {
        return;
    }
    // Calls nest like a counter: FALSE, FALSE, TRUE leaves one refusal. An unmatched TRUE is
    // reported and the count stays at zero.
    if (Stoppable == FALSE) {
        ++device->StopRemoveRefusals;
    } else if (device->StopRemoveRefusals == 0) {
        platform::GetVerifier().Report(platform::VerifierRule::InvalidParameter,
                                       "WdfDeviceSetStaticStopRemove(TRUE) without a matching FALSE");
    } else {
        --device->StopRemoveRefusals;
    }
}

POWER_ACTION WdfDeviceGetSystemPowerAction(WDFDEVICE DeviceHandle)
{
    Device* device = platform::wdf::ResolveDevice(DeviceHandle, "WdfDeviceGetSystemPowerAction");
    return device != nullptr ? device->SystemPowerAction : PowerActionNone;
}

NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE DeviceHandle, const GUID* InterfaceClassGUID,
                                        PCUNICODE_STRING ReferenceString)
{
    Device* device = platform::wdf::ResolveDevice(DeviceHandle, "WdfDeviceCreateDeviceInterface");
    if (device == nullptr || InterfaceClassGUID == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (auto failure = Platform::Current().Faults().Take("WdfDeviceCreateDeviceInterface")) {
        return *failure;
    }
    const std::u16string reference =
        ReferenceString != nullptr ? std::u16string(platform::View(*ReferenceString)) : std::u16string();
    // A null reference string registers the interface with an empty one. The interface is filed
    // under the device's instance ID.
    return Platform::Current().Names().RegisterInterface(*InterfaceClassGUID, device->InstanceId, reference,
                                                         &device->DeviceObject, nullptr);
}

NTSTATUS WdfDeviceInitAssignWdmIrpPreprocessCallback(PWDFDEVICE_INIT DeviceInit,
                                                     PFN_WDFDEVICE_WDM_IRP_PREPROCESS EvtDeviceWdmIrpPreprocess,
                                                     UCHAR MajorFunction, PUCHAR MinorFunctions,
                                                     ULONG NumMinorFunctions)
{
    // Majors above IRP_MJ_PNP are rejected. Note that DispatchIrp answers PnP and power IRPs
    // before it looks at the preprocess list.
    if (!platform::wdf::CheckInit(DeviceInit, "WdfDeviceInitAssignWdmIrpPreprocessCallback") ||
        EvtDeviceWdmIrpPreprocess == nullptr || MajorFunction > IRP_MJ_PNP ||
        (NumMinorFunctions != 0 && MinorFunctions == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    for (const auto& known : DeviceInit->Preprocess) {
        if (known.MajorFunction == MajorFunction) {
            // Only one callback may be assigned per major function; a second one fails and the
            // first stays.
            return STATUS_INVALID_DEVICE_REQUEST;
        }
    }
    platform::wdf::IrpPreprocess preprocess{MajorFunction, {}, EvtDeviceWdmIrpPreprocess};
    // With no minor functions the callback receives every minor function of its major.
    if (NumMinorFunctions != 0) {
        preprocess.MinorFunctions.assign(MinorFunctions, MinorFunctions + NumMinorFunctions);
    }
    DeviceInit->Preprocess.push_back(std::move(preprocess));
    return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceWdmDispatchPreprocessedIrp(WDFDEVICE DeviceHandle, PIRP Irp)
{
    Device* device = platform::wdf::ResolveDevice(DeviceHandle, "WdfDeviceWdmDispatchPreprocessedIrp");
    if (device == nullptr || Irp == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // A CurrentLocation of 1 or less leaves no location to step into. The IRP is then reported and
    // completed here rather than handed to the queues.
    if (Irp->CurrentLocation <= 1) {
        platform::GetVerifier().Report(platform::VerifierRule::InvalidParameter,
                                       "WdfDeviceWdmDispatchPreprocessedIrp with no stack location left");
        Irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
        Irp->IoStatus.Information = 0;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_INVALID_PARAMETER;
    }
    // The driver set up the next location; the framework works on it.
    --Irp->CurrentLocation;
    // The new current location is given this device's object, just as a location reached through
    // IoCallDriver would carry it.
    IoGetCurrentIrpStackLocation(Irp)->DeviceObject = &device->DeviceObject;
    return device->DispatchToQueues(Irp);
}
