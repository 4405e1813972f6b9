// The simulated machine: its parts, driver loading and unloading, and the
// leak check at both.
#include "platform/platform.h"

#include "platform/ndis/ndis_core.h"
#include "platform/net/network_stack.h"
#include "platform/usb/capture.h"

#include <algorithm>
#include <cstdio>

namespace platform {

namespace wdf {
// Used by UnloadDriver, under an ExecutionScope, before the driver object's own DriverUnload
// routine is called.
void CallDriverUnload(Object& driver);
}

namespace {

// The platform that Current() returns. Each Platform and Scope saves the value it replaced in
// previous_, so nested platforms and scopes form a stack.
Platform* current = nullptr;

// Reports nothing for an empty list. Otherwise it names at most eight objects, each by kind and
// handle. With ten live objects, the ninth pass finds shown at 8, so " ..." ends the message. With
// exactly eight, all eight appear and nothing follows.
void ReportLeaks(const std::vector<wdf::Object*>& live, const std::string& owner)
{
    if (live.empty()) {
        return;
    }
    std::string message = std::to_string(live.size()) + " object(s) of " + owner + " still alive:";
    std::size_t shown = 0;
    for (const wdf::Object* object : live) {
        if (shown++ == 8) {
            message += " ...";
            break;
        }
        // A longer kind name is cut short by snprintf rather than overrunning the buffer.
        char entry[64];
        std::snprintf(entry, sizeof(entry), " %s %p", wdf::ObjectKindName(object->Kind()), object->Handle());
        message += entry;
    }
    GetVerifier().Report(VerifierRule::Leak, message);
}

} // namespace

Platform::Platform() : Platform(Options{}) {}

namespace {

// RealTime wins, so Shuffle has effect only on the virtual clock.
std::unique_ptr<Dispatcher> MakeDispatcher(const Platform::Options& options)
{
    if (options.RealTime) {
        return std::make_unique<RealTimeDispatcher>();
    }
    return std::make_unique<VirtualDispatcher>(options.Shuffle);
}

} // namespace

// Members are built in their declaration order, so the dispatcher exists before realTime_ inspects
// it. realTime_ is null for a VirtualDispatcher. The new platform becomes current on top of
// whichever was current before.
Platform::Platform(Options options)
    : dispatcher_(MakeDispatcher(options)),
      realTime_(dynamic_cast<RealTimeDispatcher*>(dispatcher_.get())),
      ndis_(std::make_unique<ndis::Ndis>(*this, options.NdisVersion)),
      network_(std::make_unique<net::NetworkStack>(*ndis_)),
      previous_(current)
{
    current = this;
}

Platform::~Platform()
{
    // The platform tears itself down as the current one, whichever was current.
    Platform* outer = current == this ? previous_ : current;
    // Kernel and framework calls made during teardown must land on this platform, even when a
    // Scope has made another one current.
    current = this;
    // Adapters still bound are halted before their drivers go.
    for (ndis::Adapter* adapter : ndis_->Adapters()) {
        ndis_->RemoveAdapter(adapter, false);
    }
    // UnloadDriver erases the entry, so this loop ends. Drivers go last-loaded first.
    while (!drivers_.empty()) {
        UnloadDriver(drivers_.back().get());
    }
    // Objects with no driver owner left after every driver is gone.
    ReportLeaks(objects_.LiveObjects(nullptr), "the platform");
    current = outer;
}

void Platform::StartUsbCapture(std::unique_ptr<usb::Capture> capture) { usbCapture_ = std::move(capture); }

Platform::Scope::Scope(Platform& platform) : previous_(current) { current = &platform; }

Platform::Scope::~Scope() { current = previous_; }

Platform& Platform::Current()
{
    if (current == nullptr) {
        std::fprintf(stderr, "platform: a kernel or framework call was made with no platform\n");
        std::abort();
    }
    return *current;
}

Platform* Platform::TryCurrent() { return current; }

// DriverName points into driverName_'s buffer, so it stays valid only while this object stays put.
// drivers_ holds each one by unique_ptr.
LoadedDriver::LoadedDriver(std::u16string serviceName)
    : serviceName_(std::move(serviceName)),
      registryPath_(std::u16string(kServicesKey) + u"\\" + serviceName_),
      driverName_(u"\\Driver\\" + serviceName_)
{
    RtlInitUnicodeString(&driverObject_.DriverName, driverName_.c_str());
}

LoadedDriver* Platform::FindDriver(PDRIVER_OBJECT driverObject)
{
    for (auto& driver : drivers_) {
        if (driver->DriverObject() == driverObject) {
            return driver.get();
        }
    }
    return nullptr;
}

// LoadDriver does not reject a repeated service name; the first loaded wins.
LoadedDriver* Platform::FindDriverByService(const std::u16string& serviceName)
{
    for (auto& driver : drivers_) {
        if (driver->ServiceName() == serviceName) {
            return driver.get();
        }
    }
    return nullptr;
}

LoadedDriver* Platform::LoadDriver(const std::u16string& serviceName, PDRIVER_INITIALIZE entry, NTSTATUS* status)
{
    // Added before the entry runs, so lookups by driver object or service name during DriverEntry
    // find it.
    drivers_.push_back(std::make_unique<LoadedDriver>(serviceName));
    LoadedDriver* driver = drivers_.back().get();
    registry_.OpenKey(driver->RegistryPath(), true);
    UNICODE_STRING registryPath;
    RtlInitUnicodeString(&registryPath, driver->RegistryPath().c_str());
    NTSTATUS result;
    {
        ExecutionScope scope;
        // No framework driver exists yet while the entry point runs.
        wdf::DriverScope running(nullptr);
        result = entry(driver->DriverObject(), &registryPath);
    }
    if (status != nullptr) {
        *status = result;
    }
    if (!NT_SUCCESS(result)) {
        // A failed entry leaves nothing behind: the framework driver and
        // everything under it go.
        UnloadDriver(driver);
        return nullptr;
    }
    return driver;
}

// A pointer not in drivers_ is ignored. A driver that never got a framework driver is only dropped
// from the list: neither unload routine runs for it.
void Platform::UnloadDriver(LoadedDriver* driver)
{
    auto found = std::find_if(drivers_.begin(), drivers_.end(), [driver](const auto& entry) { return entry.get() == driver; });
    if (found == drivers_.end()) {
        return;
    }
    if (wdf::Object* framework = driver->FrameworkDriver()) {
        {
            ExecutionScope scope;
            wdf::CallDriverUnload(*framework);
        }
        if (driver->DriverObject()->DriverUnload != nullptr) {
            ExecutionScope scope;
            wdf::DriverScope running(framework);
            driver->DriverObject()->DriverUnload(driver->DriverObject());
        }
        // NDIS hears of the unload only after both unload routines have run.
        ndis_->DriverUnloaded(driver);
        const std::string owner = "driver " + Utf16ToUtf8(driver->ServiceName());
        if (!framework->IsDeleted()) {
            objects_.Delete(*framework);
        }
        // Anything still parented to the framework driver after its deletion is counted against
        // this driver.
        ReportLeaks(objects_.LiveObjects(framework), owner);
    }
    drivers_.erase(found);
}

} // namespace platform

// Aborts through Current() when no platform is current.
PCONFIGURATION_INFORMATION IoGetConfigurationInformation()
{
    return &platform::Platform::Current().ConfigurationInformation();
}
