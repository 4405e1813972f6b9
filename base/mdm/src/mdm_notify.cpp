// The communication interface's interrupt IN pipe: its continuous reader
// runs from D0 entry to D0 exit, open or not, and turns the handset's
// SERIAL_STATE notifications (CDC 1.2 6.3, PSTN subclass 6.5.4) into the
// modem status, serial events, line errors and counters, and the DSR
// receive hold. Every notification is read within the bytes received.
#include "base/mdm/src/mdm.h"

#include <algorithm>

namespace x9trmdm {

namespace {

constexpr UCHAR CDC_NOTIFICATION_REQUEST_TYPE = 0xA1;
constexpr UCHAR CDC_SERIAL_STATE = 0x20;
constexpr ULONG kNotificationHeader = 8;
constexpr USHORT kSerialStateLength = 2;

// The UART state bitmap of SERIAL_STATE.
constexpr USHORT UART_RX_CARRIER = 0x0001; // DCD
constexpr USHORT UART_TX_CARRIER = 0x0002; // DSR
constexpr USHORT UART_BREAK = 0x0004;
constexpr USHORT UART_RING_SIGNAL = 0x0008;
constexpr USHORT UART_FRAMING = 0x0010;
constexpr USHORT UART_PARITY = 0x0020;
constexpr USHORT UART_OVERRUN = 0x0040;

USHORT Word(const UCHAR* Bytes) { return static_cast<USHORT>(Bytes[0] | Bytes[1] << 8); }

} // namespace

BOOLEAN MdmNextNotification(const UCHAR* Transfer, ULONG Length, ULONG Offset, PMDM_NOTIFICATION Notification)
{
    if (Offset > Length || Length - Offset < kNotificationHeader) {
        return FALSE;
    }
    const UCHAR* p = Transfer + Offset;
    const ULONG remaining = Length - Offset;
    const USHORT wLength = Word(p + 6);
    // A notification that declares more bytes than the transfer has left is
    // not whole: it is not acted on, and nothing after it is looked for.
    if (wLength > remaining - kNotificationHeader) {
        return FALSE;
    }
    Notification->Length = kNotificationHeader + wLength;
    Notification->SerialState = p[0] == CDC_NOTIFICATION_REQUEST_TYPE && p[1] == CDC_SERIAL_STATE &&
                                        wLength == kSerialStateLength
                                    ? TRUE
                                    : FALSE;
    Notification->UartState = Notification->SerialState ? Word(p + kNotificationHeader) : 0;
    return TRUE;
}

ULONG MdmSerialStateChanged(PMDM_DEVICE_CONTEXT Context, USHORT State)
{
    PMDM_USB_PART usb = &Context->Usb;
    ULONG events = 0;
    const USHORT changed = static_cast<USHORT>(usb->UartState ^ State);
    usb->UartState = State;

    if ((changed & UART_RX_CARRIER) != 0) {
        events |= SERIAL_EV_RLSD;
    }
    if ((changed & UART_TX_CARRIER) != 0) {
        events |= SERIAL_EV_DSR;
        if ((Context->HandFlow.ControlHandShake & SERIAL_DSR_SENSITIVITY) != 0) {
            // While DSR is off, received data is discarded.
            WdfSpinLockAcquire(Context->ReadSyncSpinLock);
            if ((State & UART_TX_CARRIER) != 0) {
                Context->RXHolding &= ~SERIAL_RX_DSR;
            } else {
                Context->RXHolding |= SERIAL_RX_DSR;
            }
            WdfSpinLockRelease(Context->ReadSyncSpinLock);
        }
    }
    // Break, ring and the errors count every notification that has them.
    if ((State & UART_BREAK) != 0) {
        events |= SERIAL_EV_BREAK;
        Context->ErrorWord |= SERIAL_ERROR_BREAK;
    }
    if ((State & UART_RING_SIGNAL) != 0) {
        events |= SERIAL_EV_RING;
    }
    if ((State & (UART_FRAMING | UART_PARITY | UART_OVERRUN)) != 0) {
        events |= SERIAL_EV_ERR;
        WdfSpinLockAcquire(Context->SyncSpinLock);
        if ((State & UART_FRAMING) != 0) {
            ++Context->PerfStats.FrameErrorCount;
            ++Context->WmiPerfData.FrameErrorCount;
            Context->ErrorWord |= SERIAL_ERROR_FRAMING;
        }
        if ((State & UART_PARITY) != 0) {
            ++Context->PerfStats.ParityErrorCount;
            ++Context->WmiPerfData.ParityErrorCount;
            Context->ErrorWord |= SERIAL_ERROR_PARITY;
        }
        if ((State & UART_OVERRUN) != 0) {
            ++Context->PerfStats.SerialOverrunErrorCount;
            ++Context->WmiPerfData.SerialOverrunErrorCount;
            Context->ErrorWord |= SERIAL_ERROR_OVERRUN;
        }
        WdfSpinLockRelease(Context->SyncSpinLock);
        if ((Context->HandFlow.ControlHandShake & SERIAL_ERROR_ABORT) != 0) {
            PurgeRxAbort(Context);
            PurgeTxAbort(Context);
        }
    }
    return events;
}

void MdmEvtUsbInterruptPipeReadComplete(WDFUSBPIPE, WDFMEMORY Buffer, std::size_t NumberOfBytes, WDFCONTEXT Context)
{
    auto* usb = static_cast<PMDM_USB_PART>(Context);
    PMDM_DEVICE_CONTEXT context = GetMdmDeviceContext(usb->Device);
    std::size_t size = 0;
    const auto* transfer = static_cast<const UCHAR*>(WdfMemoryGetBuffer(Buffer, &size));
    // Never past the buffer, whatever count comes with it.
    const auto length = static_cast<ULONG>(std::min(NumberOfBytes, size));

    ULONG events = 0;
    ULONG offset = 0;
    MDM_NOTIFICATION notification;
    while (MdmNextNotification(transfer, length, offset, &notification)) {
        if (notification.SerialState) {
            events |= MdmSerialStateChanged(context, notification.UartState);
        }
        offset += notification.Length;
    }
    // Waits see even a transfer that raised nothing.
    CompleteWaitOnMask(context, events);
}

BOOLEAN MdmEvtUsbInterruptPipeReadersFailed(WDFUSBPIPE, NTSTATUS Status, USBD_STATUS)
{
    // A device that is gone stays stopped until the next D0 entry.
    return (Status == STATUS_DEVICE_NOT_CONNECTED || Status == STATUS_DEVICE_DOES_NOT_EXIST) ? FALSE : TRUE;
}

USHORT MdmGetUartState(PMDM_USB_PART UsbPart) { return UsbPart->UartState; }

NTSTATUS MdmD0EntryInterruptPipe(PMDM_DEVICE_CONTEXT Context)
{
    PMDM_USB_PART usb = &Context->Usb;
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_TIMEOUT | WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE);
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_SEC(1));
    NTSTATUS status = WdfUsbTargetPipeResetSynchronously(usb->InterruptPipe, WDF_NO_HANDLE, &options);
    if (!NT_SUCCESS(status) && status != STATUS_NO_SUCH_DEVICE) {
        return status;
    }
    // DSR on, carrier off, until the handset says otherwise.
    usb->UartState = UART_TX_CARRIER;
    return WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(usb->InterruptPipe));
}

void MdmD0ExitInterruptPipe(PMDM_DEVICE_CONTEXT Context)
{
    WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(Context->Usb.InterruptPipe), WdfIoTargetCancelSentIo);
}

} // namespace x9trmdm
