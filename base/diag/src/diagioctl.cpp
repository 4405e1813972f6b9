// The diagnostic port's vendor control codes, which the handset vendor's PC
// tools send: the driver's identity and service key, the power states the
// port last recorded, and two notification requests a tool leaves pending.
// A held wait-notification ends when the default queue is purged or when the
// tool cancels it; a held device notification only when the tool cancels it
// (or closes its handle). All of them work only while the device's
// EnableExtraIO switch is on; otherwise they are refused like unknown codes.
#include "base/diag/src/diag.h"

#include <cstring>

namespace x9trmdlm {

namespace {

// The driver's registry path, shared by every port of the driver.
WDFSTRING ServiceKeyString;

// Framework device power state of a device being removed for good.
constexpr ULONG kPowerD3Final = 5;

void Complete(WDFREQUEST Request, NTSTATUS Status)
{
    PREQUEST_CONTEXT requestContext = GetRequestContext(Request);
    requestContext->Status = Status;
    CompleteRequest(Request, Status, requestContext->Information);
}

// The held-request field of each kind of notification.
WDFREQUEST* WaitNotifyField(PDIAG_DEVICE_CONTEXT Context) { return &Context->Usb.HeldWaitNotifyRequest; }
WDFREQUEST* DevNotifyField(PDIAG_DEVICE_CONTEXT Context) { return &Context->Usb.HeldDevNotifyRequest; }

BOOLEAN IsHeld(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST* Field, WDFREQUEST Request)
{
    WdfSpinLockAcquire(Context->SyncSpinLock);
    const BOOLEAN held = Request != nullptr && *Field == Request ? TRUE : FALSE;
    WdfSpinLockRelease(Context->SyncSpinLock);
    return held;
}

// Takes the request out of its held field, if it is still the one held.
// Whoever takes it completes it, so that a purge and a cancel that meet end
// it once: the one that comes second finds it gone.
BOOLEAN TakeHeld(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST* Field, WDFREQUEST Request)
{
    WdfSpinLockAcquire(Context->SyncSpinLock);
    const BOOLEAN taken = Request != nullptr && *Field == Request ? TRUE : FALSE;
    if (taken) {
        *Field = nullptr;
    }
    WdfSpinLockRelease(Context->SyncSpinLock);
    return taken;
}

// A notification request is held until it ends in one of the ways of its
// kind; a second one while one is held is refused with the value 2 in its
// buffer (and 4 bytes reported for the wait-notify).
void HoldNotification(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request, WDFREQUEST* Field,
                      PFN_WDF_REQUEST_CANCEL CancelRoutine, ULONG_PTR RefusedInformation)
{
    PREQUEST_CONTEXT requestContext = GetRequestContext(Request);
    PVOID buffer = nullptr;
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(Request, sizeof(ULONG), &buffer, nullptr);
    if (!NT_SUCCESS(status)) {
        Complete(Request, status);
        return;
    }
    if (Context->CurrentPowerState == kPowerD3Final) {
        Complete(Request, STATUS_UNSUCCESSFUL);
        return;
    }
    BOOLEAN refused = FALSE;
    BOOLEAN cancelled = FALSE;
    WdfSpinLockAcquire(Context->SyncSpinLock);
    if (*Field != nullptr) {
        refused = TRUE;
    } else {
        requestContext->Buffer = buffer;
        if (NT_SUCCESS(SetCancelRoutine(Request, CancelRoutine))) {
            *Field = Request;
        } else {
            // Cancelled before it could be held: it ends now, as its cancel routine would end it.
            cancelled = TRUE;
        }
    }
    WdfSpinLockRelease(Context->SyncSpinLock);
    if (refused) {
        const ULONG alreadyHeld = kNotifyAlreadyHeld;
        std::memcpy(buffer, &alreadyHeld, sizeof(alreadyHeld));
        requestContext->Information = RefusedInformation;
        Complete(Request, STATUS_UNSUCCESSFUL);
    } else if (cancelled) {
        Complete(Request, STATUS_CANCELLED);
    }
}

// The tool cancelled a held notification (or closed its handle).
void CancelHeldNotification(WDFREQUEST Request, WDFREQUEST* (*FieldOf)(PDIAG_DEVICE_CONTEXT))
{
    WDFQUEUE queue = WdfRequestGetIoQueue(Request);
    if (queue == nullptr) {
        return; // already being completed
    }
    PDIAG_DEVICE_CONTEXT context = GetDiagDeviceContext(WdfIoQueueGetDevice(queue));
    if (!TakeHeld(context, FieldOf(context), Request)) {
        return; // a purge ended it first
    }
    ClearCancelRoutine(Request);
    Complete(Request, STATUS_CANCELLED);
}

// A queue's suspend puts the cancel routine aside and keeps the request; its
// resume arms the routine again, or, if the tool cancelled the request
// meanwhile, ends it as cancelled.
BOOLEAN StopOrResumeHeldNotification(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request, WDFREQUEST* Field, BOOLEAN Stop)
{
    if (!IsHeld(Context, Field, Request)) {
        return FALSE;
    }
    PREQUEST_CONTEXT requestContext = GetRequestContext(Request);
    if (Stop) {
        requestContext->SavedCancelRoutine = requestContext->CancelRoutine;
        ClearCancelRoutine(Request);
        WdfRequestStopAcknowledge(Request, FALSE);
        return TRUE;
    }
    const PFN_WDF_REQUEST_CANCEL saved = requestContext->SavedCancelRoutine;
    requestContext->SavedCancelRoutine = nullptr;
    if (saved != nullptr && !NT_SUCCESS(SetCancelRoutine(Request, saved)) && TakeHeld(Context, Field, Request)) {
        Complete(Request, STATUS_CANCELLED);
    }
    return TRUE;
}

NTSTATUS SystemPower(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request)
{
    // Input and output share the one system buffer: byte 0 selects, byte 1 answers.
    PUCHAR buffer = nullptr;
    NTSTATUS status = WdfRequestRetrieveInputBuffer(Request, 2, reinterpret_cast<PVOID*>(&buffer), nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    switch (buffer[0]) {
    case 0: buffer[1] = static_cast<UCHAR>(Context->Usb.SystemPowerState & 0xFF); break;
    case 1: buffer[1] = Context->Usb.PowerOffPending; break;
    default: buffer[1] = 0xFF; break;
    }
    // Two bytes answer, but never more than the caller's output buffer holds.
    WDF_REQUEST_PARAMETERS parameters;
    WDF_REQUEST_PARAMETERS_INIT(&parameters);
    WdfRequestGetParameters(Request, &parameters);
    const std::size_t output = parameters.Parameters.DeviceIoControl.OutputBufferLength;
    GetRequestContext(Request)->Information = output < 2 ? output : 2;
    return STATUS_SUCCESS;
}

NTSTATUS DevicePower(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request)
{
    PVOID buffer = nullptr;
    const NTSTATUS status = WdfRequestRetrieveOutputBuffer(Request, sizeof(ULONG), &buffer, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::memcpy(buffer, &Context->Usb.DevicePowerState, sizeof(ULONG));
    GetRequestContext(Request)->Information = sizeof(ULONG);
    return STATUS_SUCCESS;
}

NTSTATUS DriverId(WDFREQUEST Request)
{
    PVOID buffer = nullptr;
    const NTSTATUS status = WdfRequestRetrieveOutputBuffer(Request, sizeof(kDiagDriverId), &buffer, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::memcpy(buffer, kDiagDriverId, sizeof(kDiagDriverId));
    GetRequestContext(Request)->Information = sizeof(kDiagDriverId);
    return STATUS_SUCCESS;
}

NTSTATUS ServiceKey(WDFREQUEST Request)
{
    UNICODE_STRING key;
    WdfStringGetUnicodeString(ServiceKeyString, &key);
    // The ANSI string with its NUL: asked for under a multibyte code page,
    // one byte a character otherwise.
    const ULONG size = NlsMbCodePageTag ? RtlxUnicodeStringToAnsiSize(&key) : (key.Length + sizeof(WCHAR)) / sizeof(WCHAR);
    if (size > 0xFFFF) {
        return STATUS_UNSUCCESSFUL;
    }
    PVOID buffer = nullptr;
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(Request, size, &buffer, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ANSI_STRING ansi{0, static_cast<USHORT>(size), static_cast<PCHAR>(buffer)};
    status = RtlUnicodeStringToAnsiString(&ansi, &key, FALSE);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    GetRequestContext(Request)->Information = size;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS DiagCreateServiceKeyString(WDFDRIVER Driver, PCUNICODE_STRING RegistryPath)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Driver;
    return WdfStringCreate(RegistryPath, &attributes, &ServiceKeyString);
}

void DiagVendorDeviceControl(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request, ULONG IoControlCode)
{
    if (Context->Usb.EnableExtraIO == 0) {
        // Without the switch these are unknown codes.
        Complete(Request, STATUS_INVALID_PARAMETER);
        return;
    }
    switch (IoControlCode) {
    case IOCTL_X9TRUSB_DEVICE_NOTIFY:
        HoldNotification(Context, Request, DevNotifyField(Context), EvtX9trUsbDevNotifyCancel, 0);
        return;
    case IOCTL_X9TRSER_WAIT_NOTIFY:
        HoldNotification(Context, Request, WaitNotifyField(Context), EvtX9trSerWaitNotifyCancel, sizeof(ULONG));
        return;
    case IOCTL_X9TRSER_DUN_COMPAT:
        Complete(Request, STATUS_NOT_SUPPORTED);
        return;
    case IOCTL_X9TRUSB_SYSTEM_POWER:
        Complete(Request, SystemPower(Context, Request));
        return;
    case IOCTL_X9TRUSB_DEVICE_POWER:
        Complete(Request, DevicePower(Context, Request));
        return;
    case IOCTL_X9TRSER_DRIVER_ID:
        Complete(Request, DriverId(Request));
        return;
    case IOCTL_X9TRSER_GET_SERVICE_KEY:
        Complete(Request, ServiceKey(Request));
        return;
    default:
        // The two encapsulated-command codes among them: the port carries no CDC commands.
        Complete(Request, STATUS_INVALID_PARAMETER);
        return;
    }
}

void EvtX9trSerWaitNotifyCancel(WDFREQUEST Request) { CancelHeldNotification(Request, WaitNotifyField); }

void EvtX9trUsbDevNotifyCancel(WDFREQUEST Request) { CancelHeldNotification(Request, DevNotifyField); }

BOOLEAN StopOrResumeX9trSerWaitNotify(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request, BOOLEAN Stop)
{
    return StopOrResumeHeldNotification(Context, Request, WaitNotifyField(Context), Stop);
}

BOOLEAN StopOrResumeX9trUsbDevNotify(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request, BOOLEAN Stop)
{
    return StopOrResumeHeldNotification(Context, Request, DevNotifyField(Context), Stop);
}

BOOLEAN StopX9trSerWaitNotify(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request, ULONG ActionFlags)
{
    if ((ActionFlags & WdfRequestStopActionSuspend) != 0) {
        return StopOrResumeX9trSerWaitNotify(Context, Request, TRUE);
    }
    if (!IsHeld(Context, WaitNotifyField(Context), Request)) {
        return FALSE;
    }
    // A purge (the device is going) ends the wait with the value 1, unless a
    // cancel took it first.
    if ((ActionFlags & WdfRequestStopActionPurge) != 0 && TakeHeld(Context, WaitNotifyField(Context), Request)) {
        ClearCancelRoutine(Request);
        PREQUEST_CONTEXT requestContext = GetRequestContext(Request);
        const ULONG purged = kNotifyPurged;
        std::memcpy(requestContext->Buffer, &purged, sizeof(purged));
        requestContext->Information = sizeof(ULONG);
        Complete(Request, requestContext->Status);
    }
    return TRUE;
}

BOOLEAN StopX9trUsbDevNotify(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request, ULONG ActionFlags)
{
    // Suspend or purge, the device notification stays held: only the tool ends it.
    if (!StopOrResumeX9trUsbDevNotify(Context, Request, TRUE)) {
        return FALSE;
    }
    if ((ActionFlags & WdfRequestStopActionSuspend) == 0) {
        // A purge has no resume after it: the request must stay cancelable,
        // or the tool could neither cancel it nor close its handle, and the
        // device's removal would wait for it for ever.
        GetRequestContext(Request)->SavedCancelRoutine = nullptr;
        if (!NT_SUCCESS(SetCancelRoutine(Request, EvtX9trUsbDevNotifyCancel)) &&
            TakeHeld(Context, DevNotifyField(Context), Request)) {
            Complete(Request, STATUS_CANCELLED);
        }
    }
    return TRUE;
}

BOOLEAN ResumeX9trSerWaitNotify(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request)
{
    return StopOrResumeX9trSerWaitNotify(Context, Request, FALSE);
}

BOOLEAN ResumeX9trUsbDevNotify(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request)
{
    return StopOrResumeX9trUsbDevNotify(Context, Request, FALSE);
}

BOOLEAN DiagStopHeldRequest(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request, ULONG ActionFlags)
{
    return StopX9trSerWaitNotify(Context, Request, ActionFlags) || StopX9trUsbDevNotify(Context, Request, ActionFlags)
               ? TRUE
               : FALSE;
}

BOOLEAN DiagResumeHeldRequest(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request)
{
    return ResumeX9trSerWaitNotify(Context, Request) || ResumeX9trUsbDevNotify(Context, Request) ? TRUE : FALSE;
}

// The diagnostic port: a CDC MDLM function with no line behind it. Settings
// are kept by the port, nothing reports errors or modem lines, reading from
// the handset stops while the buffer is full, a write of whole packets may
// end with its last byte alone, and the vendor codes above are answered.
const SERIAL_PERSONALITY SerialPersonality = {
    .DeviceNameBase = u"X9TRmdlm",
    .UsbInit = DiagUsbInit,
    .EvtDeviceD0Entry = DiagEvtDeviceD0Entry,
    .EvtDeviceD0Exit = DiagEvtDeviceD0Exit,
    .DeviceAdded = DiagReadRegistrySwitches,
    .ClosedInD0 = nullptr,
    .EvtIoDeviceControl2nd = nullptr,
    .EvtIoDeviceControl2ndStop = nullptr,
    .EvtIoDeviceControl2ndResume = nullptr,
    .StartSetBaudRate = SerialEmuStartSetBaudRate,
    .StartGetBaudRate = SerialEmuStartGetBaudRate,
    .StartSetLineControl = SerialEmuStartSetLineControl,
    .StartGetLineControl = SerialEmuStartGetLineControl,
    .StartSetBreakOnOff = SerialEmuStartSetBreakOnOff,
    .StartSetOrClearDtrRts = SerialEmuStartSetOrClearDtrRts,
    .StartSetModemControl = SerialEmuStartSetModemControl,
    .GetModemStatus = SerialEmuGetModemStatus,
    .ReportsLineState = FALSE,
    .ReaderStopsWhenFull = TRUE,
    .SendLastByteSeparately = DiagSendLastByteSeparately,
    .RefusedTimeoutsTrace = "IOCTL_SERIAL_SET_TIMEOUTS:STATUS_INVALID_PARAMETER\r\n",
    .VendorDeviceControl = DiagVendorDeviceControl,
    .StopHeldRequest = DiagStopHeldRequest,
    .ResumeHeldRequest = DiagResumeHeldRequest,
};

} // namespace x9trmdlm
