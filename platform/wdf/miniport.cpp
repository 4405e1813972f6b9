// The framework in miniport mode: a framework device over the function
// device NDIS made for an adapter. The Plug and Play manager does not know
// it; its driver deletes it, and with it everything parented to it.
#include "platform/ndis/ndis_core.h"
#include "platform/platform.h"
#include "platform/wdf/device.h"
#include "platform/wdf/wdf_miniport.h"

NTSTATUS WdfDeviceMiniportCreate(WDFDRIVER DriverHandle, PWDF_OBJECT_ATTRIBUTES Attributes, PDEVICE_OBJECT DeviceObject,
                                 PDEVICE_OBJECT AttachedDeviceObject, PDEVICE_OBJECT Pdo, WDFDEVICE* DeviceHandle)
{
    if (DeviceHandle == nullptr || DeviceObject == nullptr || AttachedDeviceObject == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *DeviceHandle = nullptr;
    auto& world = platform::Platform::Current();
    if (auto failure = world.Faults().Take("WdfDeviceMiniportCreate")) {
        return *failure;
    }
    auto& objects = world.Objects();
    platform::wdf::Object* driver = objects.Resolve(DriverHandle, platform::wdf::ObjectKind::Driver, "WdfDeviceMiniportCreate");
    if (driver == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto device = std::make_unique<platform::wdf::Device>();
    if (platform::ndis::Adapter* adapter = world.Ndis().FindAdapterByFdo(DeviceObject)) {
        device->InstanceId = adapter->InstancePath();
        device->HardwareKeyPath = platform::wdf::HardwareKeyPathFor(adapter->InstancePath());
    }
    device->DeviceObject.DriverObject = DeviceObject->DriverObject;
    device->DeviceObject.DeviceType = DeviceObject->DeviceType;
    // Its own requests go to the device below NDIS's function device.
    device->DeviceObject.LowerDevice = AttachedDeviceObject;
    device->DeviceObject.StackSize = static_cast<CHAR>(AttachedDeviceObject->StackSize + 1);
    (void)Pdo;
    platform::wdf::Device* raw = device.get();
    const NTSTATUS status = platform::wdf::InsertDevice(std::move(device), Attributes, *driver, AttachedDeviceObject);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *DeviceHandle = static_cast<WDFDEVICE>(raw->Handle());
    return STATUS_SUCCESS;
}

void WdfDriverMiniportUnload(WDFDRIVER DriverHandle)
{
    // The framework driver and what is under it go as the unload ends.
    platform::Platform::Current().Objects().Resolve(DriverHandle, platform::wdf::ObjectKind::Driver,
                                                    "WdfDriverMiniportUnload");
}
