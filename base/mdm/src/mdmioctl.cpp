// The modem's side of the serial control codes: what the core forwards to
// DeviceControl2IoQueue is carried to the handset as CDC ACM class requests
// (CDC 1.2 PSTN subclass 6.3), one at a time, and each control request is
// completed only when the handset has answered. A baud rate or line control
// is read from the device first and written back with the one part changed.
#include "base/mdm/src/mdm.h"

#include <cstring>

namespace x9trmdm {

namespace {

// bRequest codes of the PSTN class requests sent to the communication interface.
constexpr UCHAR CDC_SET_LINE_CODING = 0x20;
constexpr UCHAR CDC_GET_LINE_CODING = 0x21;
constexpr UCHAR CDC_SET_CONTROL_LINE_STATE = 0x22;
constexpr UCHAR CDC_SEND_BREAK = 0x23;
// LINE_CODING: dwDTERate in bytes 0 to 3 (little-endian), then bCharFormat, bParityType and
// bDataBits.
constexpr std::size_t kLineCodingSize = 7;
// A class request the handset has not answered in this time is cancelled.
constexpr ULONGLONG kClassRequestTimeoutMs = 1000;

// The LINE_CODING structure (PSTN subclass 6.3.11) by field.
struct LINE_CODING_FIELDS {
    ULONG DteRate;
    UCHAR CharFormat;
    UCHAR ParityType;
    UCHAR DataBits;
};

LINE_CODING_FIELDS ReadLineCoding(const UCHAR* Coding)
{
    LINE_CODING_FIELDS fields;
    // Assembled little-endian: bytes 80 25 00 00 give 0x2580, which is 9600.
    fields.DteRate = static_cast<ULONG>(Coding[0]) | static_cast<ULONG>(Coding[1]) << 8 |
                     static_cast<ULONG>(Coding[2]) << 16 | static_cast<ULONG>(Coding[3]) << 24;
    fields.CharFormat = Coding[4];
    fields.ParityType = Coding[5];
    fields.DataBits = Coding[6];
    return fields;
}

PMDM_USB_PART UsbPartOf(PMDM_DEVICE_CONTEXT Context) { return &Context->Usb; }

// The data memory's buffer, which the arrange routines made 7 bytes long.
PUCHAR DataOf(WDFMEMORY Memory) { return static_cast<PUCHAR>(WdfMemoryGetBuffer(Memory, nullptr)); }

// The status is recorded in the request context before the request is completed with the
// Information already set there.
void CompleteControlRequest(WDFREQUEST Request, PREQUEST_CONTEXT RequestContext, NTSTATUS Status)
{
    RequestContext->Status = Status;
    CompleteRequest(Request, Status, RequestContext->Information);
}

// A class request to the ACM communication interface, with no data stage
// or with Data, in the direction given.
NTSTATUS ArrangeClassRequest(PMDM_USB_PART UsbPart, UCHAR Request, USHORT Value, ULONG Direction, WDFMEMORY Data,
                             PMDM_TRANSFER_ARRANGEMENT Arrangement)
{
    // Direction 1 gives a device-to-host (IN) data stage and any other value host-to-device.
    // wIndex is the communication interface's number.
    Arrangement->Direction = Direction;
    WDF_USB_CONTROL_SETUP_PACKET_INIT_CLASS(&Arrangement->SetupPacket,
                                            Direction == 1 ? BmRequestDeviceToHost : BmRequestHostToDevice,
                                            BmRequestToInterface, Request, Value,
                                            UsbPart->CommInterfaceDescriptor->bInterfaceNumber);
    Arrangement->Data = Data;
    // With offset 0, FormatAndKeepControlTransfer passes no memory offset.
    Arrangement->DataOffset = 0;
    return STATUS_SUCCESS;
}

// The value routines give wValue through the arrangement's routine.
NTSTATUS ArrangeValueRequest(PMDM_DEVICE_CONTEXT Context, PMDM_USB_PART UsbPart, PREQUEST_CONTEXT RequestContext,
                             PFN_MDM_DATA_ROUTINE ValueRoutine, UCHAR Request, PMDM_TRANSFER_ARRANGEMENT Arrangement)
{
    // Value routines are called with no memory; they only fill value.
    USHORT value = 0;
    const NTSTATUS status = ValueRoutine(Context, UsbPart, RequestContext, nullptr, &value);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return ArrangeClassRequest(UsbPart, Request, value, 0, nullptr, Arrangement);
}

} // namespace

// Only the listed codes are started. Every other code that reaches this queue is completed at once
// with STATUS_INVALID_PARAMETER.
void MdmEvtIoDeviceControl2nd(WDFQUEUE Queue, WDFREQUEST Request, std::size_t, std::size_t, ULONG IoControlCode)
{
    PMDM_DEVICE_CONTEXT context = GetMdmDeviceContext(WdfIoQueueGetDevice(Queue));
    switch (IoControlCode) {
    case IOCTL_SERIAL_SET_BAUD_RATE:
    case IOCTL_SERIAL_SET_LINE_CONTROL:
    case IOCTL_SERIAL_SET_BREAK_ON:
    case IOCTL_SERIAL_SET_BREAK_OFF:
    case IOCTL_SERIAL_SET_DTR:
    case IOCTL_SERIAL_CLR_DTR:
    case IOCTL_SERIAL_SET_RTS:
    case IOCTL_SERIAL_CLR_RTS:
    case IOCTL_SERIAL_GET_BAUD_RATE:
    case IOCTL_SERIAL_GET_LINE_CONTROL:
    case IOCTL_SERIAL_SET_MODEM_CONTROL:
        KickStarter(context, Request);
        break;
    default:
        CompleteControlRequest(Request, GetRequestContext(Request), STATUS_INVALID_PARAMETER);
        break;
    }
}

// The start routines: a baud rate or line control, to read or to change,
// always begins by reading the device's line coding.
void MdmStartGetBaudRate(PMDM_DEVICE_CONTEXT Context, WDFREQUEST Request)
{
    // Reading and changing the baud rate or line control all start the same way, with
    // GET_LINE_CODING. MdmGetLineCodingComplete then uses the request's IoControlCode to answer or
    // to send SET_LINE_CODING.
    MdmStartControlTransfer(Context, Request, MdmArrangeTransferGetLineCoding, nullptr, MdmGetLineCodingComplete);
}

void MdmStartSetBaudRate(PMDM_DEVICE_CONTEXT Context, WDFREQUEST Request)
{
    MdmStartControlTransfer(Context, Request, MdmArrangeTransferGetLineCoding, nullptr, MdmGetLineCodingComplete);
}

void MdmStartGetLineControl(PMDM_DEVICE_CONTEXT Context, WDFREQUEST Request)
{
    MdmStartControlTransfer(Context, Request, MdmArrangeTransferGetLineCoding, nullptr, MdmGetLineCodingComplete);
}

void MdmStartSetLineControl(PMDM_DEVICE_CONTEXT Context, WDFREQUEST Request)
{
    MdmStartControlTransfer(Context, Request, MdmArrangeTransferGetLineCoding, nullptr, MdmGetLineCodingComplete);
}

void MdmStartSetModemControl(PMDM_DEVICE_CONTEXT Context, WDFREQUEST Request)
{
    // Sends SET_CONTROL_LINE_STATE with wValue taken from the caller's buffer.
    MdmStartControlTransfer(Context, Request, MdmArrangeTransferSetControlLineState, MdmSetValueForSetModemControl,
                            MdmSetControlLineStateComplete);
}

void MdmStartSetOrClearDtrRts(PMDM_DEVICE_CONTEXT Context, WDFREQUEST Request)
{
    MdmStartControlTransfer(Context, Request, MdmArrangeTransferSetControlLineState, MdmSetValueForSetOrClearDtrRts,
                            MdmSetControlLineStateComplete);
}

void MdmStartSetBreakOnOff(PMDM_DEVICE_CONTEXT Context, WDFREQUEST Request)
{
    // Without Send_Break in the ACM capabilities the handset is not asked.
    if (!Context->Usb.AcmSendBreakSupported) {
        // The request is completed without any transfer.
        CompleteControlRequest(Request, GetRequestContext(Request), STATUS_INVALID_PARAMETER);
        return;
    }
    MdmStartControlTransfer(Context, Request, MdmArrangeTransferSendBreak, MdmSetValueForSetBreakOnOff,
                            MdmSendBreakComplete);
}

// A failure before the send completes the request here. After a successful send, the completion
// routine is the only one that completes it.
void MdmStartControlTransfer(PMDM_DEVICE_CONTEXT Context, WDFREQUEST Request, PFN_MDM_ARRANGE_ROUTINE Arrange,
                             PFN_MDM_DATA_ROUTINE DataRoutine, PFN_MDM_COMPLETION_ROUTINE Completion)
{
    const NTSTATUS status = MdmControlTransferCdcAcm(Context, Request, Arrange, DataRoutine, Completion);
    if (!NT_SUCCESS(status)) {
        CompleteControlRequest(Request, GetRequestContext(Request), status);
    }
}

NTSTATUS MdmControlTransferCdcAcm(PMDM_DEVICE_CONTEXT Context, WDFREQUEST Request, PFN_MDM_ARRANGE_ROUTINE Arrange,
                                  PFN_MDM_DATA_ROUTINE DataRoutine, PFN_MDM_COMPLETION_ROUTINE Completion)
{
    PMDM_USB_PART usb = UsbPartOf(Context);
    MDM_TRANSFER_ARRANGEMENT arrangement{};
    // DataRoutine reaches Arrange as given. It is a data routine for SET_LINE_CODING, a value
    // routine for the value requests and unused for GET_LINE_CODING.
    const NTSTATUS status = Arrange(Context, usb, Request, GetRequestContext(Request), DataRoutine, &arrangement);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return MdmRequestSendForControlTransfer(Request, Context, usb, &arrangement, Completion);
}

// The memory is a child of Parent, here the request, so it goes away with the request that carries
// it.
NTSTATUS MdmAllocMemoryForControlTransferDataPhase(WDFOBJECT Parent, std::size_t Size, WDFMEMORY* Memory)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Parent;
    return WdfMemoryCreate(&attributes, NonPagedPool, 0, Size, Memory, nullptr);
}

NTSTATUS MdmArrangeTransferGetLineCoding(PMDM_DEVICE_CONTEXT, PMDM_USB_PART UsbPart, WDFREQUEST Request,
                                         PREQUEST_CONTEXT, PFN_MDM_DATA_ROUTINE, PMDM_TRANSFER_ARRANGEMENT Arrangement)
{
    WDFMEMORY data = nullptr;
    // Room for the 7 bytes the handset returns in the IN data stage.
    const NTSTATUS status = MdmAllocMemoryForControlTransferDataPhase(Request, kLineCodingSize, &data);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return ArrangeClassRequest(UsbPart, CDC_GET_LINE_CODING, 0, 1, data, Arrangement);
}

NTSTATUS MdmArrangeTransferSetLineCoding(PMDM_DEVICE_CONTEXT Context, PMDM_USB_PART UsbPart, WDFREQUEST Request,
                                         PREQUEST_CONTEXT RequestContext, PFN_MDM_DATA_ROUTINE DataRoutine,
                                         PMDM_TRANSFER_ARRANGEMENT Arrangement)
{
    WDFMEMORY data = nullptr;
    NTSTATUS status = MdmAllocMemoryForControlTransferDataPhase(Request, kLineCodingSize, &data);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The data routine fills the buffer; it may refuse the settings, and the request is then
    // completed with its status.
    status = DataRoutine(Context, UsbPart, RequestContext, data, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return ArrangeClassRequest(UsbPart, CDC_SET_LINE_CODING, 0, 0, data, Arrangement);
}

NTSTATUS MdmArrangeTransferSetControlLineState(PMDM_DEVICE_CONTEXT Context, PMDM_USB_PART UsbPart, WDFREQUEST,
                                               PREQUEST_CONTEXT RequestContext, PFN_MDM_DATA_ROUTINE ValueRoutine,
                                               PMDM_TRANSFER_ARRANGEMENT Arrangement)
{
    return ArrangeValueRequest(Context, UsbPart, RequestContext, ValueRoutine, CDC_SET_CONTROL_LINE_STATE, Arrangement);
}

NTSTATUS MdmArrangeTransferSendBreak(PMDM_DEVICE_CONTEXT Context, PMDM_USB_PART UsbPart, WDFREQUEST,
                                     PREQUEST_CONTEXT RequestContext, PFN_MDM_DATA_ROUTINE ValueRoutine,
                                     PMDM_TRANSFER_ARRANGEMENT Arrangement)
{
    return ArrangeValueRequest(Context, UsbPart, RequestContext, ValueRoutine, CDC_SEND_BREAK, Arrangement);
}

// The data and value routines.
NTSTATUS MdmSetDataForSetBaudRate(PMDM_DEVICE_CONTEXT, PMDM_USB_PART UsbPart, PREQUEST_CONTEXT RequestContext,
                                  WDFMEMORY Memory, PUSHORT)
{
    // Copies the last reported coding first so only the rate changes. For example, 115200
    // (0x0001C200) becomes bytes 00 C2 01 00.
    PUCHAR data = DataOf(Memory);
    std::memcpy(data, UsbPart->LineCoding, kLineCodingSize);
    const ULONG rate = static_cast<const SERIAL_BAUD_RATE*>(RequestContext->Buffer)->BaudRate;
    for (int i = 0; i < 4; ++i) {
        data[i] = static_cast<UCHAR>(rate >> (8 * i));
    }
    return STATUS_SUCCESS;
}

NTSTATUS MdmSetDataForSetLineControl(PMDM_DEVICE_CONTEXT, PMDM_USB_PART UsbPart, PREQUEST_CONTEXT RequestContext,
                                     WDFMEMORY Memory, PUSHORT)
{
    PUCHAR data = DataOf(Memory);
    std::memcpy(data, UsbPart->LineCoding, kLineCodingSize);
    // By this point the GET_LINE_CODING stage has already updated LineCoding and the reported
    // settings, even when this check refuses the request.
    const auto* lineControl = static_cast<const SERIAL_LINE_CONTROL*>(RequestContext->Buffer);
    // The handset's serial line is 8 data bits; parity numbers agree between
    // the two (none, odd, even, mark, space); 1.5 stop bits are not offered.
    if (lineControl->WordLength != 8) {
        return STATUS_INVALID_PARAMETER;
    }
    data[6] = 8;
    if (lineControl->Parity > SPACE_PARITY) {
        return STATUS_INVALID_PARAMETER;
    }
    data[5] = lineControl->Parity;
    // bCharFormat 0 means one stop bit and 2 means two stop bits.
    if (lineControl->StopBits == STOP_BIT_1) {
        data[4] = 0;
    } else if (lineControl->StopBits == STOP_BITS_2) {
        data[4] = 2;
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

NTSTATUS MdmSetValueForSetModemControl(PMDM_DEVICE_CONTEXT, PMDM_USB_PART, PREQUEST_CONTEXT RequestContext, WDFMEMORY,
                                       PUSHORT Value)
{
    // Only the DTR and RTS bits of the caller's ULONG are kept and sent as wValue. Other bits are
    // dropped without an error.
    const ULONG requested = *static_cast<const ULONG*>(RequestContext->Buffer);
    *Value = static_cast<USHORT>(requested & (SERIAL_MODEM_CONTROL_DTR | SERIAL_MODEM_CONTROL_RTS));
    return STATUS_SUCCESS;
}

// Starts from the accepted ModemControl and changes one line. For example, with DTR and RTS both
// on, CLR_RTS sends only the DTR bit.
NTSTATUS MdmSetValueForSetOrClearDtrRts(PMDM_DEVICE_CONTEXT Context, PMDM_USB_PART, PREQUEST_CONTEXT RequestContext,
                                        WDFMEMORY, PUSHORT Value)
{
    // ModemControl itself changes only when the handset has accepted.
    ULONG lines = Context->ModemControl;
    switch (RequestContext->IoControlCode) {
    case IOCTL_SERIAL_SET_DTR: lines |= SERIAL_MODEM_CONTROL_DTR; break;
    case IOCTL_SERIAL_CLR_DTR: lines &= ~SERIAL_MODEM_CONTROL_DTR; break;
    case IOCTL_SERIAL_SET_RTS: lines |= SERIAL_MODEM_CONTROL_RTS; break;
    case IOCTL_SERIAL_CLR_RTS: lines &= ~SERIAL_MODEM_CONTROL_RTS; break;
    default: break;
    }
    *Value = static_cast<USHORT>(lines & (SERIAL_MODEM_CONTROL_DTR | SERIAL_MODEM_CONTROL_RTS));
    return STATUS_SUCCESS;
}

NTSTATUS MdmSetValueForSetBreakOnOff(PMDM_DEVICE_CONTEXT, PMDM_USB_PART, PREQUEST_CONTEXT RequestContext, WDFMEMORY,
                                     PUSHORT Value)
{
    // 0xFFFF holds the break until it is ended with 0 (PSTN subclass 6.3.13).
    *Value = RequestContext->IoControlCode == IOCTL_SERIAL_SET_BREAK_ON ? 0xFFFF : 0x0000;
    return STATUS_SUCCESS;
}

namespace {

// Steps 1 and 2 of a send: formatted for the device and kept in
// ControlRequestCollection.
NTSTATUS FormatAndKeepControlTransfer(WDFREQUEST Request, PMDM_DEVICE_CONTEXT Context, PMDM_USB_PART UsbPart,
                                      PMDM_TRANSFER_ARRANGEMENT Arrangement)
{
    // Every arrangement in this document uses offset 0, so the data memory is passed whole.
    WDFMEMORY_OFFSET offset{Arrangement->DataOffset, 0};
    NTSTATUS status = WdfUsbTargetDeviceFormatRequestForControlTransfer(
        UsbPart->UsbDevice, Request, &Arrangement->SetupPacket, Arrangement->Data,
        Arrangement->Data != nullptr && Arrangement->DataOffset != 0 ? &offset : nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The request is kept before it is sent, so stop, resume and cancel can find it while it is in
    // flight.
    WdfSpinLockAcquire(Context->SyncSpinLock);
    status = WdfCollectionAdd(UsbPart->ControlRequestCollection, Request);
    WdfSpinLockRelease(Context->SyncSpinLock);
    return status;
}

// Step 3: the send, with the one-second time-out; a refused send leaves the collection.
NTSTATUS SendKeptControlTransfer(WDFREQUEST Request, PMDM_DEVICE_CONTEXT Context, PMDM_USB_PART UsbPart,
                                 PFN_MDM_COMPLETION_ROUTINE Completion)
{
    // The per-stage completion routine travels as the send's context, and
    // MdmUsbTargetDeviceControlTransferCompletion calls it.
    const NTSTATUS status =
        RequestSend(Request, MdmUsbTargetDeviceControlTransferCompletion, reinterpret_cast<WDFCONTEXT>(Completion),
                    WdfUsbTargetDeviceGetIoTarget(UsbPart->UsbDevice), 0, kClassRequestTimeoutMs);
    if (!NT_SUCCESS(status)) {
        // A refused send leaves the collection holding only requests that are actually in flight;
        // the caller completes the request.
        WdfSpinLockAcquire(Context->SyncSpinLock);
        WdfCollectionRemove(UsbPart->ControlRequestCollection, Request);
        WdfSpinLockRelease(Context->SyncSpinLock);
    }
    return status;
}

} // namespace

NTSTATUS MdmRequestSendForControlTransfer(WDFREQUEST Request, PMDM_DEVICE_CONTEXT Context, PMDM_USB_PART UsbPart,
                                          PMDM_TRANSFER_ARRANGEMENT Arrangement, PFN_MDM_COMPLETION_ROUTINE Completion)
{
    const NTSTATUS status = FormatAndKeepControlTransfer(Request, Context, UsbPart, Arrangement);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return SendKeptControlTransfer(Request, Context, UsbPart, Completion);
}

// Finishes one class request. Under ControlSyncSpinLock it drops the request from the collection
// and runs the stage's completion; then, outside that lock, it sends any SET_LINE_CODING second
// stage that completion queued.
void MdmUsbTargetDeviceControlTransferCompletion(WDFREQUEST Request, WDFIOTARGET Target,
                                                 PWDF_REQUEST_COMPLETION_PARAMS Params, WDFCONTEXT Routine)
{
    PMDM_DEVICE_CONTEXT context = GetMdmDeviceContext(WdfIoTargetGetDevice(Target));
    PMDM_USB_PART usb = UsbPartOf(context);
    auto completion = reinterpret_cast<PFN_MDM_COMPLETION_ROUTINE>(Routine);
    ULONG length = 0;
    WDFMEMORY data = nullptr;
    // Without USB completion parameters, length stays 0 and data stays null. A successful
    // GET_LINE_CODING then ends in STATUS_DEVICE_DATA_ERROR.
    if (const auto* usbCompletion = Params->Parameters.Usb.Completion) {
        length = static_cast<ULONG>(usbCompletion->Parameters.DeviceControlTransfer.Length);
        data = usbCompletion->Parameters.DeviceControlTransfer.Buffer;
    }
    // Held across the completion, so that a stop or resume of the queue
    // never finds the request half done.
    WdfSpinLockAcquire(usb->ControlSyncSpinLock);
    // The lock order is ControlSyncSpinLock, then SyncSpinLock, the same as in
    // StopOrResumeDeviceControl.
    WdfSpinLockAcquire(context->SyncSpinLock);
    WdfCollectionRemove(usb->ControlRequestCollection, Request);
    WdfSpinLockRelease(context->SyncSpinLock);
    completion(context, usb, Request, GetRequestContext(Request), Params->IoStatus.Status, length, data);
    // Only MdmGetLineCodingComplete sets ControlSecondStage, inside the completion call above, so
    // it is read and cleared under the same lock.
    WDFREQUEST secondStage = usb->ControlSecondStage;
    usb->ControlSecondStage = nullptr;
    WdfSpinLockRelease(usb->ControlSyncSpinLock);

    // The second stage goes out only now: its send may complete at once,
    // within itself, and that completion takes ControlSyncSpinLock.
    if (secondStage != nullptr) {
        // The second stage is already in ControlRequestCollection. If its send is refused,
        // SendKeptControlTransfer removes it and it is completed here.
        const NTSTATUS status = SendKeptControlTransfer(secondStage, context, usb, MdmSetLineCodingComplete);
        if (!NT_SUCCESS(status)) {
            CompleteControlRequest(secondStage, GetRequestContext(secondStage), status);
        }
    }
}

void MdmUpdateSerialLineControl(PMDM_DEVICE_CONTEXT Context, const SERIAL_LINE_CONTROL* LineControl)
{
    SerialEmuUpdateLineControl(Context, LineControl);
}

// Stores the coding the handset returned and updates the baud rate and line control reported to
// callers. It then answers a GET from these values, or arranges the SET_LINE_CODING second stage
// on the same request.
void MdmGetLineCodingComplete(PMDM_DEVICE_CONTEXT Context, PMDM_USB_PART UsbPart, WDFREQUEST Request,
                              PREQUEST_CONTEXT RequestContext, NTSTATUS Status, ULONG Length, WDFMEMORY DataMemory)
{
    if (!NT_SUCCESS(Status)) {
        CompleteControlRequest(Request, RequestContext, Status);
        return;
    }
    // A device that sends less than the whole structure tells the port
    // nothing it can keep: the settings stay what the device last reported.
    if (DataMemory == nullptr || Length < kLineCodingSize) {
        CompleteControlRequest(Request, RequestContext, STATUS_DEVICE_DATA_ERROR);
        return;
    }
    std::memcpy(UsbPart->LineCoding, DataOf(DataMemory), kLineCodingSize);
    const LINE_CODING_FIELDS coding = ReadLineCoding(UsbPart->LineCoding);
    Context->CurrentBaud = coding.DteRate;
    Context->WmiCommData.BaudRate = coding.DteRate;
    SERIAL_LINE_CONTROL lineControl;
    lineControl.WordLength = coding.DataBits;
    // Parity above SPACE_PARITY is reported as none, and a stop-bit value above STOP_BITS_2 as one
    // stop bit.
    lineControl.Parity = coding.ParityType <= SPACE_PARITY ? coding.ParityType : NO_PARITY;
    lineControl.StopBits = coding.CharFormat <= STOP_BITS_2 ? coding.CharFormat : STOP_BIT_1;
    MdmUpdateSerialLineControl(Context, &lineControl);

    switch (RequestContext->IoControlCode) {
    case IOCTL_SERIAL_SET_BAUD_RATE:
    case IOCTL_SERIAL_SET_LINE_CONTROL: {
        // The second stage goes out on the same request, formatted anew: a
        // request from a queue is not the driver's to reuse, and needs no
        // reuse to be sent again once it is back. It is kept in the
        // collection now, under ControlSyncSpinLock, and sent by the caller
        // once the lock is released.
        MDM_TRANSFER_ARRANGEMENT arrangement{};
        NTSTATUS status = MdmArrangeTransferSetLineCoding(
            Context, UsbPart, Request, RequestContext,
            RequestContext->IoControlCode == IOCTL_SERIAL_SET_BAUD_RATE ? MdmSetDataForSetBaudRate
                                                                         : MdmSetDataForSetLineControl,
            &arrangement);
        if (NT_SUCCESS(status)) {
            status = FormatAndKeepControlTransfer(Request, Context, UsbPart, &arrangement);
        }
        if (!NT_SUCCESS(status)) {
            CompleteControlRequest(Request, RequestContext, status);
            return;
        }
        // The completion wrapper picks this up once the completion returns, and sends it after
        // releasing ControlSyncSpinLock.
        UsbPart->ControlSecondStage = Request;
        return;
    }
    case IOCTL_SERIAL_GET_BAUD_RATE:
        // CurrentBaud was set just above from this same reply, so the answer is the handset's
        // current rate.
        static_cast<SERIAL_BAUD_RATE*>(RequestContext->Buffer)->BaudRate = Context->CurrentBaud;
        RequestContext->Information = sizeof(SERIAL_BAUD_RATE);
        break;
    case IOCTL_SERIAL_GET_LINE_CONTROL:
        std::memcpy(RequestContext->Buffer, &lineControl, sizeof(lineControl));
        RequestContext->Information = sizeof(SERIAL_LINE_CONTROL);
        break;
    default:
        break;
    }
    CompleteControlRequest(Request, RequestContext, STATUS_SUCCESS);
}

// On success, the reported settings take what the request asked for, since the handset accepted
// them. On failure, they keep the values from the GET stage.
void MdmSetLineCodingComplete(PMDM_DEVICE_CONTEXT Context, PMDM_USB_PART, WDFREQUEST Request,
                              PREQUEST_CONTEXT RequestContext, NTSTATUS Status, ULONG, WDFMEMORY)
{
    // LineCoding keeps what the device last reported.
    if (NT_SUCCESS(Status)) {
        if (RequestContext->IoControlCode == IOCTL_SERIAL_SET_BAUD_RATE) {
            const ULONG rate = static_cast<const SERIAL_BAUD_RATE*>(RequestContext->Buffer)->BaudRate;
            Context->CurrentBaud = rate;
            Context->WmiCommData.BaudRate = rate;
        } else {
            MdmUpdateSerialLineControl(Context, static_cast<const SERIAL_LINE_CONTROL*>(RequestContext->Buffer));
        }
        RequestContext->Information = 0;
    }
    CompleteControlRequest(Request, RequestContext, Status);
}

// ModemControl changes only here, after the handset accepted. MdmSetValueForSetOrClearDtrRts
// builds the next request on this value.
void MdmSetControlLineStateComplete(PMDM_DEVICE_CONTEXT Context, PMDM_USB_PART, WDFREQUEST Request,
                                    PREQUEST_CONTEXT RequestContext, NTSTATUS Status, ULONG, WDFMEMORY)
{
    if (NT_SUCCESS(Status)) {
        switch (RequestContext->IoControlCode) {
        case IOCTL_SERIAL_SET_DTR: Context->ModemControl |= SERIAL_MODEM_CONTROL_DTR; break;
        case IOCTL_SERIAL_CLR_DTR: Context->ModemControl &= ~SERIAL_MODEM_CONTROL_DTR; break;
        case IOCTL_SERIAL_SET_RTS: Context->ModemControl |= SERIAL_MODEM_CONTROL_RTS; break;
        case IOCTL_SERIAL_CLR_RTS: Context->ModemControl &= ~SERIAL_MODEM_CONTROL_RTS; break;
        case IOCTL_SERIAL_SET_MODEM_CONTROL:
            Context->ModemControl = *static_cast<const ULONG*>(RequestContext->Buffer) &
                                    (SERIAL_MODEM_CONTROL_DTR | SERIAL_MODEM_CONTROL_RTS);
            break;
        default: break;
        }
        RequestContext->Information = 0;
    }
    CompleteControlRequest(Request, RequestContext, Status);
}

void MdmSendBreakComplete(PMDM_DEVICE_CONTEXT, PMDM_USB_PART, WDFREQUEST Request, PREQUEST_CONTEXT RequestContext,
                          NTSTATUS Status, ULONG, WDFMEMORY)
{
    if (NT_SUCCESS(Status)) {
        RequestContext->Information = 0;
    }
    CompleteControlRequest(Request, RequestContext, Status);
}

// A class request with the device is kept across a power-down (its stop is
// acknowledged, the transfer goes on) and cancelled at removal.
void MdmEvtIoDeviceControl2ndStop(WDFQUEUE Queue, WDFREQUEST Request, ULONG ActionFlags)
{
    // Called when the queue stops with this request still held.
    MdmStopDeviceControl2nd(GetMdmDeviceContext(WdfIoQueueGetDevice(Queue)), Request, ActionFlags);
}

void MdmEvtIoDeviceControl2ndResume(WDFQUEUE Queue, WDFREQUEST Request)
{
    MdmResumeDeviceControl2nd(GetMdmDeviceContext(WdfIoQueueGetDevice(Queue)), Request);
}

// A suspend acknowledges a request in flight and leaves its transfer running; a purge cancels it.
// Either returns whether the request was found. With neither flag it returns FALSE.
BOOLEAN MdmStopDeviceControl2nd(PMDM_DEVICE_CONTEXT Context, WDFREQUEST Request, ULONG ActionFlags)
{
    if ((ActionFlags & WdfRequestStopActionSuspend) != 0) {
        return StopOrResumeDeviceControl(Context, Request, TRUE);
    }
    if ((ActionFlags & WdfRequestStopActionPurge) != 0) {
        return CancelUsbControlTransfer(Context, Request);
    }
    return FALSE;
}

BOOLEAN MdmResumeDeviceControl2nd(PMDM_DEVICE_CONTEXT Context, WDFREQUEST Request)
{
    return StopOrResumeDeviceControl(Context, Request, FALSE);
}

// Both locks are held, so the completion cannot remove the request between the lookup and the
// acknowledge. Resume only reports whether the request is still held.
BOOLEAN StopOrResumeDeviceControl(PMDM_DEVICE_CONTEXT Context, WDFREQUEST Request, BOOLEAN Stop)
{
    PMDM_USB_PART usb = UsbPartOf(Context);
    WdfSpinLockAcquire(usb->ControlSyncSpinLock);
    WdfSpinLockAcquire(Context->SyncSpinLock);
    const BOOLEAN found = SerialCollectionHolds(usb->ControlRequestCollection, Request);
    if (found && Stop) {
        WdfRequestStopAcknowledge(Request, FALSE);
    }
    WdfSpinLockRelease(Context->SyncSpinLock);
    WdfSpinLockRelease(usb->ControlSyncSpinLock);
    return found;
}

// Returns what SerialCancelSentRequest returns for this request and collection.
BOOLEAN CancelUsbControlTransfer(PMDM_DEVICE_CONTEXT Context, WDFREQUEST Request)
{
    // SyncSpinLock guards ControlRequestCollection for adding and cancelling.
    return SerialCancelSentRequest(Context->SyncSpinLock, Context->Usb.ControlRequestCollection, Request);
}

namespace {

// Reads the UART bitmap the notification reader last stored: 0x1 is DCD, 0x2 DSR and 0x8 ring. For
// example, 0x0003 gives CTS, DCD and DSR.
ULONG MdmGetModemStatus(PMDM_DEVICE_CONTEXT Context)
{
    // There is no CTS on the handset's side: it is always reported on.
    const USHORT state = MdmGetUartState(&Context->Usb);
    ULONG status = SERIAL_CTS_STATE;
    if ((state & 0x0001) != 0) {
        status |= SERIAL_DCD_STATE;
    }
    if ((state & 0x0002) != 0) {
        status |= SERIAL_DSR_STATE;
    }
    if ((state & 0x0008) != 0) {
        status |= SERIAL_RI_STATE;
    }
    return status;
}

} // namespace

// The modem: a CDC ACM function that carries the settings to the handset as
// class requests and reports the line's state in serial-state notifications.
const SERIAL_PERSONALITY SerialPersonality = {
    .DeviceNameBase = u"X9TRmdm",
    .UsbInit = MdmUsbInit,
    .EvtDeviceD0Entry = MdmEvtDeviceD0Entry,
    .EvtDeviceD0Exit = MdmEvtDeviceD0Exit,
    .DeviceAdded = nullptr,
    .ClosedInD0 = MdmClosedInD0,
    .EvtIoDeviceControl2nd = MdmEvtIoDeviceControl2nd,
    .EvtIoDeviceControl2ndStop = MdmEvtIoDeviceControl2ndStop,
    .EvtIoDeviceControl2ndResume = MdmEvtIoDeviceControl2ndResume,
    .StartSetBaudRate = MdmStartSetBaudRate,
    .StartGetBaudRate = MdmStartGetBaudRate,
    .StartSetLineControl = MdmStartSetLineControl,
    .StartGetLineControl = MdmStartGetLineControl,
    .StartSetBreakOnOff = MdmStartSetBreakOnOff,
    .StartSetOrClearDtrRts = MdmStartSetOrClearDtrRts,
    .StartSetModemControl = MdmStartSetModemControl,
    .GetModemStatus = MdmGetModemStatus,
    .ReportsLineState = TRUE,
    .ReaderStopsWhenFull = FALSE,
    .SendLastByteSeparately = nullptr,
    .RefusedTimeoutsTrace = nullptr,
    .VendorDeviceControl = nullptr,
    .StopHeldRequest = nullptr,
    .ResumeHeldRequest = nullptr,
};

} // namespace x9trmdm
