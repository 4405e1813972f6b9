// The framework driver object.
#include "platform/kernel/failure_record.h"
#include "platform/platform.h"
#include "platform/wdf/wdf_driver.h"
#include "platform/wdf/wdf_registry.h"

namespace platform::wdf {
namespace {

// The framework driver object behind a WDFDRIVER handle: it links back to the loaded driver and
// keeps its own copy of the driver's config and registry path, so later calls work after the
// caller's buffers are gone.
class Driver final : public Object {
public:
    Driver() : Object(ObjectKind::Driver) {}
    LoadedDriver* Loaded = nullptr;
    WDF_DRIVER_CONFIG Config{};
    std::u16string RegistryPath;
};

// Callers in this file treat a null result as an unusable handle and return their null or error
// value.
Driver* Resolve(WDFDRIVER handle, const char* operation)
{
    return Platform::Current().Objects().ResolveAs<Driver>(handle, ObjectKind::Driver, operation);
}

} // namespace

// Null both when the handle does not resolve and when the config left EvtDriverDeviceAdd unset.
PFN_WDF_DRIVER_DEVICE_ADD DeviceAddCallback(WDFDRIVER handle)
{
    Driver* driver = Resolve(handle, "DeviceAddCallback");
    return driver != nullptr ? driver->Config.EvtDriverDeviceAdd : nullptr;
}

// Called by Platform::UnloadDriver.
void CallDriverUnload(Object& object)
{
    // The object is assumed to be a Driver; the cast is unchecked.
    auto& driver = static_cast<Driver&>(object);
    if (driver.Config.EvtDriverUnload != nullptr) {
        InvokeDriverCallback(driver, [&] { driver.Config.EvtDriverUnload(static_cast<WDFDRIVER>(driver.Handle())); });
    }
}

} // namespace platform::wdf

using platform::Platform;
using platform::wdf::Driver;

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                         PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig, WDFDRIVER* DriverHandle)
{
    // Cleared before any check, so every failure path leaves the caller's handle null.
    if (DriverHandle != nullptr) {
        *DriverHandle = nullptr;
    }
    // A config of any other size is rejected, since its fields could not be read from this layout.
    if (DriverObject == nullptr || RegistryPath == nullptr || DriverConfig == nullptr ||
        DriverConfig->Size != sizeof(WDF_DRIVER_CONFIG)) {
        return STATUS_INVALID_PARAMETER;
    }
    Platform& world = Platform::Current();
    // An injected fault is returned before anything is created or linked.
    if (auto failure = world.Faults().Take("WdfDriverCreate")) {
        return *failure;
    }
    platform::LoadedDriver* loaded = world.FindDriver(DriverObject);
    // One framework driver per loaded driver: a second call, or a driver object the platform does
    // not know, fails here.
    if (loaded == nullptr || loaded->FrameworkDriver() != nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (DriverAttributes != nullptr && DriverAttributes->ParentObject != nullptr) {
        return STATUS_INVALID_PARAMETER; // the driver is the root of its objects
    }
    auto driver = std::make_unique<Driver>();
    driver->Loaded = loaded;
    driver->Config = *DriverConfig;
    driver->RegistryPath = std::u16string(platform::View(*RegistryPath));
    driver->SetDriverMayDelete(false);
    // Kept because the unique_ptr is moved into the object table below.
    Driver* raw = driver.get();
    // The driver has no parent, whatever code is running.
    platform::wdf::DriverScope outside(nullptr);
    const NTSTATUS status = world.Objects().Insert(std::move(driver), DriverAttributes);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Linked only once the insert has succeeded, so a failed insert leaves the loaded driver
    // without a framework driver and the call can be made again.
    loaded->SetFrameworkDriver(raw);
    if (DriverHandle != nullptr) {
        *DriverHandle = static_cast<WDFDRIVER>(raw->Handle());
    }
    return STATUS_SUCCESS;
}

NTSTATUS WdfDriverOpenParametersRegistryKey(WDFDRIVER DriverHandle, ACCESS_MASK DesiredAccess,
                                            PWDF_OBJECT_ATTRIBUTES KeyAttributes, WDFKEY* Key)
{
    Driver* driver = platform::wdf::Resolve(DriverHandle, "WdfDriverOpenParametersRegistryKey");
    if (driver == nullptr) {
        if (Key != nullptr) {
            *Key = nullptr;
        }
        return STATUS_INVALID_HANDLE;
    }
    // The key opened is the driver's registry path plus "\\Parameters", so a path ending in
    // "Services\\X" opens "Services\\X\\Parameters".
    return platform::NoteIfFailed("WdfDriverOpenParametersRegistryKey",
                                  platform::wdf::OpenKeyObject(driver->RegistryPath + u"\\Parameters", true,
                                                               DesiredAccess, KeyAttributes, Key));
}

WDFDRIVER WdfGetDriver()
{
    platform::wdf::Object* driver = platform::wdf::CurrentDriver();
    return driver != nullptr ? static_cast<WDFDRIVER>(driver->Handle()) : nullptr;
}

PDRIVER_OBJECT WdfDriverWdmGetDriverObject(WDFDRIVER DriverHandle)
{
    Driver* driver = platform::wdf::Resolve(DriverHandle, "WdfDriverWdmGetDriverObject");
    return driver != nullptr ? driver->Loaded->DriverObject() : nullptr;
}

PWSTR WdfDriverGetRegistryPath(WDFDRIVER DriverHandle)
{
    Driver* driver = platform::wdf::Resolve(DriverHandle, "WdfDriverGetRegistryPath");
    // The pointer is into the stored string's own buffer, so it stays valid only while the driver
    // object and its RegistryPath are unchanged.
    return driver != nullptr ? driver->RegistryPath.data() : nullptr;
}

namespace platform::wdf {
LoadedDriver* RunningLoadedDriver()
{
    Object* running = CurrentDriver();
    // Null when no code is running for a driver, or when the running object is not a Driver.
    return running != nullptr && running->Kind() == ObjectKind::Driver ? static_cast<Driver*>(running)->Loaded : nullptr;
}
} // namespace platform::wdf
