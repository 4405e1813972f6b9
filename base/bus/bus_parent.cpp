// The bus driver's entry point and the life of the parent device: its
// creation, its hardware preparation (capabilities, USB, enumeration), its
// release and its cleanup, with the one piece of cross-device coordination:
// a second parent of the same instance number enumerates its children only
// when the earlier one is cleaned up.
#include "base/bus/bus_driver.h"
#include "base/bus/instance_number.h"

namespace x9trbus {

ULONG BusDebugLevel = 0;
ULONG BusDebugFlag = 0;

namespace {

// Reads DebugLevel and DebugFlag from the driver's Parameters key into the two globals. The query
// results are not checked, so a missing value does not stop the load. If the key cannot be opened,
// both globals stay at their initial 0.
void BusReadTraceSettings(WDFDRIVER Driver)
{
    WDFKEY key = nullptr;
    if (!NT_SUCCESS(WdfDriverOpenParametersRegistryKey(Driver, STANDARD_RIGHTS_ALL, WDF_NO_OBJECT_ATTRIBUTES, &key))) {
        return;
    }
    UNICODE_STRING level = RTL_CONSTANT_STRING(u"DebugLevel");
    UNICODE_STRING flag = RTL_CONSTANT_STRING(u"DebugFlag");
    WdfRegistryQueryULong(key, &level, &BusDebugLevel);
    WdfRegistryQueryULong(key, &flag, &BusDebugFlag);
    WdfRegistryClose(key);
}

// Asks the lower stack for the handset's capabilities, synchronously.
NTSTATUS BusQueryCapabilities(PARENT_FDO_CONTEXT* Context)
{
    // The IRP is sized for this device's own stack. It is sent to the next-lower target, whose
    // stack is shorter, so there is room for that target's location.
    PIRP irp = IoAllocateIrp(Context->DeviceObject->StackSize, FALSE);
    if (irp == nullptr) {
        RecordFailedCheck("capabilities query: no IRP could be allocated", STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    // A PnP request that nobody answers must not look answered.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    WDFREQUEST request = nullptr;
    // With RequestFreesIrp set to TRUE, the framework request owns the IRP from here on. Only the
    // failure path before the request exists frees the IRP directly; deleting the request frees it
    // otherwise.
    NTSTATUS status = WdfRequestCreateFromIrp(WDF_NO_OBJECT_ATTRIBUTES, irp, TRUE, &request);
    if (!NT_SUCCESS(status)) {
        IoFreeIrp(irp);
        return status;
    }
    // The capabilities are filled in place in the parent's context, where later users read them.
    // Size and Version 1 describe the structure. Address and UINumber start at 0xFFFFFFFF, the
    // value a sender sets before this query.
    RtlZeroMemory(&Context->DeviceCapabilities, sizeof(Context->DeviceCapabilities));
    Context->DeviceCapabilities.Size = sizeof(DEVICE_CAPABILITIES);
    Context->DeviceCapabilities.Version = 1;
    Context->DeviceCapabilities.Address = 0xFFFFFFFF;
    Context->DeviceCapabilities.UINumber = 0xFFFFFFFF;

    IO_STACK_LOCATION stack;
    RtlZeroMemory(&stack, sizeof(stack));
    stack.MajorFunction = IRP_MJ_PNP;
    stack.MinorFunction = IRP_MN_QUERY_CAPABILITIES;
    stack.Parameters.DeviceCapabilities.Capabilities = &Context->DeviceCapabilities;
    // The stack location is a local; the framework copies it into the IRP's next location, so it
    // need not outlive this call.
    WdfRequestWdmFormatUsingStackLocation(request, &stack);

    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
    // The send is synchronous, so the lower stack has completed the request when the call returns,
    // and the request can be deleted right after.
    if (!WdfRequestSend(request, WdfDeviceGetIoTarget(Context->Device), &options)) {
        status = WdfRequestGetStatus(request);
    }
    WdfObjectDelete(request);
    return status;
}

} // namespace

// Creates the driver object with its context, then the collection of parent devices and the wait
// lock that guards it. Both are children of the driver, so they go away with it, which is why the
// context cleanup callback has nothing to do.
NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath)
{
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, EvtDeviceAdd);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE<DRIVER_CONTEXT>(&attributes);
    attributes.EvtCleanupCallback = EvtDriverContextCleanup;

    WDFDRIVER driver = nullptr;
    NTSTATUS status = WdfDriverCreate(DriverObject, RegistryPath, &attributes, &config, &driver);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    BusReadTraceSettings(driver);

    DRIVER_CONTEXT* context = GetDriverContext(driver);
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = driver;
    status = WdfCollectionCreate(&attributes, &context->ParentDeviceCollection);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = driver;
    status = WdfWaitLockCreate(&attributes, &context->ParentDeviceCollectionLock);
    return status;
}

void EvtDriverContextCleanup(WDFOBJECT) {}

// Runs once per parent device. The instance number comes first because it reads and writes the
// device's hardware key through DeviceInit, which WdfDeviceCreate consumes and sets to null.
NTSTATUS EvtDeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit)
{
    ULONG instanceNumber = 0;
    NTSTATUS status = GetInstanceNumber(DeviceInit, Driver, &instanceNumber);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WdfDeviceInitSetDeviceType(DeviceInit, FILE_DEVICE_BUS_EXTENDER);

    WDF_PNPPOWER_EVENT_CALLBACKS callbacks;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&callbacks);
    callbacks.EvtDevicePrepareHardware = EvtPrepareHardware;
    callbacks.EvtDeviceReleaseHardware = EvtReleaseHardware;
    callbacks.EvtDeviceD0Entry = ParentFdoEvtDeviceD0Entry;
    callbacks.EvtDeviceD0Exit = ParentFdoEvtDeviceD0Exit;
    callbacks.EvtDeviceSurpriseRemoval = ParentFdoEvtDeviceSurpriseRemoval;
    callbacks.EvtDeviceQueryRemove = ParentFdoEvtDeviceQueryRemove;
    callbacks.EvtDeviceQueryStop = ParentFdoEvtDeviceQueryStop;
    callbacks.EvtDeviceRelationsQuery = ParentFdoEvtDeviceRelationsQuery;
    WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &callbacks);

    // Takes DeviceInit, so it has to run before WdfDeviceCreate.
    BusInitChildList(DeviceInit);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE<PARENT_FDO_CONTEXT>(&attributes);
    attributes.EvtCleanupCallback = EvtDeviceContextCleanup;
    attributes.ExecutionLevel = WdfExecutionLevelInheritFromParent;
    // Device scope serializes the device's callbacks. The default queue below sets
    // SynchronizationScopeNone, so its parallel dispatch does not take the device lock.
    attributes.SynchronizationScope = WdfSynchronizationScopeDevice;
    WDFDEVICE device = nullptr;
    status = WdfDeviceCreate(&DeviceInit, &attributes, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    PARENT_FDO_CONTEXT* context = GetParentFdoContext(device);
    context->Device = device;
    context->DeviceObject = WdfDeviceWdmGetDeviceObject(device);
    // EvtPrepareHardware and EvtDeviceContextCleanup match parents on this number.
    context->InstanceNumber = instanceNumber;

    WDF_DEVICE_PNP_CAPABILITIES pnpCaps;
    WDF_DEVICE_PNP_CAPABILITIES_INIT(&pnpCaps);
    pnpCaps.SurpriseRemovalOK = WdfFalse;
    WdfDeviceSetPnpCapabilities(device, &pnpCaps);

    WDF_DEVICE_POWER_CAPABILITIES powerCaps;
    WDF_DEVICE_POWER_CAPABILITIES_INIT(&powerCaps);
    WdfDeviceSetPowerCapabilities(device, &powerCaps);

    // The children's requests come to this queue.
    WDF_IO_QUEUE_CONFIG queueConfig;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queueConfig, WdfIoQueueDispatchParallel);
    queueConfig.AllowZeroLengthRequests = FALSE;
    queueConfig.EvtIoDefault = ParentFdoEvtIoDefault;
    queueConfig.EvtIoDeviceControl = ParentFdoEvtIoDeviceControl;
    queueConfig.EvtIoInternalDeviceControl = ParentFdoEvtIoInternalDeviceControl;
    WDF_OBJECT_ATTRIBUTES queueAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&queueAttributes);
    queueAttributes.SynchronizationScope = WdfSynchronizationScopeNone;
    status = WdfIoQueueCreate(device, &queueConfig, &queueAttributes, &context->DefaultQueue);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    PNP_BUS_INFORMATION busInformation;
    // Children see a USB bus type and bus number 0.
    busInformation.BusTypeGuid = GUID_BUS_TYPE_USB;
    busInformation.LegacyBusType = PNPBus;
    busInformation.BusNumber = 0;
    WdfDeviceSetBusInformationForChildren(device, &busInformation);
    return STATUS_SUCCESS;
}

// Preparation runs in a fixed order: capabilities, then USB setup, then, under the collection
// lock, registration and the choice whether to enumerate now. An earlier failure returns before
// the lock is taken, and the parent stays unlisted.
NTSTATUS EvtPrepareHardware(WDFDEVICE Device, WDFCMRESLIST, WDFCMRESLIST)
{
    PARENT_FDO_CONTEXT* context = GetParentFdoContext(Device);
    NTSTATUS status = BusQueryCapabilities(context);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = BusUsbInit(Device);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    DRIVER_CONTEXT* driverContext = GetDriverContext(WdfGetDriver());
    WdfWaitLockAcquire(driverContext->ParentDeviceCollectionLock, nullptr);

    // A parent prepared again already has its entry: it passes over it, and
    // is not added twice.
    BOOLEAN alreadyListed = FALSE;
    // Cleared on every preparation, so the pass below recomputes it from the parents listed now.
    context->EnumerationPending = FALSE;
    const ULONG count = WdfCollectionGetCount(driverContext->ParentDeviceCollection);
    for (ULONG i = 0; i < count; ++i) {
        WDFOBJECT entry = WdfCollectionGetItem(driverContext->ParentDeviceCollection, i);
        if (entry == nullptr) {
            continue;
        }
        if (entry == Device) {
            alreadyListed = TRUE;
            continue;
        }
        // Another listed parent with the same number holds the instance, so this one waits.
        // Example: A (instance 3) is listed; B (instance 3) is prepared and becomes pending with
        // no children; A's cleanup later enumerates B.
        if (GetParentFdoContext(entry)->InstanceNumber == context->InstanceNumber) {
            context->EnumerationPending = TRUE;
        }
    }
    if (!alreadyListed) {
        status = WdfCollectionAdd(driverContext->ParentDeviceCollection, Device);
    }
    // For a parent that was already listed, status is still the success from BusUsbInit. A failed
    // add fails the preparation and skips enumeration.
    if (NT_SUCCESS(status)) {
        // Enumerating while the lock is held means the holder's cleanup cannot run between the
        // check and the enumeration.
        status = context->EnumerationPending ? STATUS_SUCCESS : BusEnumerateChildren(Device);
    }
    WdfWaitLockRelease(driverContext->ParentDeviceCollectionLock);
    return status;
}

// The query takes a reference on the V1 USB bus interface and stores it in the context;
// EvtReleaseHardware drops that reference. The configuration is selected on every preparation.
NTSTATUS BusUsbInit(WDFDEVICE Device)
{
    PARENT_FDO_CONTEXT* context = GetParentFdoContext(Device);
    NTSTATUS status = WdfFdoQueryForInterface(Device, &USB_BUS_INTERFACE_USBDI_GUID,
                                              reinterpret_cast<PINTERFACE>(&context->UsbBusInterface),
                                              sizeof(USB_BUS_INTERFACE_USBDI_V1), USB_BUSIF_USBDI_VERSION_1, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A parent that is prepared again keeps the USB target of its first preparation.
    if (context->UsbDevice == nullptr) {
        status = WdfUsbTargetDeviceCreate(Device, WDF_NO_OBJECT_ATTRIBUTES, &context->UsbDevice);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return BusUsbSetConfiguration(Device);
}

NTSTATUS EvtReleaseHardware(WDFDEVICE Device, WDFCMRESLIST)
{
    PARENT_FDO_CONTEXT* context = GetParentFdoContext(Device);
    // Children are reported missing before the bus interface and configuration they may use are
    // released.
    BusRemoveChildren(Device);
    // The bus interface was referenced for this preparation.
    if (context->UsbBusInterface.InterfaceDereference != nullptr) {
        context->UsbBusInterface.InterfaceDereference(context->UsbBusInterface.BusContext);
        // Nulled so that a second release with no preparation in between does not dereference
        // again.
        context->UsbBusInterface.InterfaceDereference = nullptr;
    }
    if (context->UsbDevice != nullptr) {
        WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
        // The deconfigure parameters select no configuration, leaving the handset unconfigured.
        // The USB target object itself stays for the next preparation.
        WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_DECONFIG(&params);
        WdfUsbTargetDeviceSelectConfig(context->UsbDevice, WDF_NO_OBJECT_ATTRIBUTES, &params);
    }
    return STATUS_SUCCESS;
}

void BusRemoveChildren(WDFDEVICE Device)
{
    // A scan that reports nothing: every child is reported missing.
    WDFCHILDLIST list = WdfFdoGetDefaultChildList(Device);
    WdfChildListBeginScan(list);
    WdfChildListEndScan(list);
}

void EvtDeviceContextCleanup(WDFOBJECT Device)
{
    PARENT_FDO_CONTEXT* context = GetParentFdoContext(Device);
    DRIVER_CONTEXT* driverContext = GetDriverContext(WdfGetDriver());
    WdfWaitLockAcquire(driverContext->ParentDeviceCollectionLock, nullptr);
    // Only a parent that held its instance lets a waiting one go: one never
    // listed, or itself waiting, hands nothing on.
    BOOLEAN listed = FALSE;
    ULONG count = WdfCollectionGetCount(driverContext->ParentDeviceCollection);
    for (ULONG i = 0; i < count; ++i) {
        // Records whether this device was in the collection, checked before it is removed.
        listed = listed || WdfCollectionGetItem(driverContext->ParentDeviceCollection, i) == Device;
    }
    WdfCollectionRemove(driverContext->ParentDeviceCollection, Device);
    if (!listed || context->EnumerationPending) {
        WdfWaitLockRelease(driverContext->ParentDeviceCollectionLock);
        return;
    }
    // The first listed parent of the same instance that is pending and whose enumeration succeeds
    // takes over. A failed enumeration leaves that parent pending, and the walk tries the next.
    // Example: B and C both wait on instance 3; if B fails, C is tried.
    count = WdfCollectionGetCount(driverContext->ParentDeviceCollection);
    for (ULONG i = 0; i < count; ++i) {
        WDFOBJECT entry = WdfCollectionGetItem(driverContext->ParentDeviceCollection, i);
        if (entry == nullptr) {
            continue;
        }
        PARENT_FDO_CONTEXT* other = GetParentFdoContext(entry);
        if (other->InstanceNumber != context->InstanceNumber || !other->EnumerationPending) {
            continue;
        }
        if (NT_SUCCESS(BusEnumerateChildren(static_cast<WDFDEVICE>(entry)))) {
            other->EnumerationPending = FALSE;
            break;
        }
    }
    WdfWaitLockRelease(driverContext->ParentDeviceCollectionLock);
}

NTSTATUS ParentFdoEvtDeviceD0Entry(WDFDEVICE Device, WDF_POWER_DEVICE_STATE)
{
    GetParentFdoContext(Device)->DevicePowerState = WdfPowerDeviceD0;
    return STATUS_SUCCESS;
}

NTSTATUS ParentFdoEvtDeviceD0Exit(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState)
{
    // Records the state being entered, for anything that reads DevicePowerState.
    GetParentFdoContext(Device)->DevicePowerState = TargetState;
    return STATUS_SUCCESS;
}

void ParentFdoEvtDeviceSurpriseRemoval(WDFDEVICE) {}

// Every query-remove and query-stop is accepted.
NTSTATUS ParentFdoEvtDeviceQueryRemove(WDFDEVICE) { return STATUS_SUCCESS; }

NTSTATUS ParentFdoEvtDeviceQueryStop(WDFDEVICE) { return STATUS_SUCCESS; }

void ParentFdoEvtDeviceRelationsQuery(WDFDEVICE, DEVICE_RELATION_TYPE) {}

} // namespace x9trbus
