// The serial core's test port: device add with the port's queues, locks and
// timers, preparation with the core's defaults, and open and close with a
// receive buffer of 1024 memories of 1216 bytes, as a full-speed port has.
#include "tests/serial/test_port.h"

#include "base/serial/serial.h"

namespace x9tr::test {

// One TestPortFunction for the whole process, created on first use; TestPortWorld's constructor
// resets it to its defaults.
TestPortFunction& TestFunction()
{
    static TestPortFunction function;
    return function;
}

} // namespace x9tr::test

namespace x9trsertest {

namespace {

using x9tr::test::TestFunction;

// Appends the request's control code and the routine name to Forwarded, in arrival order, so tests
// can see what reached the device.
void Record(WDFREQUEST Request, const char* routine)
{
    TestFunction().Forwarded.push_back({GetRequestContext(Request)->IoControlCode, routine});
}

// Answers a forwarded request as a device that accepted it would, or with
// the status the test asked for.
void Answer(WDFREQUEST Request, ULONG_PTR Information)
{
    auto& function = TestFunction();
    // With HoldForwarded set, the request is parked in Held uncompleted, and whoever drains Held
    // must complete it.
    if (function.HoldForwarded) {
        function.Held.push_back(Request);
        return;
    }
    PREQUEST_CONTEXT requestContext = GetRequestContext(Request);
    requestContext->Status = function.DeviceStatus;
    // Information passes only with a success status; a get answered with a failure reports 0
    // bytes.
    requestContext->Information = NT_SUCCESS(function.DeviceStatus) ? Information : 0;
    CompleteRequest(Request, requestContext->Status, requestContext->Information);
}

// The new rate is applied only when DeviceStatus is a success, so a failing device leaves
// CurrentBaud and the WMI data as they were.
void TestStartSetBaudRate(TEST_PORT_CONTEXT* Context, WDFREQUEST Request)
{
    Record(Request, "StartSetBaudRate");
    if (NT_SUCCESS(TestFunction().DeviceStatus)) {
        Context->CurrentBaud = static_cast<SERIAL_BAUD_RATE*>(GetRequestContext(Request)->Buffer)->BaudRate;
        Context->WmiCommData.BaudRate = Context->CurrentBaud;
    }
    Answer(Request, 0);
}

// Get routines fill the buffer whatever DeviceStatus is, and Answer decides whether the byte count
// goes back.
void TestStartGetBaudRate(TEST_PORT_CONTEXT* Context, WDFREQUEST Request)
{
    Record(Request, "StartGetBaudRate");
    static_cast<SERIAL_BAUD_RATE*>(GetRequestContext(Request)->Buffer)->BaudRate = Context->CurrentBaud;
    Answer(Request, sizeof(SERIAL_BAUD_RATE));
}

void TestStartSetLineControl(TEST_PORT_CONTEXT* Context, WDFREQUEST Request)
{
    Record(Request, "StartSetLineControl");
    if (NT_SUCCESS(TestFunction().DeviceStatus)) {
        // The update goes through SerialEmuUpdateLineControl rather than a plain copy into
        // LineControl.
        SerialEmuUpdateLineControl(Context, static_cast<SERIAL_LINE_CONTROL*>(GetRequestContext(Request)->Buffer));
    }
    Answer(Request, 0);
}

void TestStartGetLineControl(TEST_PORT_CONTEXT* Context, WDFREQUEST Request)
{
    Record(Request, "StartGetLineControl");
    *static_cast<SERIAL_LINE_CONTROL*>(GetRequestContext(Request)->Buffer) = Context->LineControl;
    Answer(Request, sizeof(SERIAL_LINE_CONTROL));
}

// Break state is not modeled; the request is only recorded and answered.
void TestStartSetBreakOnOff(TEST_PORT_CONTEXT*, WDFREQUEST Request)
{
    Record(Request, "StartSetBreakOnOff");
    Answer(Request, 0);
}

void TestStartSetOrClearDtrRts(TEST_PORT_CONTEXT* Context, WDFREQUEST Request)
{
    Record(Request, "StartSetOrClearDtrRts");
    if (NT_SUCCESS(TestFunction().DeviceStatus)) {
        // Each of the four codes sets or clears one bit; any other code routed here changes
        // nothing.
        switch (GetRequestContext(Request)->IoControlCode) {
        case IOCTL_SERIAL_SET_DTR: Context->ModemControl |= SERIAL_MODEM_CONTROL_DTR; break;
        case IOCTL_SERIAL_CLR_DTR: Context->ModemControl &= ~SERIAL_MODEM_CONTROL_DTR; break;
        case IOCTL_SERIAL_SET_RTS: Context->ModemControl |= SERIAL_MODEM_CONTROL_RTS; break;
        case IOCTL_SERIAL_CLR_RTS: Context->ModemControl &= ~SERIAL_MODEM_CONTROL_RTS; break;
        default: break;
        }
    }
    Answer(Request, 0);
}

void TestStartSetModemControl(TEST_PORT_CONTEXT* Context, WDFREQUEST Request)
{
    Record(Request, "StartSetModemControl");
    if (NT_SUCCESS(TestFunction().DeviceStatus)) {
        // Only the low two bits are kept: an input of 0xFF leaves ModemControl at 0x3.
        Context->ModemControl = *static_cast<PULONG>(GetRequestContext(Request)->Buffer) & 0x3;
    }
    Answer(Request, 0);
}

// Modem status comes straight from TestPortFunction, so tests set the lines the port reports.
ULONG TestGetModemStatus(TEST_PORT_CONTEXT*) { return TestFunction().ModemStatus; }

// Requests that reach the second device-control queue go to KickStarter with the device's context;
// lengths and code are not used here.
void TestEvtIoDeviceControl2nd(WDFQUEUE Queue, WDFREQUEST Request, std::size_t, std::size_t, ULONG)
{
    KickStarter(DeviceGetContext(WdfIoQueueGetDevice(Queue)), Request);
}

// A collection is created only while its slot is still null, so a second prepare keeps the
// collections already made and what they hold. Each one is parented to the device and goes with
// it.
NTSTATUS CreateCollection(WDFDEVICE Device, WDFCOLLECTION* Collection)
{
    if (*Collection != nullptr) {
        return STATUS_SUCCESS;
    }
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Device;
    return WdfCollectionCreate(&attributes, Collection);
}

NTSTATUS TestEvtPrepareHardware(WDFDEVICE Device, WDFCMRESLIST, WDFCMRESLIST)
{
    TEST_PORT_CONTEXT* context = DeviceGetContext(Device);
    SerialEmuInit(context);
    // The port counts as D3 until D0 entry sets D0.
    context->CurrentPowerState = SERIAL_POWER_D3;
    for (WDFCOLLECTION* collection :
         {&context->Usb.ReadMemoryCollection, &context->Usb.FreeReadMemoryCollection, &context->Usb.ReadRequestCollection,
          &context->Usb.PendingReadRequestCollection, &context->Usb.WriteRequestCollection}) {
        const NTSTATUS status = CreateCollection(Device, collection);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    // 64 bytes, the largest bulk packet on a full-speed USB device.
    context->Usb.BulkInputMaxPacketSize = 64;
    context->Usb.BulkOutputMaxPacketSize = 64;
    // No function behind the port: nothing is ever read from a device.
    context->Usb.ReadPipeStopped = TRUE;
    return STATUS_SUCCESS;
}

NTSTATUS TestEvtD0Entry(WDFDEVICE Device, WDF_POWER_DEVICE_STATE)
{
    DeviceGetContext(Device)->CurrentPowerState = SERIAL_POWER_D0;
    return STATUS_SUCCESS;
}

NTSTATUS TestEvtD0Exit(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState)
{
    // The framework's target state is stored as given, cast to ULONG.
    DeviceGetContext(Device)->CurrentPowerState = static_cast<ULONG>(TargetState);
    return STATUS_SUCCESS;
}

// Each open resets the buffered count, sets a read size of 1216 bytes and a limit of 1024
// memories, fills the free collection, then opens the emulation.
void TestEvtDeviceFileCreate(WDFDEVICE Device, WDFREQUEST Request, WDFFILEOBJECT)
{
    TEST_PORT_CONTEXT* context = DeviceGetContext(Device);
    context->Usb.ReadMemoryMaxCountBuffered = 0;
    context->Usb.ReadSize = 1216;
    context->Usb.ReadMemoryLimitNum = 1024;
    NTSTATUS status = STATUS_SUCCESS;
    // Allocates ReadMemoryLimitNum + 2 memories, 1026 here; the loop stops at the first failure.
    for (ULONG i = 0; i < context->Usb.ReadMemoryLimitNum + 2 && NT_SUCCESS(status); ++i) {
        WDFMEMORY memory = nullptr;
        status = SerialCreateReadMemory(context, &memory);
        if (NT_SUCCESS(status)) {
            status = WdfCollectionAdd(context->Usb.FreeReadMemoryCollection, memory);
            if (!NT_SUCCESS(status)) {
                // A memory that could not join the collection is deleted here, as nothing else
                // holds it.
                WdfObjectDelete(memory);
            }
        }
    }
    // The open fails with the first failing status; memories already added remain in
    // FreeReadMemoryCollection.
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(Request, status);
        return;
    }
    // Runs only once ReadSize and the free memories are in place.
    SerialComputeReadBufferSizes(context);
    SerialEmuOpen(context);
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

// Close undoes open: emulation closed, timers drained, read memories flushed, and every free
// memory deleted.
void TestEvtFileClose(WDFFILEOBJECT FileObject)
{
    TEST_PORT_CONTEXT* context = DeviceGetContext(WdfFileObjectGetDevice(FileObject));
    SerialEmuClose(context);
    DrainTimers(context);
    FlushReadMemoryCollection(context);
    // Takes the first item until the collection is empty, removing each one before deleting it.
    while (WDFOBJECT memory = WdfCollectionGetFirstItem(context->Usb.FreeReadMemoryCollection)) {
        WdfCollectionRemove(context->Usb.FreeReadMemoryCollection, memory);
        WdfObjectDelete(memory);
    }
}

NTSTATUS CreateQueue(WDFDEVICE Device, PWDF_IO_QUEUE_CONFIG Config, WDFQUEUE* Queue)
{
    return WdfIoQueueCreate(Device, Config, WDF_NO_OBJECT_ATTRIBUTES, Queue);
}

// Device add gives the port its power callbacks, its name, file create and close, the per-request
// context, and the device context. It then creates the queues, the spin and wait locks and the two
// read timers.
NTSTATUS TestEvtDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT DeviceInit)
{
    WDF_PNPPOWER_EVENT_CALLBACKS callbacks;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&callbacks);
    callbacks.EvtDevicePrepareHardware = TestEvtPrepareHardware;
    callbacks.EvtDeviceD0Entry = TestEvtD0Entry;
    callbacks.EvtDeviceD0Exit = TestEvtD0Exit;
    WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &callbacks);
    // The framework allows only one open handle at a time on an exclusive device.
    WdfDeviceInitSetExclusive(DeviceInit, TRUE);

    UNICODE_STRING name;
    RtlInitUnicodeString(&name, x9tr::test::TestPortName);
    // The name lets FileHandle::Open reach the port by TestPortName.
    NTSTATUS status = WdfDeviceInitAssignName(DeviceInit, &name);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WDF_FILEOBJECT_CONFIG fileConfig;
    WDF_FILEOBJECT_CONFIG_INIT(&fileConfig, TestEvtDeviceFileCreate, TestEvtFileClose, nullptr);
    WdfDeviceInitSetFileObjectConfig(DeviceInit, &fileConfig, WDF_NO_OBJECT_ATTRIBUTES);
    WDF_OBJECT_ATTRIBUTES requestAttributes;
    // Every request carries a REQUEST_CONTEXT, which GetRequestContext reads for the code, buffer,
    // status and information.
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE<REQUEST_CONTEXT>(&requestAttributes);
    WdfDeviceInitSetRequestAttributes(DeviceInit, &requestAttributes);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE<TEST_PORT_CONTEXT>(&attributes);
    // Device scope makes the framework serialize the device's queue callbacks under one
    // device-wide lock.
    attributes.SynchronizationScope = WdfSynchronizationScopeDevice;
    WDFDEVICE device = nullptr;
    status = WdfDeviceCreate(&DeviceInit, &attributes, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    TEST_PORT_CONTEXT* context = DeviceGetContext(device);
    context->Device = device;
    context->DeviceObject = WdfDeviceWdmGetDeviceObject(device);

    WDF_IO_QUEUE_CONFIG config;
    // The default queue is parallel and takes device control and internal device control requests.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    config.EvtIoDeviceControl = EvtIoDeviceControl;
    config.EvtIoInternalDeviceControl = EvtIoInternalDeviceControl;
    config.EvtIoStop = EvtIoDefaultStop;
    config.EvtIoResume = EvtIoDefaultResume;
    WDFQUEUE defaultQueue = nullptr;
    if (!NT_SUCCESS(status = CreateQueue(device, &config, &defaultQueue))) {
        return status;
    }
    // The write queue is sequential, so one write runs at a time; dispatching routes every write
    // request to it.
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchSequential);
    config.EvtIoWrite = EvtIoWrite;
    config.EvtIoStop = EvtIoWriteStop;
    config.EvtIoResume = EvtIoWriteResume;
    if (!NT_SUCCESS(status = CreateQueue(device, &config, &context->WriteIoQueue)) ||
        !NT_SUCCESS(status = WdfDeviceConfigureRequestDispatching(device, context->WriteIoQueue, WdfRequestTypeWrite))) {
        return status;
    }
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchSequential);
    // Read requests are routed to this sequential queue, which has no callbacks set.
    if (!NT_SUCCESS(status = CreateQueue(device, &config, &context->ReadIoQueue)) ||
        !NT_SUCCESS(status = WdfDeviceConfigureRequestDispatching(device, context->ReadIoQueue, WdfRequestTypeRead))) {
        return status;
    }
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchSequential);
    // No request type is routed to this queue here; its requests go on to
    // TestEvtIoDeviceControl2nd.
    config.EvtIoDeviceControl = TestEvtIoDeviceControl2nd;
    if (!NT_SUCCESS(status = CreateQueue(device, &config, &context->DeviceControl2IoQueue))) {
        return status;
    }

    WDF_OBJECT_ATTRIBUTES lockAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&lockAttributes);
    // Locks and timers are parented to the device and deleted with it.
    lockAttributes.ParentObject = device;
    for (WDFSPINLOCK* lock : {&context->ReadSyncSpinLock, &context->WriteSyncSpinLock, &context->SyncSpinLock,
                              &context->WaitMaskSyncSpinLock}) {
        if (!NT_SUCCESS(status = WdfSpinLockCreate(&lockAttributes, lock))) {
            return status;
        }
    }
    if (!NT_SUCCESS(status = WdfWaitLockCreate(&lockAttributes, &context->WaitLock))) {
        return status;
    }
    WDF_TIMER_CONFIG timerConfig;
    // One timer for the total read timeout and one for the interval timeout, both with callbacks
    // from the shared serial code.
    WDF_TIMER_CONFIG_INIT(&timerConfig, EvtReadRequestTotalTimerFunc);
    if (!NT_SUCCESS(status = WdfTimerCreate(&timerConfig, &lockAttributes, &context->ReadRequestTotalTimer))) {
        return status;
    }
    WDF_TIMER_CONFIG_INIT(&timerConfig, EvtReadRequestIntervalTimerFunc);
    return WdfTimerCreate(&timerConfig, &lockAttributes, &context->ReadRequestIntervalTimer);
}

NTSTATUS TestPortDriverEntry(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath)
{
    WDF_DRIVER_CONFIG config;
    // Only the device-add callback is set, and no driver handle is kept.
    WDF_DRIVER_CONFIG_INIT(&config, TestEvtDeviceAdd);
    return WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
}

} // namespace

// A function that carries the settings to a device (recorded, answered as
// the test asks) and reports line state, as the modem does; the test port
// has a frame of its own, so the frame's members are not used.
const SERIAL_PERSONALITY SerialPersonality = {
    .EvtIoDeviceControl2nd = TestEvtIoDeviceControl2nd,
    .StartSetBaudRate = TestStartSetBaudRate,
    .StartGetBaudRate = TestStartGetBaudRate,
    .StartSetLineControl = TestStartSetLineControl,
    .StartGetLineControl = TestStartGetLineControl,
    .StartSetBreakOnOff = TestStartSetBreakOnOff,
    .StartSetOrClearDtrRts = TestStartSetOrClearDtrRts,
    .StartSetModemControl = TestStartSetModemControl,
    .GetModemStatus = TestGetModemStatus,
    .ReportsLineState = TRUE,
};

} // namespace x9trsertest

namespace x9tr::test {

// TestPortWorld adds this image to the machine's ExtraImages, so the port's driver loads as
// "X9TRtestser".
platform::pnp::DriverImage TestPortImage() { return {u"X9TRtestser", x9trsertest::TestPortDriverEntry}; }

platform::pnp::Manifest TestPortManifest()
{
    // The class GUID is the Ports device class; the single hardware ID is interface 00 of a USB
    // device.
    return platform::pnp::Manifest{u"X9TRtestser", u"{4d36e978-e325-11ce-bfc1-08002be10318}",
                                   {u"USB\\Vid_0abc&Pid_1d2e&Mi_00"}, "test"};
}

} // namespace x9tr::test
