// Control dispatch: every device control and internal device control the
// port receives arrives on its default queue and is answered here at once,
// forwarded to DeviceControl2IoQueue for the function to carry to the
// device, or left pending (wait-on-mask, immediate character).
#include "base/serial/serial.h"

#include <cstring>

namespace X9TR_DRIVER_NAMESPACE {

namespace {

// Handles the serial device controls and internal device controls that arrive on the port's
// default queue, once a request passes the open and error-abort checks. Input and Output fetch a
// request's buffers, and when a buffer is too short they complete the request themselves. Finish
// completes a request only after writing its status and information into the request context.
// Forward hands the buffer to the function's start routine through the request context. The stop
// and resume callbacks first offer each held request to the wait-on-mask path, then to the
// immediate-character path, and then to the function.
PDEVICE_CONTEXT QueueContext(WDFQUEUE Queue) { return DeviceGetContext(WdfIoQueueGetDevice(Queue)); }

// On any failure status the request completes with zero information, so a caller may pass its
// success size unchanged: Finish(r, STATUS_INVALID_PARAMETER, 4) records and completes with 0. The
// request context then holds the same status and information that the completion used.
void Finish(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information)
{
    PREQUEST_CONTEXT requestContext = GetRequestContext(Request);
    requestContext->Status = Status;
    requestContext->Information = NT_SUCCESS(Status) ? Information : 0;
    CompleteRequest(Request, Status, requestContext->Information);
}

// The input buffer of at least Size bytes; on failure the request is
// completed with the retrieval status.
template <class T>
T* Input(WDFREQUEST Request, std::size_t Size = sizeof(T))
{
    PVOID buffer = nullptr;
    // A null return means the request is already completed with the retrieval status, so every
    // caller stops at once and must not touch the request again.
    const NTSTATUS status = WdfRequestRetrieveInputBuffer(Request, Size, &buffer, nullptr);
    if (!NT_SUCCESS(status)) {
        Finish(Request, status, 0);
        return nullptr;
    }
    return static_cast<T*>(buffer);
}

// This works like Input for the output buffer. Length, when given, receives the buffer's real
// size, which may be larger than Size.
template <class T>
T* Output(WDFREQUEST Request, std::size_t Size = sizeof(T), std::size_t* Length = nullptr)
{
    PVOID buffer = nullptr;
    const NTSTATUS status = WdfRequestRetrieveOutputBuffer(Request, Size, &buffer, Length);
    if (!NT_SUCCESS(status)) {
        Finish(Request, status, 0);
        return nullptr;
    }
    return static_cast<T*>(buffer);
}

// A code the function carries to the device: its buffer is kept in the
// request context and the request goes on to DeviceControl2IoQueue. A port
// without that queue keeps its settings itself (SerialPersonality): its
// start routine answers from the port's state at once.
void Forward(PDEVICE_CONTEXT Context, WDFREQUEST Request, PVOID Buffer, PFN_SERIAL_START_ROUTINE StartRoutine)
{
    // The buffer is stored before either path is taken, so the start routine finds it in the
    // request context. It is null for codes that carry no buffer, such as break on and off.
    GetRequestContext(Request)->Buffer = Buffer;
    if (Context->DeviceControl2IoQueue == nullptr) {
        StartRoutine(Context, Request);
        return;
    }
    ForwardRequest(Context, Request, Context->DeviceControl2IoQueue, StartRoutine);
}

// If the input buffer is shorter than T, Input completes the request and nothing is forwarded.
template <class T>
void ForwardInput(PDEVICE_CONTEXT Context, WDFREQUEST Request, PFN_SERIAL_START_ROUTINE StartRoutine)
{
    if (T* buffer = Input<T>(Request)) {
        Forward(Context, Request, buffer, StartRoutine);
    }
}

// Copies exactly sizeof(T) bytes and reports that size, even when the caller's buffer is larger. A
// short buffer completes with Output's failure status instead.
template <class T>
void CopyOut(WDFREQUEST Request, const T& Value)
{
    if (T* buffer = Output<T>(Request)) {
        std::memcpy(buffer, &Value, sizeof(T));
        Finish(Request, STATUS_SUCCESS, sizeof(T));
    }
}

// Only the handshake mode of the DTR field counts here; in the control or disabled modes the line
// is left to set and clear requests.
BOOLEAN DtrHandshake(PDEVICE_CONTEXT Context)
{
    return (Context->HandFlow.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE ? TRUE : FALSE;
}

// RTS handshake and transmit toggle each drive the line by the port's own rules, so either mode
// refuses requests to set or clear RTS.
BOOLEAN RtsHandshakeOrToggle(PDEVICE_CONTEXT Context)
{
    const ULONG rts = Context->HandFlow.FlowReplace & SERIAL_RTS_MASK;
    return rts == SERIAL_RTS_HANDSHAKE || rts == SERIAL_TRANSMIT_TOGGLE ? TRUE : FALSE;
}

// This runs before any check, so whichever path completes the request finds its type and code set,
// starting from success with zero information.
void FillRequestContext(WDFREQUEST Request, ULONG RequestType, ULONG IoControlCode)
{
    PREQUEST_CONTEXT requestContext = GetRequestContext(Request);
    requestContext->RequestType = RequestType;
    requestContext->IoControlCode = IoControlCode;
    requestContext->Information = 0;
    requestContext->Status = STATUS_SUCCESS;
}

} // namespace

void EvtIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, std::size_t, std::size_t, ULONG IoControlCode)
{
    PDEVICE_CONTEXT context = QueueContext(Queue);
    FillRequestContext(Request, SERIAL_REQUEST_DEVICE_CONTROL, IoControlCode);
    // On any status other than success from a reject check, the callback returns without touching
    // the request again. The not-opened check runs before the error-abort check.
    if (RejectIfNotOpened(context, Request) != STATUS_SUCCESS) {
        return;
    }
    if (RejectIfErrorAbort(context, Request) != STATUS_SUCCESS) {
        return;
    }
    const SERIAL_PERSONALITY& personality = SerialPersonality;

    switch (IoControlCode) {
    case IOCTL_SERIAL_SET_BAUD_RATE:
        ForwardInput<SERIAL_BAUD_RATE>(context, Request, personality.StartSetBaudRate);
        break;

    case IOCTL_SERIAL_SET_QUEUE_SIZE:
        // Only InSize is used, to let the read buffer grow. The output size in the request is
        // never read.
        if (auto* size = Input<SERIAL_QUEUE_SIZE>(Request)) {
            Finish(Request, SerialGrowReadBuffer(context, size->InSize), 0);
        }
        break;

    case IOCTL_SERIAL_SET_LINE_CONTROL:
        ForwardInput<SERIAL_LINE_CONTROL>(context, Request, personality.StartSetLineControl);
        break;

    case IOCTL_SERIAL_SET_BREAK_ON:
    case IOCTL_SERIAL_SET_BREAK_OFF:
        Forward(context, Request, nullptr, personality.StartSetBreakOnOff);
        break;

    case IOCTL_SERIAL_IMMEDIATE_CHAR:
        if (auto* character = Input<UCHAR>(Request)) {
            GetRequestContext(Request)->Buffer = character;
            // The request is not forwarded: from here the immediate-character path owns it and may
            // keep it pending, and the stop and resume callbacks below find it there.
            StartImmediateChar(context, Request);
        }
        break;

    case IOCTL_SERIAL_SET_TIMEOUTS:
        if (auto* timeouts = Input<SERIAL_TIMEOUTS>(Request)) {
            Finish(Request, SerialSetTimeouts(context, timeouts), 0);
        }
        break;

    case IOCTL_SERIAL_GET_TIMEOUTS:
        CopyOut(Request, context->Timeouts);
        break;

    case IOCTL_SERIAL_SET_DTR:
    case IOCTL_SERIAL_CLR_DTR:
        // Under DTR handshake the line belongs to the receive flow control.
        if (DtrHandshake(context)) {
            Finish(Request, STATUS_INVALID_PARAMETER, 0);
        } else {
            Forward(context, Request, nullptr, personality.StartSetOrClearDtrRts);
        }
        break;

    case IOCTL_SERIAL_RESET_DEVICE:
        // The request is accepted with nothing done to the port.
        Finish(Request, STATUS_SUCCESS, 0);
        break;

    case IOCTL_SERIAL_SET_RTS:
    case IOCTL_SERIAL_CLR_RTS:
        if (RtsHandshakeOrToggle(context)) {
            Finish(Request, STATUS_INVALID_PARAMETER, 0);
        } else {
            Forward(context, Request, nullptr, personality.StartSetOrClearDtrRts);
        }
        break;

    case IOCTL_SERIAL_SET_XOFF:
        Finish(Request, SerialSetXoff(context), 0);
        break;

    case IOCTL_SERIAL_SET_XON:
        Finish(Request, SerialSetXon(context), 0);
        break;

    case IOCTL_SERIAL_GET_WAIT_MASK:
        CopyOut(Request, context->WaitMask);
        break;

    case IOCTL_SERIAL_SET_WAIT_MASK:
        if (auto* mask = Input<ULONG>(Request)) {
            Finish(Request, SetMask(context, *mask), 0);
        }
        break;

    case IOCTL_SERIAL_WAIT_ON_MASK:
        if (auto* events = Output<ULONG>(Request)) {
            GetRequestContext(Request)->Buffer = events;
            // The events buffer, at least one ULONG, stays in the request context until the wait
            // ends, so the request may remain pending after this callback returns.
            StartWaitOnMask(context, Request);
        }
        break;

    case IOCTL_SERIAL_PURGE:
        if (auto* mask = Input<ULONG>(Request)) {
            const ULONG all = SERIAL_PURGE_TXABORT | SERIAL_PURGE_RXABORT | SERIAL_PURGE_TXCLEAR | SERIAL_PURGE_RXCLEAR;
            // Zero, or any bit outside the four purge flags, refuses the whole request. For
            // example, RXCLEAR alone passes, but RXCLEAR plus any other bit fails. On success the
            // request reports sizeof(ULONG).
            if (*mask == 0 || (*mask & ~all) != 0) {
                Finish(Request, STATUS_INVALID_PARAMETER, 0);
            } else {
                Finish(Request, Purge(context, *mask), sizeof(ULONG));
            }
        }
        break;

    case IOCTL_SERIAL_GET_BAUD_RATE:
        if (auto* rate = Output<SERIAL_BAUD_RATE>(Request)) {
            // rate is the buffer that the start routine fills with the device's answer.
            Forward(context, Request, rate, personality.StartGetBaudRate);
        }
        break;

    case IOCTL_SERIAL_GET_LINE_CONTROL: {
        std::size_t length = 0;
        if (auto* lineControl = Output<SERIAL_LINE_CONTROL>(Request, sizeof(SERIAL_LINE_CONTROL), &length)) {
            // Whatever the device answers, the rest of a larger buffer is zero.
            std::memset(lineControl, 0, length);
            Forward(context, Request, lineControl, personality.StartGetLineControl);
        }
        break;
    }

    case IOCTL_SERIAL_GET_CHARS:
        CopyOut(Request, context->SpecialChars);
        break;

    case IOCTL_SERIAL_SET_CHARS:
        if (auto* chars = Input<SERIAL_CHARS>(Request)) {
            Finish(Request, SerialEmuSetChars(context, chars), 0);
        }
        break;

    case IOCTL_SERIAL_GET_HANDFLOW:
        CopyOut(Request, context->HandFlow);
        break;

    case IOCTL_SERIAL_SET_HANDFLOW:
        if (auto* handFlow = Input<SERIAL_HANDFLOW>(Request)) {
            Finish(Request, SerialSetHandFlow(context, handFlow), 0);
        }
        break;

    case IOCTL_SERIAL_GET_MODEMSTATUS:
        if (auto* status = Output<ULONG>(Request)) {
            *status = personality.GetModemStatus(context);
            Finish(Request, STATUS_SUCCESS, sizeof(ULONG));
        }
        break;

    case IOCTL_SERIAL_GET_COMMSTATUS:
        if (auto* status = Output<SERIAL_STATUS>(Request)) {
            Finish(Request, SerialGetCommStatus(context, status), sizeof(SERIAL_STATUS));
        }
        break;

    case IOCTL_SERIAL_XOFF_COUNTER:
        // The size is checked first so that a short buffer fails with its own retrieval status; a
        // buffer of full size is refused anyway.
        if (Input<SERIAL_XOFF_COUNTER>(Request) != nullptr) {
            Finish(Request, STATUS_INVALID_PARAMETER, 0);
        }
        break;

    case IOCTL_SERIAL_GET_PROPERTIES:
        if (auto* properties = Output<SERIAL_COMMPROP>(Request)) {
            Finish(Request, SerialGetProperties(context, properties), sizeof(SERIAL_COMMPROP));
        }
        break;

    case IOCTL_SERIAL_GET_DTRRTS:
        // Only the DTR and RTS state bits are reported, whatever other bits ModemControl holds.
        CopyOut(Request, context->ModemControl & (SERIAL_DTR_STATE | SERIAL_RTS_STATE));
        break;

    case IOCTL_SERIAL_LSRMST_INSERT:
        // Only "no insertion" is offered: the port never rewrites received data.
        if (auto* escape = Input<UCHAR>(Request)) {
            Finish(Request, *escape == 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER, 0);
        }
        break;

    case IOCTL_SERIAL_CONFIG_SIZE:
        // The configuration size is always reported as zero.
        CopyOut(Request, ULONG{0});
        break;

    case IOCTL_SERIAL_GET_STATS: {
        // Completions change the counters, under SyncSpinLock.
        WdfSpinLockAcquire(context->SyncSpinLock);
        // The stats are copied to a local under the lock, so the lock is released before the
        // output buffer is fetched and the request completed.
        const SERIALPERF_STATS stats = context->PerfStats;
        WdfSpinLockRelease(context->SyncSpinLock);
        CopyOut(Request, stats);
        break;
    }

    case IOCTL_SERIAL_CLEAR_STATS:
        Finish(Request, SerialClearStats(context), 0);
        break;

    case IOCTL_SERIAL_GET_MODEM_CONTROL:
        CopyOut(Request, context->ModemControl);
        break;

    case IOCTL_SERIAL_SET_MODEM_CONTROL:
        ForwardInput<ULONG>(context, Request, personality.StartSetModemControl);
        break;

    case IOCTL_SERIAL_SET_FIFO_CONTROL:
        // A FIFO setting of the right size is accepted and ignored.
        if (Input<ULONG>(Request) != nullptr) {
            Finish(Request, STATUS_SUCCESS, 0);
        }
        break;

    default:
        // Outside the serial range, or a serial code without a handler: the
        // function's vendor codes, if it has any.
        if (personality.VendorDeviceControl != nullptr) {
            // From here the vendor handler owns the request, including its completion.
            personality.VendorDeviceControl(context, Request, IoControlCode);
        } else {
            Finish(Request, STATUS_INVALID_PARAMETER, 0);
        }
        break;
    }
}

void EvtIoInternalDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, std::size_t, std::size_t, ULONG IoControlCode)
{
    PDEVICE_CONTEXT context = QueueContext(Queue);
    FillRequestContext(Request, SERIAL_REQUEST_INTERNAL_DEVICE_CONTROL, IoControlCode);
    // Internal requests come from drivers of the stack, open handle or not.
    if (RejectIfErrorAbort(context, Request) != STATUS_SUCCESS) {
        return;
    }
    switch (IoControlCode) {
    case IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS:
        if (auto* settings = Output<SERIAL_BASIC_SETTINGS>(Request)) {
            // The settings are written into the caller's buffer, and exactly their size is
            // reported.
            SerialGetBasicSettings(context, settings);
            Finish(Request, STATUS_SUCCESS, sizeof(SERIAL_BASIC_SETTINGS));
        }
        break;

    case IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS:
        if (auto* settings = Input<SERIAL_BASIC_SETTINGS>(Request)) {
            // The input settings are applied, and success is always reported afterwards.
            SerialRestoreSettings(context, settings);
            Finish(Request, STATUS_SUCCESS, 0);
        }
        break;

    case IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE:
    case IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE:
    default:
        // Wait-wake requests get the same refusal as unknown codes.
        Finish(Request, STATUS_INVALID_PARAMETER, 0);
        break;
    }
}

// Only a pending wait-on-mask, an immediate character being written and the
// function's own held requests stay with the port after the default queue's
// callbacks return.
void EvtIoDefaultStop(WDFQUEUE Queue, WDFREQUEST Request, ULONG ActionFlags)
{
    PDEVICE_CONTEXT context = QueueContext(Queue);
    // Each owner reports whether the request is its own. The first owner that claims it handles
    // the stop, and the later owners are not asked.
    if (StopWaitOnMask(context, Request, ActionFlags) || StopImmediateChar(context, Request, ActionFlags)) {
        return;
    }
    // A request that no owner claims gets no action when the function has no StopHeldRequest.
    if (SerialPersonality.StopHeldRequest != nullptr) {
        SerialPersonality.StopHeldRequest(context, Request, ActionFlags);
    }
}

void EvtIoDefaultResume(WDFQUEUE Queue, WDFREQUEST Request)
{
    PDEVICE_CONTEXT context = QueueContext(Queue);
    // The owners are asked in the same order as in the stop callback, so a request returns to the
    // path that claimed it at the stop.
    if (ResumeWaitOnMask(context, Request) || ResumeImmediateChar(context, Request)) {
        return;
    }
    if (SerialPersonality.ResumeHeldRequest != nullptr) {
        SerialPersonality.ResumeHeldRequest(context, Request);
    }
}

} // namespace X9TR_DRIVER_NAMESPACE
