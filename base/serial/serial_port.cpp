// The port device's frame, the same for both port drivers: driver entry, the
// port device on its child with its queues, locks and timers, preparation,
// and the opening and closing of the port by an application. Where the
// function comes in (its USB setup, its D0 work, its second control queue,
// the size of the receive pool) the driver's SerialPersonality says what it
// does. Compiled into the port drivers only; the core's tests have a port
// frame of their own with no function behind it.
#include "base/bus/instance_number.h"
#include "base/serial/serial.h"

namespace X9TR_DRIVER_NAMESPACE {

namespace {

// Creates the framework driver and, for each port, the device with its name, security, exclusive
// open, request context, callbacks, queues, locks and timers, all reached through the device
// context. Preparation runs the function's USB setup and puts the serial state back to closed.
// Opening a handle fills a pool of read memories, refuses static stop and remove, resets the bulk
// pipes, starts the reader and then lets writes through. Closing stops the reader and frees the
// memories, records the highest number of memories held, aborts the output pipe when in D0, and
// allows stop and remove again. An open that fails part way is undone before its request
// completes.
constexpr ULONG kNameBufferBytes = 256;
constexpr ULONG kFullSpeedReadSize = 0x4C0;  // 1216
constexpr ULONG kHighSpeedReadSize = 0x1A00; // 6656
constexpr ULONG kReadMemoryLimit = 1024;

EVT_WDF_DRIVER_DEVICE_ADD EvtDeviceAdd;
EVT_WDF_OBJECT_CONTEXT_CLEANUP EvtDriverContextCleanup;
EVT_WDF_DEVICE_PREPARE_HARDWARE EvtPrepareHardware;
EVT_WDF_DEVICE_RELEASE_HARDWARE EvtReleaseHardware;
EVT_WDF_DEVICE_SURPRISE_REMOVAL EvtDeviceSurpriseRemoval;
EVT_WDF_OBJECT_CONTEXT_CLEANUP EvtDeviceContextCleanup;
EVT_WDF_DEVICE_FILE_CREATE EvtDeviceFileCreate;
EVT_WDF_FILE_CLOSE EvtFileClose;

// Trace settings only: the trace prints nothing and changes nothing.
ULONG DebugLevel;
ULONG DebugFlag;

// If the parameters key cannot be opened, both globals are left as they were. A failed query of
// either value is not reported.
void ReadDebugSettings(WDFDRIVER Driver)
{
    WDFKEY key = nullptr;
    if (!NT_SUCCESS(WdfDriverOpenParametersRegistryKey(Driver, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key))) {
        return;
    }
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"DebugLevel");
    WdfRegistryQueryULong(key, &name, &DebugLevel);
    RtlInitUnicodeString(&name, u"DebugFlag");
    WdfRegistryQueryULong(key, &name, &DebugFlag);
    WdfRegistryClose(key);
}

void EvtDriverContextCleanup(WDFOBJECT) {}

NTSTATUS CreatePortQueues(WDFDEVICE Device, PDEVICE_CONTEXT Context)
{
    const SERIAL_PERSONALITY& personality = SerialPersonality;
    WDF_IO_QUEUE_CONFIG config;
    // The default queue is parallel, so several controls can be in the dispatch callbacks at once.
    // The second control queue and the read and write queues are sequential and pass on one
    // request at a time.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    config.EvtIoDeviceControl = EvtIoDeviceControl;
    config.EvtIoInternalDeviceControl = EvtIoInternalDeviceControl;
    config.EvtIoStop = EvtIoDefaultStop;
    config.EvtIoResume = EvtIoDefaultResume;
    WDFQUEUE defaultQueue = nullptr;
    NTSTATUS status = WdfIoQueueCreate(Device, &config, WDF_NO_OBJECT_ATTRIBUTES, &defaultQueue);
    // On any failure, the queues already made are children of the device and are deleted with it.
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Only a function that carries settings to the device has the second queue.
    if (personality.EvtIoDeviceControl2nd != nullptr) {
        WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchSequential);
        config.EvtIoDeviceControl = personality.EvtIoDeviceControl2nd;
        config.EvtIoStop = personality.EvtIoDeviceControl2ndStop;
        config.EvtIoResume = personality.EvtIoDeviceControl2ndResume;
        status = WdfIoQueueCreate(Device, &config, WDF_NO_OBJECT_ATTRIBUTES, &Context->DeviceControl2IoQueue);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchSequential);
    config.EvtIoRead = EvtIoRead;
    config.EvtIoStop = EvtIoReadStop;
    config.EvtIoResume = EvtIoReadResume;
    status = WdfIoQueueCreate(Device, &config, WDF_NO_OBJECT_ATTRIBUTES, &Context->ReadIoQueue);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchSequential);
    config.EvtIoWrite = EvtIoWrite;
    config.EvtIoStop = EvtIoWriteStop;
    config.EvtIoResume = EvtIoWriteResume;
    status = WdfIoQueueCreate(Device, &config, WDF_NO_OBJECT_ATTRIBUTES, &Context->WriteIoQueue);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Reads and writes are routed to their own queues. Every other request, the controls included,
    // stays on the default queue.
    status = WdfDeviceConfigureRequestDispatching(Device, Context->ReadIoQueue, WdfRequestTypeRead);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return WdfDeviceConfigureRequestDispatching(Device, Context->WriteIoQueue, WdfRequestTypeWrite);
}

NTSTATUS CreatePortLocksAndTimers(WDFDEVICE Device, PDEVICE_CONTEXT Context)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // The locks and timers are parented to the device, so they are deleted with it.
    // AutomaticSerialization makes the timer callbacks take the device's synchronization lock,
    // which exists because the device is created with device scope.
    attributes.ParentObject = Device;
    NTSTATUS status = STATUS_SUCCESS;
    // Four spin locks are created, and the first failure stops the rest.
    for (WDFSPINLOCK* lock : {&Context->SyncSpinLock, &Context->ReadSyncSpinLock, &Context->WriteSyncSpinLock,
                              &Context->WaitMaskSyncSpinLock}) {
        status = WdfSpinLockCreate(&attributes, lock);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    status = WdfWaitLockCreate(&attributes, &Context->WaitLock);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WDF_TIMER_CONFIG timerConfig;
    WDF_TIMER_CONFIG_INIT(&timerConfig, EvtReadRequestTotalTimerFunc);
    timerConfig.AutomaticSerialization = TRUE;
    status = WdfTimerCreate(&timerConfig, &attributes, &Context->ReadRequestTotalTimer);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WDF_TIMER_CONFIG_INIT(&timerConfig, EvtReadRequestIntervalTimerFunc);
    timerConfig.AutomaticSerialization = TRUE;
    return WdfTimerCreate(&timerConfig, &attributes, &Context->ReadRequestIntervalTimer);
}

// Each step returns at its first failure. The port is counted in SerialCount only after every step
// has succeeded.
NTSTATUS EvtDeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit)
{
    const SERIAL_PERSONALITY& personality = SerialPersonality;
    ULONG instanceNumber = 0;
    NTSTATUS status = GetInstanceNumber(DeviceInit, Driver, &instanceNumber);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The buffer holds 128 WCHARs. MaximumLength is its full 256 bytes and Length starts at zero,
    // so a name longer than the buffer fails the print and with it the add.
    WCHAR nameBuffer[kNameBufferBytes / sizeof(WCHAR)];
    UNICODE_STRING deviceName{0, static_cast<USHORT>(sizeof(nameBuffer)), nameBuffer};
    // For example, a base of X with instance 3 gives \Device\X3.
    status = RtlUnicodeStringPrintf(&deviceName, u"%ws%ws%d", u"\\Device\\", personality.DeviceNameBase, instanceNumber);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = WdfDeviceInitAssignName(DeviceInit, &deviceName);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UNICODE_STRING sddl;
    // System all access; administrators and everyone read and write.
    RtlInitUnicodeString(&sddl, u"D:P(A;;GA;;;SY)(A;;GRGW;;;BA)(A;;GRGW;;;WD)");
    status = WdfDeviceInitAssignSDDLString(DeviceInit, &sddl);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // With exclusive set, only one handle to the port can be open at a time.
    WdfDeviceInitSetExclusive(DeviceInit, TRUE);
    WdfDeviceInitSetDeviceType(DeviceInit, FILE_DEVICE_SERIAL_PORT);
    WDF_OBJECT_ATTRIBUTES requestAttributes;
    // Every request of this device carries a REQUEST_CONTEXT, which the dispatch code fills and
    // reads through GetRequestContext.
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE<REQUEST_CONTEXT>(&requestAttributes);
    WdfDeviceInitSetRequestAttributes(DeviceInit, &requestAttributes);

    WDF_PNPPOWER_EVENT_CALLBACKS callbacks;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&callbacks);
    // D0 entry and exit are supplied by the function; the frame adds none of its own.
    callbacks.EvtDeviceD0Entry = personality.EvtDeviceD0Entry;
    callbacks.EvtDeviceD0Exit = personality.EvtDeviceD0Exit;
    callbacks.EvtDevicePrepareHardware = EvtPrepareHardware;
    callbacks.EvtDeviceReleaseHardware = EvtReleaseHardware;
    callbacks.EvtDeviceSurpriseRemoval = EvtDeviceSurpriseRemoval;
    WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &callbacks);

    WDF_FILEOBJECT_CONFIG fileConfig;
    WDF_FILEOBJECT_CONFIG_INIT(&fileConfig, EvtDeviceFileCreate, EvtFileClose, WDF_NO_EVENT_CALLBACK);
    fileConfig.FileObjectClass = WdfFileObjectWdfCannotUseFsContexts;
    WDF_OBJECT_ATTRIBUTES fileAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&fileAttributes);
    // Open and close run at passive level because they wait on synchronous pipe resets and aborts,
    // on a thread delay and on registry access.
    fileAttributes.ExecutionLevel = WdfExecutionLevelPassive;
    fileAttributes.SynchronizationScope = WdfSynchronizationScopeNone;
    WdfDeviceInitSetFileObjectConfig(DeviceInit, &fileConfig, &fileAttributes);

    struct {
        UCHAR MajorFunction;
        PFN_WDFDEVICE_WDM_IRP_PREPROCESS Callback;
    } const preprocess[] = {
        {IRP_MJ_FLUSH_BUFFERS, EvtMjFlushBuffer},
        {IRP_MJ_QUERY_INFORMATION, EvtSerialQueryInformationFile},
        {IRP_MJ_SET_INFORMATION, EvtSerialSetInformationFile},
    };
    for (const auto& entry : preprocess) {
        // Flush, query-information and set-information requests reach these callbacks as WDM
        // requests before the framework handles them.
        status = WdfDeviceInitAssignWdmIrpPreprocessCallback(DeviceInit, entry.Callback, entry.MajorFunction, nullptr, 0);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE<DEVICE_CONTEXT>(&attributes);
    // The cleanup callback takes back the SerialCount increment and the external naming.
    attributes.EvtCleanupCallback = EvtDeviceContextCleanup;
    attributes.ExecutionLevel = WdfExecutionLevelInheritFromParent;
    // Device scope serializes the queue callbacks that inherit it, and it supplies the lock that
    // the timers' AutomaticSerialization uses.
    attributes.SynchronizationScope = WdfSynchronizationScopeDevice;
    WDFDEVICE device = nullptr;
    status = WdfDeviceCreate(&DeviceInit, &attributes, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PDEVICE_CONTEXT context = DeviceGetContext(device);
    context->DriverObject = WdfDriverWdmGetDriverObject(Driver);
    context->Device = device;
    context->DeviceObject = WdfDeviceWdmGetDeviceObject(device);
    context->DeviceOpened = FALSE;

    WDF_DEVICE_PNP_CAPABILITIES capabilities;
    WDF_DEVICE_PNP_CAPABILITIES_INIT(&capabilities);
    capabilities.SurpriseRemovalOK = WdfTrue;
    capabilities.Address = 0xFFFFFFFF;
    capabilities.UINumber = 0xFFFFFFFF;
    WdfDeviceSetPnpCapabilities(device, &capabilities);

    if (!NT_SUCCESS(status = CreatePortQueues(device, context)) ||
        !NT_SUCCESS(status = CreatePortLocksAndTimers(device, context)) ||
        !NT_SUCCESS(status = SerialWmiRegistration(device)) ||
        !NT_SUCCESS(status = SerialDoExternalNaming(context))) {
        return status;
    }
    // The port is counted last, and the flag is set with the count, so cleanup decrements only for
    // a device whose add reached this point.
    IoGetConfigurationInformation()->SerialCount++;
    context->CountedInSerialCount = TRUE;
    if (personality.DeviceAdded != nullptr) {
        personality.DeviceAdded(context);
    }
    return STATUS_SUCCESS;
}

NTSTATUS EvtPrepareHardware(WDFDEVICE Device, WDFCMRESLIST, WDFCMRESLIST)
{
    // The serial state is reset whatever the function's setup says.
    const NTSTATUS status = SerialPersonality.UsbInit(Device);
    // UsbInit's status is returned only after the reset, so even a failed setup leaves the port
    // closed with no current read or wait-on-mask request.
    PDEVICE_CONTEXT context = DeviceGetContext(Device);
    MarkClose(context);
    context->CurrentReadRequest = nullptr;
    context->CurrentWaitOnMaskRequest = nullptr;
    context->CurrentPowerState = SERIAL_POWER_D3;
    SerialEmuInit(context);
    return status;
}

NTSTATUS EvtReleaseHardware(WDFDEVICE, WDFCMRESLIST) { return STATUS_SUCCESS; }

void EvtDeviceSurpriseRemoval(WDFDEVICE) {}

void EvtDeviceContextCleanup(WDFOBJECT Object)
{
    PDEVICE_CONTEXT context = DeviceGetContext(static_cast<WDFDEVICE>(Object));
    // The flag makes the decrement happen at most once, and only for a device that was counted.
    if (context->CountedInSerialCount) {
        IoGetConfigurationInformation()->SerialCount--;
        context->CountedInSerialCount = FALSE;
    }
    SerialUndoExternalNaming(context);
}

void DeleteFreeReadMemories(PDEVICE_CONTEXT Context)
{
    // Each memory is removed before it is deleted, so the collection never holds a deleted object.
    // The loop ends when the collection is empty.
    while (WDFOBJECT memory = WdfCollectionGetFirstItem(Context->Usb.FreeReadMemoryCollection)) {
        WdfCollectionRemove(Context->Usb.FreeReadMemoryCollection, memory);
        WdfObjectDelete(memory);
    }
}

// An open that failed part way is taken back: the port is closed again, its
// memories freed and stop and remove allowed, so that the application can
// try again and the device can go.
void UndoPartialOpen(PDEVICE_CONTEXT Context, BOOLEAN StopRemoveRefused)
{
    // The stop flag is set under ReadSyncSpinLock before anything is freed, so code reading it
    // under that lock sees the reader as stopped first.
    WdfSpinLockAcquire(Context->ReadSyncSpinLock);
    Context->Usb.ReadPipeStopped = TRUE;
    WdfSpinLockRelease(Context->ReadSyncSpinLock);
    // This is TRUE only for failures after the open refused stop and remove and touched the pipes.
    // The early failure while making memories passes FALSE.
    if (StopRemoveRefused) {
        WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(Context->Usb.BulkInputPipe), WdfIoTargetCancelSentIo);
        WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(Context->Usb.BulkOutputPipe), WdfIoTargetCancelSentIo);
    }
    MarkClose(Context);
    FlushReadMemoryCollection(Context);
    DeleteFreeReadMemories(Context);
    if (StopRemoveRefused) {
        WdfDeviceSetStaticStopRemove(Context->Device, TRUE);
    }
}

void OpenFailed(PDEVICE_CONTEXT Context, WDFREQUEST Request, NTSTATUS Status, BOOLEAN StopRemoveRefused)
{
    UndoPartialOpen(Context, StopRemoveRefused);
    // The request completes only after the undo, so a retried open finds the port closed and the
    // pool empty.
    WdfRequestComplete(Request, Status);
}

ULONG OpenReadSize(const SERIAL_USB_PART* Usb)
{
    ULONG readSize = (Usb->UsbDeviceTraits & WDF_USB_DEVICE_TRAIT_AT_HIGH_SPEED) != 0 ? kHighSpeedReadSize
                                                                                   : kFullSpeedReadSize;
    const ULONG packet = Usb->BulkInputMaxPacketSize;
    // The size is rounded up to whole packets. High speed, 6656 bytes, with 1024-byte packets
    // becomes 7 packets, 7168 bytes; with 512-byte packets it stays 6656. A packet size of zero
    // skips the division and leaves the size as it is.
    if (packet != 0) {
        // Each transfer is whole packets, so that a short packet always ends it.
        readSize = (readSize + packet - 1) / packet * packet;
    }
    return readSize;
}

// The bulk pipes' stop, reset and abort wait at most this long (relative).
constexpr LONGLONG kPipeTimeout = WDF_REL_TIMEOUT_IN_SEC(1);

void EvtDeviceFileCreate(WDFDEVICE Device, WDFREQUEST Request, WDFFILEOBJECT)
{
    PDEVICE_CONTEXT context = DeviceGetContext(Device);
    SERIAL_USB_PART* usb = &context->Usb;
    // The high-water count starts at zero for each open and is saved to the registry at close.
    usb->ReadMemoryMaxCountBuffered = 0;
    usb->ReadSize = OpenReadSize(usb);
    usb->ReadMemoryLimitNum = kReadMemoryLimit;

    // The buffer's memories, and, where two reads are always in flight
    // whether the buffer has room or not, one for each of them.
    const ULONG memories = SerialPersonality.ReaderStopsWhenFull ? kReadMemoryLimit : kReadMemoryLimit + 2;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG added = 0;
    // The loop stops at the first failure. A memory that was made but not added is deleted here,
    // and the ones already added are freed by the undo.
    for (; added < memories; ++added) {
        WDFMEMORY memory = nullptr;
        status = SerialCreateReadMemory(context, &memory);
        if (!NT_SUCCESS(status)) {
            break;
        }
        status = WdfCollectionAdd(usb->FreeReadMemoryCollection, memory);
        if (!NT_SUCCESS(status)) {
            WdfObjectDelete(memory);
            break;
        }
    }
    if (!NT_SUCCESS(status)) {
        // The limit drops to the number actually added: a failure on the tenth memory leaves nine.
        usb->ReadMemoryLimitNum = added;
        OpenFailed(context, Request, status, FALSE);
        return;
    }
    SerialComputeReadBufferSizes(context);
    SerialEmuOpen(context);

    // From here static stop and remove stay refused until close, or until a failed open allows
    // them again.
    WdfDeviceSetStaticStopRemove(Device, FALSE);
    // Both pipe targets are stopped with their sent I/O cancelled before the resets.
    // IGNORE_TARGET_STATE lets the resets reach the stopped targets, and each reset waits at most
    // one second.
    WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(usb->BulkOutputPipe), WdfIoTargetCancelSentIo);
    WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(usb->BulkInputPipe), WdfIoTargetCancelSentIo);
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_TIMEOUT | WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE);
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, kPipeTimeout);
    for (WDFUSBPIPE pipe : {usb->BulkOutputPipe, usb->BulkInputPipe}) {
        status = WdfUsbTargetPipeResetSynchronously(pipe, WDF_NO_HANDLE, &options);
        if (!NT_SUCCESS(status)) {
            OpenFailed(context, Request, status, TRUE);
            return;
        }
    }
    // Both resets have succeeded, so no pipe reset is left pending.
    usb->ResetPipePending = FALSE;
    status = WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(usb->BulkOutputPipe));
    if (NT_SUCCESS(status)) {
        // The output target is started before StartUsbRead, and a failure of either undoes the
        // whole open.
        status = StartUsbRead(context);
    }
    if (!NT_SUCCESS(status)) {
        OpenFailed(context, Request, status, TRUE);
        return;
    }
    // TXHolding is cleared and the write queue is started last, so writes begin only on a fully
    // opened port.
    context->TXHolding = 0;
    WdfIoQueueStart(context->WriteIoQueue);
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

void EvtFileClose(WDFFILEOBJECT FileObject)
{
    WDFDEVICE device = WdfFileObjectGetDevice(FileObject);
    PDEVICE_CONTEXT context = DeviceGetContext(device);
    SERIAL_USB_PART* usb = &context->Usb;
    // The port is marked closed and the power state read under WaitLock: a
    // D0 exit racing this either stopped the reader already or leaves it to
    // this close. From here the pipe-reset work item sees the port closed, so
    // none restarts the reader while its memories are freed.
    const BOOLEAN inD0 = SerialStopUsbReadAtClose(context);
    FlushReadMemoryCollection(context);
    DeleteFreeReadMemories(context);

    // The most memories ever held, and those of the open that just ended.
    ULONG most = 0;
    // The stored high-water value is replaced when it is missing or smaller. A stored 700 with 900
    // this time stores 900, while a stored 1000 is kept. The last-time value is always written.
    if (!SerialGetRegistryKeyValue(device, u"MaxCountUsbReadMemoriesBuffered", &most) ||
        most < usb->ReadMemoryMaxCountBuffered) {
        SerialPutRegistryKeyValue(device, u"MaxCountUsbReadMemoriesBuffered", usb->ReadMemoryMaxCountBuffered);
    }
    SerialPutRegistryKeyValue(device, u"MaxCountUsbReadMemoriesBufferedLastTime", usb->ReadMemoryMaxCountBuffered);

    DrainTimers(context);
    // The output pipe is stopped and aborted only in D0, and the function's ClosedInD0 hook is
    // called only in D0.
    if (inD0) {
        WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(usb->BulkOutputPipe), WdfIoTargetCancelSentIo);
        WDF_REQUEST_SEND_OPTIONS options;
        WDF_REQUEST_SEND_OPTIONS_INIT(&options,
                                      WDF_REQUEST_SEND_OPTION_TIMEOUT | WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE);
        WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, kPipeTimeout);
        NTSTATUS status = WdfUsbTargetPipeAbortSynchronously(usb->BulkOutputPipe, WDF_NO_HANDLE, &options);
        // The abort is retried only while it fails for lack of resources, up to five more times
        // 100 ms apart. That makes at most six tries, with about half a second of waiting.
        for (int retry = 0; retry < 5 && status == STATUS_INSUFFICIENT_RESOURCES; ++retry) {
            LARGE_INTEGER interval;
            interval.QuadPart = -1'000'000; // 100 ms
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
            status = WdfUsbTargetPipeAbortSynchronously(usb->BulkOutputPipe, WDF_NO_HANDLE, &options);
        }
        if (SerialPersonality.ClosedInD0 != nullptr) {
            SerialPersonality.ClosedInD0(context);
        }
    }
    // Static stop and remove are allowed again, pairing with the refusal made at open.
    WdfDeviceSetStaticStopRemove(device, TRUE);
}

} // namespace

// Driver is optional. The debug settings are read only once the driver exists, and a failed create
// leaves *Driver untouched.
NTSTATUS SerialDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath, WDFDRIVER* Driver)
{
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, EvtDeviceAdd);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.EvtCleanupCallback = EvtDriverContextCleanup;
    WDFDRIVER driver = nullptr;
    const NTSTATUS status = WdfDriverCreate(DriverObject, RegistryPath, &attributes, &config, &driver);
    if (NT_SUCCESS(status)) {
        ReadDebugSettings(driver);
        if (Driver != nullptr) {
            *Driver = driver;
        }
    }
    return status;
}

} // namespace X9TR_DRIVER_NAMESPACE
