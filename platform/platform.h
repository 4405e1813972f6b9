// The platform: one simulated machine. It owns the dispatcher and its
// clock (virtual, or the wall clock), the registry, the framework's object table, the failures
// armed by a test and the loaded drivers. Exactly one is current at a time;
// the kernel and framework operations that drivers call act on it.
#pragma once

#include "platform/dispatch/dispatcher.h"
#include "platform/dispatch/real_time_dispatcher.h"
#include "platform/kernel/faults.h"
#include "platform/kernel/object_namespace.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/wdm.h"
#include "platform/wdf/object.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string>

namespace platform {

class LoadedDriver;
namespace ndis {
class Ndis;
}
namespace net {
class NetworkStack;
}
namespace usb {
class Capture;
}

// Told when a bus driver's children changed (the end of a child list scan).
class BusRelationsListener {
public:
    virtual ~BusRelationsListener() = default;
    virtual void BusRelationsChanged(WDFDEVICE parent) = 0;
};

class Platform {
public:
    struct Options {
        // Nonzero: events due at the same moment run in an order drawn from it.
        std::uint64_t Shuffle = 0;
        // The NDIS version NdisGetVersion reports (major in the high 16 bits).
        std::uint32_t NdisVersion = 0x00060014;
        // On the wall clock (RealTimeDispatcher) instead of the virtual one.
        bool RealTime = false;
    };

    Platform();
    explicit Platform(Options options);
    // Unloads the drivers still loaded and reports every object still alive.
    ~Platform();
    Platform(const Platform&) = delete;
    Platform& operator=(const Platform&) = delete;

    static Platform& Current();
    static Platform* TryCurrent();

    // Makes a platform current for its life, then restores the one before.
    class Scope {
    public:
        explicit Scope(Platform& platform);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        Platform* previous_;
    };

    platform::Dispatcher& Dispatcher() { return *dispatcher_; }
    // The dispatcher on the wall clock, null on the virtual one.
    RealTimeDispatcher* RealTime() { return realTime_; }
    platform::Registry& Registry() { return registry_; }
    wdf::ObjectTable& Objects() { return objects_; }
    platform::Faults& Faults() { return faults_; }
    ObjectNamespace& Names() { return names_; }
    // The system's device counts (IoGetConfigurationInformation).
    CONFIGURATION_INFORMATION& ConfigurationInformation() { return configuration_; }
    // NDIS and the network stack that binds its adapters.
    ndis::Ndis& Ndis() { return *ndis_; }
    net::NetworkStack& Network() { return *network_; }

    // The capture every hub port writes its transfers to, null when none is
    // on. The platform keeps it to its own end, past the last transfer.
    usb::Capture* UsbCapture() { return usbCapture_.get(); }
    void StartUsbCapture(std::unique_ptr<usb::Capture> capture);

    // Loads a driver of the given service name: makes its driver object and
    // service key and calls its entry point. Null when the entry failed
    // (*Status says why).
    LoadedDriver* LoadDriver(const std::u16string& serviceName, PDRIVER_INITIALIZE entry, NTSTATUS* status);
    // Calls the driver's unload routine, deletes its framework driver and
    // everything parented to it, and reports what is still alive.
    void UnloadDriver(LoadedDriver* driver);
    LoadedDriver* FindDriver(PDRIVER_OBJECT driverObject);
    LoadedDriver* FindDriverByService(const std::u16string& serviceName);

    void SetBusRelationsListener(BusRelationsListener* listener) { busRelationsListener_ = listener; }
    void BusRelationsChanged(WDFDEVICE parent)
    {
        if (busRelationsListener_ != nullptr) {
            busRelationsListener_->BusRelationsChanged(parent);
        }
    }

private:
    // First, so that it goes last.
    std::unique_ptr<usb::Capture> usbCapture_;
    std::unique_ptr<platform::Dispatcher> dispatcher_;
    RealTimeDispatcher* realTime_ = nullptr;
    platform::Registry registry_;
    platform::Faults faults_;
    ObjectNamespace names_;
    CONFIGURATION_INFORMATION configuration_{};
    wdf::ObjectTable objects_;
    std::unique_ptr<ndis::Ndis> ndis_;
    std::unique_ptr<net::NetworkStack> network_;
    std::list<std::unique_ptr<LoadedDriver>> drivers_;
    BusRelationsListener* busRelationsListener_ = nullptr;
    Platform* previous_;
};

// A driver loaded into the platform.
class LoadedDriver {
public:
    explicit LoadedDriver(std::u16string serviceName);

    const std::u16string& ServiceName() const { return serviceName_; }
    const std::u16string& RegistryPath() const { return registryPath_; }
    PDRIVER_OBJECT DriverObject() { return &driverObject_; }
    // The framework driver object that WdfDriverCreate made for it, if any.
    wdf::Object* FrameworkDriver() const { return frameworkDriver_; }
    void SetFrameworkDriver(wdf::Object* driver) { frameworkDriver_ = driver; }

private:
    std::u16string serviceName_;
    std::u16string registryPath_;
    std::u16string driverName_;
    DRIVER_OBJECT driverObject_{};
    wdf::Object* frameworkDriver_ = nullptr;
};

} // namespace platform
