// Port state and settings: the defaults a port takes at every hardware
// preparation, the open-time state, and what the settings codes check and
// store. There is no UART behind the port: settings the function does not
// carry to the device are kept and reported only.
#include "base/serial/serial.h"

#include <cstring>

namespace X9TR_DRIVER_NAMESPACE {

NTSTATUS SerialEmuInit(PDEVICE_CONTEXT Context)
{
    Context->CurrentBaud = 1200;
    Context->LineControl.StopBits = STOP_BIT_1;
    Context->LineControl.Parity = EVEN_PARITY;
    Context->LineControl.WordLength = 8;
    Context->ModemControl = 0;

    Context->HandFlow.ControlHandShake = SERIAL_DTR_CONTROL;
    Context->HandFlow.FlowReplace = SERIAL_RTS_CONTROL;
    Context->HandFlow.XonLimit = 0;
    Context->HandFlow.XoffLimit = 0;

    // EventChar keeps what it had.
    Context->SpecialChars.EofChar = 0;
    Context->SpecialChars.ErrorChar = 0;
    Context->SpecialChars.BreakChar = 0;
    Context->SpecialChars.XonChar = 0x11;
    Context->SpecialChars.XoffChar = 0x13;

    // No interrupt and no I/O port: the hardware block says so.
    Context->WmiHwData.IrqNumber = 0xFFFFFFFF;
    Context->WmiHwData.IrqVector = 0xFFFFFFFF;
    Context->WmiHwData.IrqLevel = 0xFFFFFFFF;
    Context->WmiHwData.IrqAffinity = 0;
    Context->WmiHwData.InterruptType = 0xFFFFFFFF;
    Context->WmiHwData.BaseIOAddress = 0x00000000FFFFFFFFull;

    SERIAL_WMI_COMM_DATA& comm = Context->WmiCommData;
    comm.BaudRate = 1200;
    comm.BitsPerByte = 8;
    comm.Parity = SERIAL_WMI_PARITY_EVEN;
    comm.ParityCheckEnable = TRUE;
    comm.StopBits = SERIAL_WMI_STOP_1;
    comm.XoffCharacter = 0x13;
    comm.XoffXmitThreshold = 0;
    comm.XonCharacter = 0x11;
    comm.XonXmitThreshold = 0;
    comm.MaximumBaudRate = 128000;
    comm.MaximumOutputBufferSize = 0xFFFFFFFF;
    comm.MaximumInputBufferSize = 0xFFFFFFFF;
    comm.Support16BitMode = FALSE;
    comm.SupportDTRDSR = TRUE;
    comm.SupportIntervalTimeouts = TRUE;
    comm.SupportParityCheck = TRUE;
    comm.SupportRTSCTS = TRUE;
    comm.SupportXonXoff = TRUE;
    comm.SettableBaudRate = TRUE;
    comm.SettableDataBits = TRUE;
    comm.SettableFlowControl = TRUE;
    comm.SettableParity = TRUE;
    comm.SettableParityCheck = TRUE;
    comm.SettableStopBits = TRUE;
    comm.IsBusy = FALSE;
    return STATUS_SUCCESS;
}

void SerialEmuOpen(PDEVICE_CONTEXT Context)
{
    Context->HandFlow.XoffLimit = static_cast<LONG>(Context->ReadBufferSize);
    Context->HandFlow.XonLimit = static_cast<LONG>(Context->ReadBufferSize);
    Context->WmiCommData.XoffXmitThreshold = Context->ReadBufferSize;
    Context->WmiCommData.XonXmitThreshold = Context->ReadBufferSize;
    Context->HistoryMask = 0;
    Context->WaitMask = 0;
    SerialClearStats(Context);
    Context->ErrorWord = 0;
    Context->TXHolding = 0;
    MarkOpen(Context);
}

void SerialEmuClose(PDEVICE_CONTEXT Context)
{
    MarkClose(Context);
    // Nothing is sent to the device for it.
    Context->ModemControl = 0;
}

NTSTATUS SerialEmuSetChars(PDEVICE_CONTEXT Context, const SERIAL_CHARS* Chars)
{
    Context->SpecialChars = *Chars;
    Context->WmiCommData.XoffCharacter = Chars->XoffChar;
    Context->WmiCommData.XonCharacter = Chars->XonChar;
    return STATUS_SUCCESS;
}

void SerialEmuUpdateLineControl(PDEVICE_CONTEXT Context, const SERIAL_LINE_CONTROL* LineControl)
{
    Context->LineControl = *LineControl;
    SERIAL_WMI_COMM_DATA& comm = Context->WmiCommData;
    comm.BitsPerByte = LineControl->WordLength;
    switch (LineControl->Parity) {
    case NO_PARITY: comm.Parity = SERIAL_WMI_PARITY_NONE; break;
    case ODD_PARITY: comm.Parity = SERIAL_WMI_PARITY_ODD; break;
    case EVEN_PARITY: comm.Parity = SERIAL_WMI_PARITY_EVEN; break;
    case MARK_PARITY: comm.Parity = SERIAL_WMI_PARITY_MARK; break;
    case SPACE_PARITY: comm.Parity = SERIAL_WMI_PARITY_SPACE; break;
    default: comm.Parity = SERIAL_WMI_PARITY_NONE; break;
    }
    comm.ParityCheckEnable = LineControl->Parity != NO_PARITY ? TRUE : FALSE;
    switch (LineControl->StopBits) {
    case STOP_BIT_1: comm.StopBits = SERIAL_WMI_STOP_1; break;
    case STOP_BITS_1_5: comm.StopBits = SERIAL_WMI_STOP_1_5; break;
    case STOP_BITS_2: comm.StopBits = SERIAL_WMI_STOP_2; break;
    default: comm.StopBits = SERIAL_WMI_STOP_1; break;
    }
}

NTSTATUS SerialGetCommStatus(PDEVICE_CONTEXT Context, PSERIAL_STATUS Status)
{
    // A port without line state has neither errors nor a DSR to wait for.
    const BOOLEAN lineState = SerialPersonality.ReportsLineState;
    std::memset(Status, 0, sizeof(*Status));
    Status->Errors = lineState ? Context->ErrorWord : 0;
    Context->ErrorWord = 0;

    Status->HoldReasons = SerialTxHolding(Context, MAXULONG) ? SERIAL_TX_WAITING_FOR_XON : 0;
    if (lineState && (Context->RXHolding & SERIAL_RX_DSR) != 0) {
        Status->HoldReasons |= SERIAL_RX_WAITING_FOR_DSR;
    }
    if ((Context->RXHolding & SERIAL_RX_XOFF) != 0) {
        Status->HoldReasons |= SERIAL_TX_WAITING_XOFF_SENT;
    }
    Status->EofReceived = FALSE;

    ULONG inQueue = 0;
    WdfSpinLockAcquire(Context->ReadSyncSpinLock);
    const ULONG filled = WdfCollectionGetCount(Context->Usb.ReadMemoryCollection);
    for (ULONG i = 0; i < filled; ++i) {
        auto memory = static_cast<WDFMEMORY>(WdfCollectionGetItem(Context->Usb.ReadMemoryCollection, i));
        inQueue += GetUsbMemoryContext(memory)->Length;
    }
    WdfSpinLockRelease(Context->ReadSyncSpinLock);
    Status->AmountInInQueue = inQueue;

    ULONG outQueue = 0;
    BOOLEAN immediate = FALSE;
    WdfSpinLockAcquire(Context->WriteSyncSpinLock);
    const ULONG writes = WdfCollectionGetCount(Context->Usb.WriteRequestCollection);
    for (ULONG i = 0; i < writes; ++i) {
        auto request = static_cast<WDFREQUEST>(WdfCollectionGetItem(Context->Usb.WriteRequestCollection, i));
        PREQUEST_CONTEXT requestContext = GetRequestContext(request);
        outQueue += requestContext->Length;
        if (requestContext->RequestType == SERIAL_REQUEST_DEVICE_CONTROL &&
            requestContext->IoControlCode == IOCTL_SERIAL_IMMEDIATE_CHAR) {
            immediate = TRUE;
        }
    }
    WdfSpinLockRelease(Context->WriteSyncSpinLock);
    Status->AmountInOutQueue = outQueue;
    Status->WaitForImmediate = immediate;
    return STATUS_SUCCESS;
}

NTSTATUS SerialGetProperties(PDEVICE_CONTEXT Context, PSERIAL_COMMPROP Properties)
{
    std::memset(Properties, 0, sizeof(*Properties));
    Properties->PacketLength = sizeof(SERIAL_COMMPROP);
    Properties->PacketVersion = 2;
    Properties->ServiceMask = SERIAL_SP_SERIALCOMM;
    Properties->MaxBaud = SERIAL_BAUD_USER;
    Properties->ProvSubType = SERIAL_SP_RS232;
    // DTR/DSR, RTS/CTS, carrier detect, parity check, XON/XOFF, settable
    // XON/XOFF characters, total and interval time-outs.
    Properties->ProvCapabilities = 0xFF;
    // Parity, baud, data bits, stop bits, handshaking, parity check, carrier detect.
    Properties->SettableParams = 0x7F;
    Properties->SettableBaud = 0xFFFFFFFF;
    Properties->SettableData = SERIAL_DATABITS_8;
    // 1, 1.5 and 2 stop bits; no, odd, even, mark and space parity.
    Properties->SettableStopParity = 0x1F07;
    Properties->CurrentRxQueue = Context->ReadBufferSize;
    return STATUS_SUCCESS;
}

NTSTATUS SerialClearStats(PDEVICE_CONTEXT Context)
{
    WdfSpinLockAcquire(Context->SyncSpinLock);
    Context->PerfStats = {};
    Context->WmiPerfData = {};
    WdfSpinLockRelease(Context->SyncSpinLock);
    return STATUS_SUCCESS;
}

NTSTATUS SerialSetTimeouts(PDEVICE_CONTEXT Context, const SERIAL_TIMEOUTS* Timeouts)
{
    // All three read values MAXULONG would ask a read to return at once and
    // wait forever at the same time.
    if (Timeouts->ReadIntervalTimeout == MAXULONG && Timeouts->ReadTotalTimeoutMultiplier == MAXULONG &&
        Timeouts->ReadTotalTimeoutConstant == MAXULONG) {
        if (SerialPersonality.RefusedTimeoutsTrace != nullptr) {
            DbgPrint("%s", SerialPersonality.RefusedTimeoutsTrace);
        }
        return STATUS_INVALID_PARAMETER;
    }
    Context->Timeouts = *Timeouts;
    return STATUS_SUCCESS;
}

NTSTATUS SerialSetHandFlow(PDEVICE_CONTEXT Context, const SERIAL_HANDFLOW* HandFlow)
{
    if ((HandFlow->ControlHandShake & SERIAL_CONTROL_INVALID) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if ((HandFlow->FlowReplace & SERIAL_FLOW_INVALID) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // Error-character replacement, null stripping and break characters
    // would need the port to rewrite received data.
    if ((HandFlow->FlowReplace & (SERIAL_ERROR_CHAR | SERIAL_NULL_STRIPPING | SERIAL_BREAK_CHAR)) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if ((HandFlow->ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_MASK) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto bufferSize = static_cast<LONGLONG>(Context->ReadBufferSize);
    if (HandFlow->XonLimit < 0 || HandFlow->XonLimit > bufferSize) {
        return STATUS_INVALID_PARAMETER;
    }
    if (HandFlow->XoffLimit < 0 || HandFlow->XoffLimit > bufferSize) {
        return STATUS_INVALID_PARAMETER;
    }
    Context->HandFlow = *HandFlow;
    if (SerialPersonality.ReaderStopsWhenFull) {
        SerialClearReceiveHolds(Context, &Context->HandFlow);
    } else {
        UpdateUsbReadHandFlow(Context, &Context->HandFlow);
    }
    return STATUS_SUCCESS;
}

// TXHolding is guarded by WriteSyncSpinLock: besides these settings, the
// error abort rule's TX-abort purge reads it from a completion, outside the
// device lock. Each changes it first and moves the write queue after, and
// the purge looks again after it has moved the queue, so that the queue ends
// as the last value of TXHolding says whatever the order.
NTSTATUS SerialSetXoff(PDEVICE_CONTEXT Context)
{
    WdfSpinLockAcquire(Context->WriteSyncSpinLock);
    const BOOLEAN wasHolding = Context->TXHolding != 0;
    Context->TXHolding |= SERIAL_TX_XOFF;
    WdfSpinLockRelease(Context->WriteSyncSpinLock);
    // Writes already with the device go on; later ones wait in the queue.
    if (!wasHolding) {
        WdfIoQueueStop(Context->WriteIoQueue, nullptr, nullptr);
    }
    return STATUS_SUCCESS;
}

NTSTATUS SerialSetXon(PDEVICE_CONTEXT Context)
{
    if (!SerialTxHolding(Context, ~SERIAL_TX_XOFF)) {
        WdfIoQueueStart(Context->WriteIoQueue);
    }
    return STATUS_SUCCESS;
}

BOOLEAN SerialTxHolding(PDEVICE_CONTEXT Context, ULONG Keep)
{
    WdfSpinLockAcquire(Context->WriteSyncSpinLock);
    Context->TXHolding &= Keep;
    const BOOLEAN holding = Context->TXHolding != 0;
    WdfSpinLockRelease(Context->WriteSyncSpinLock);
    return holding;
}

void SerialGetBasicSettings(PDEVICE_CONTEXT Context, PSERIAL_BASIC_SETTINGS Settings)
{
    Settings->Timeouts = Context->Timeouts;
    Settings->HandFlow = Context->HandFlow;
    Settings->RxFifo = 0;
    Settings->TxFifo = 0;
    // The basic settings: no time-outs, no hand-flow; the receive flow
    // control is left as it was.
    Context->Timeouts = {};
    Context->HandFlow = {};
}

void SerialRestoreSettings(PDEVICE_CONTEXT Context, const SERIAL_BASIC_SETTINGS* Settings)
{
    Context->Timeouts = Settings->Timeouts;
    Context->HandFlow = Settings->HandFlow;
}

BOOLEAN SerialErrorAbortInForce(PDEVICE_CONTEXT Context)
{
    // A port with no error source stores SERIAL_ERROR_ABORT and never acts on it.
    if (!SerialPersonality.ReportsLineState) {
        return FALSE;
    }
    return (Context->HandFlow.ControlHandShake & SERIAL_ERROR_ABORT) != 0 && Context->ErrorWord != 0 ? TRUE : FALSE;
}

// The settings of a port that keeps them itself: nothing goes to the device,
// every code is answered at once from the port's state.
namespace {

void AnswerSetting(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information)
{
    PREQUEST_CONTEXT requestContext = GetRequestContext(Request);
    requestContext->Status = Status;
    requestContext->Information = NT_SUCCESS(Status) ? Information : 0;
    CompleteRequest(Request, Status, requestContext->Information);
}

} // namespace

NTSTATUS SerialEmuSetLineControl(PDEVICE_CONTEXT Context, const SERIAL_LINE_CONTROL* LineControl)
{
    if (LineControl->WordLength != 8) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG parity = 0;
    switch (LineControl->Parity) {
    case NO_PARITY: parity = SERIAL_WMI_PARITY_NONE; break;
    case ODD_PARITY: parity = SERIAL_WMI_PARITY_ODD; break;
    case EVEN_PARITY: parity = SERIAL_WMI_PARITY_EVEN; break;
    // The WMI numbering has mark and space the other way round.
    case MARK_PARITY: parity = SERIAL_WMI_PARITY_MARK; break;
    case SPACE_PARITY: parity = SERIAL_WMI_PARITY_SPACE; break;
    default: return STATUS_INVALID_PARAMETER;
    }
    ULONG stopBits = 0;
    switch (LineControl->StopBits) {
    case STOP_BIT_1: stopBits = SERIAL_WMI_STOP_1; break;
    case STOP_BITS_2: stopBits = SERIAL_WMI_STOP_2; break;
    default: return STATUS_INVALID_PARAMETER; // one and a half stop bits included
    }
    Context->LineControl = *LineControl;
    Context->WmiCommData.BitsPerByte = 8;
    Context->WmiCommData.Parity = parity;
    Context->WmiCommData.StopBits = stopBits;
    return STATUS_SUCCESS;
}

void SerialEmuStartSetBaudRate(PDEVICE_CONTEXT Context, WDFREQUEST Request)
{
    // Any rate is taken: nothing on the other side has one to refuse.
    const ULONG rate = static_cast<const SERIAL_BAUD_RATE*>(GetRequestContext(Request)->Buffer)->BaudRate;
    Context->CurrentBaud = rate;
    Context->WmiCommData.BaudRate = rate;
    AnswerSetting(Request, STATUS_SUCCESS, 0);
}

void SerialEmuStartGetBaudRate(PDEVICE_CONTEXT Context, WDFREQUEST Request)
{
    static_cast<SERIAL_BAUD_RATE*>(GetRequestContext(Request)->Buffer)->BaudRate = Context->CurrentBaud;
    AnswerSetting(Request, STATUS_SUCCESS, sizeof(SERIAL_BAUD_RATE));
}

void SerialEmuStartSetLineControl(PDEVICE_CONTEXT Context, WDFREQUEST Request)
{
    AnswerSetting(Request,
                  SerialEmuSetLineControl(Context, static_cast<const SERIAL_LINE_CONTROL*>(GetRequestContext(Request)->Buffer)),
                  0);
}

void SerialEmuStartGetLineControl(PDEVICE_CONTEXT Context, WDFREQUEST Request)
{
    *static_cast<SERIAL_LINE_CONTROL*>(GetRequestContext(Request)->Buffer) = Context->LineControl;
    AnswerSetting(Request, STATUS_SUCCESS, sizeof(SERIAL_LINE_CONTROL));
}

void SerialEmuStartSetBreakOnOff(PDEVICE_CONTEXT, WDFREQUEST Request) { AnswerSetting(Request, STATUS_SUCCESS, 0); }

void SerialEmuStartSetOrClearDtrRts(PDEVICE_CONTEXT Context, WDFREQUEST Request)
{
    switch (GetRequestContext(Request)->IoControlCode) {
    case IOCTL_SERIAL_SET_DTR: Context->ModemControl |= SERIAL_MODEM_CONTROL_DTR; break;
    case IOCTL_SERIAL_CLR_DTR: Context->ModemControl &= ~SERIAL_MODEM_CONTROL_DTR; break;
    case IOCTL_SERIAL_SET_RTS: Context->ModemControl |= SERIAL_MODEM_CONTROL_RTS; break;
    case IOCTL_SERIAL_CLR_RTS: Context->ModemControl &= ~SERIAL_MODEM_CONTROL_RTS; break;
    default: break;
    }
    AnswerSetting(Request, STATUS_SUCCESS, 0);
}

void SerialEmuStartSetModemControl(PDEVICE_CONTEXT Context, WDFREQUEST Request)
{
    Context->ModemControl = *static_cast<const ULONG*>(GetRequestContext(Request)->Buffer) &
                            (SERIAL_MODEM_CONTROL_DTR | SERIAL_MODEM_CONTROL_RTS);
    AnswerSetting(Request, STATUS_SUCCESS, 0);
}

ULONG SerialEmuGetModemStatus(PDEVICE_CONTEXT)
{
    return SERIAL_MSR_CTS | SERIAL_MSR_DSR | SERIAL_MSR_RI | SERIAL_MSR_DCD;
}

} // namespace X9TR_DRIVER_NAMESPACE
