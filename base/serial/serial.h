// The serial port emulation core: the state of one emulated COM port, the
// context every request of the port carries, and the routines that answer
// the serial control codes, buffer received data, time reads, send writes
// and report events. Both port drivers compile these sources; each gives
// the core its own device context through "serial_port_context.h" (found
// on the driver's include path), which names the record as DEVICE_CONTEXT
// and holds the function's USB part as its member Usb.
#pragma once

#include "platform/kernel/ntddser.h"
#include "platform/wdf.h"

#ifndef X9TR_DRIVER_NAMESPACE
#error "the serial core is compiled into a port driver, which names its namespace"
#endif

namespace X9TR_DRIVER_NAMESPACE {

// The port's device context: the serial half below followed by the
// function's USB part, completed by the port driver (MDM_DEVICE_CONTEXT in
// the modem port).
struct DEVICE_CONTEXT;
using PDEVICE_CONTEXT = DEVICE_CONTEXT*;

// What runs when a request comes up on DeviceControl2IoQueue.
using SERIAL_START_ROUTINE = void(PDEVICE_CONTEXT Context, WDFREQUEST Request);
using PFN_SERIAL_START_ROUTINE = SERIAL_START_ROUTINE*;

// A read timer's callbacks still to come: Due of them in all, Stale of those
// fired for a read that has ended since.
struct SERIAL_READ_TIMER_RUNS {
    ULONG Due;
    ULONG Stale;
};
using PSERIAL_READ_TIMER_RUNS = SERIAL_READ_TIMER_RUNS*;

// The serial half of a port's device context. The port's own record
// starts with it and ends with the function's USB part.
struct SERIAL_DEVICE_STATE {
    WDFDEVICE Device;
    PDEVICE_OBJECT DeviceObject;
    UNICODE_STRING DeviceName;
    PDRIVER_OBJECT DriverObject;
    BOOLEAN CreatedSerialCommEntry;
    BOOLEAN CountedInSerialCount;
    BOOLEAN DeviceOpened;
    ULONG CurrentPowerState;
    WDFQUEUE ReadIoQueue;
    WDFTIMER ReadRequestTotalTimer;
    WDFTIMER ReadRequestIntervalTimer;
    WDFSPINLOCK ReadSyncSpinLock;
    WDFREQUEST CurrentReadRequest;
    ULONG ReadBufferSize;
    ULONG ReadBufferPt8Size;
    WDFQUEUE WriteIoQueue;
    WDFSPINLOCK WriteSyncSpinLock;
    SERIAL_TIMEOUTS Timeouts;
    WDFWAITLOCK WaitLock;
    WDFSPINLOCK SyncSpinLock;
    WDFSPINLOCK WaitMaskSyncSpinLock;
    WDFREQUEST CurrentWaitOnMaskRequest;
    ULONG WaitMask;
    ULONG HistoryMask;
    ULONG TXHolding;
    ULONG RXHolding;
    ULONG ErrorWord;
    WDFQUEUE DeviceControl2IoQueue;
    ULONG CurrentBaud;
    SERIAL_LINE_CONTROL LineControl;
    ULONG ModemControl;
    SERIAL_HANDFLOW HandFlow;
    SERIAL_CHARS SpecialChars;
    SERIALPERF_STATS PerfStats;
    SERIAL_WMI_COMM_DATA WmiCommData;
    SERIAL_WMI_HW_DATA WmiHwData;
    SERIAL_WMI_PERF_DATA WmiPerfData;
    // Guarded by ReadSyncSpinLock: the runs of ReadRequestTotalTimer and
    // ReadRequestIntervalTimer still to come, so that a run that fired for
    // a read that has ended since ends nothing.
    SERIAL_READ_TIMER_RUNS ReadTotalTimerRuns;
    SERIAL_READ_TIMER_RUNS ReadIntervalTimerRuns;
};

// Transmit hold reason: the application sent IOCTL_SERIAL_SET_XOFF.
inline constexpr ULONG SERIAL_TX_XOFF = 0x08;
// Receive hold reasons.
inline constexpr ULONG SERIAL_RX_DTR = 0x01;
inline constexpr ULONG SERIAL_RX_XOFF = 0x02;
inline constexpr ULONG SERIAL_RX_RTS = 0x04;
inline constexpr ULONG SERIAL_RX_DSR = 0x08;

// DTR and RTS in ModemControl.
inline constexpr ULONG SERIAL_MODEM_CONTROL_DTR = 0x01;
inline constexpr ULONG SERIAL_MODEM_CONTROL_RTS = 0x02;

// Framework device power states as CurrentPowerState records them.
inline constexpr ULONG SERIAL_POWER_D0 = 1;
inline constexpr ULONG SERIAL_POWER_D3 = 4;

// The request types, whose numbers are the IRP major function codes.
inline constexpr ULONG SERIAL_REQUEST_READ = 0x03;
inline constexpr ULONG SERIAL_REQUEST_WRITE = 0x04;
inline constexpr ULONG SERIAL_REQUEST_DEVICE_CONTROL = 0x0E;
inline constexpr ULONG SERIAL_REQUEST_INTERNAL_DEVICE_CONTROL = 0x0F;

// The context of every request the port receives.
struct REQUEST_CONTEXT {
    ULONG RequestType;
    ULONG IoControlCode;
    ULONG Length;
    PVOID Buffer;
    ULONG_PTR Information;
    NTSTATUS Status;
    PFN_SERIAL_START_ROUTINE StartRoutine;
    PFN_WDF_REQUEST_CANCEL CancelRoutine;
    PFN_WDF_REQUEST_CANCEL SavedCancelRoutine;
    LONGLONG IntervalTime;
    BOOLEAN SendZeroLengthPacket;
    // A port that ends a write of whole packets with its last byte sent on
    // its own: the byte still to send, and the write's input memory it is in.
    BOOLEAN SendLastByteSeparately;
    WDFMEMORY WriteMemory;
};
using PREQUEST_CONTEXT = REQUEST_CONTEXT*;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(REQUEST_CONTEXT, GetRequestContext)

// The context of each receive memory: where its untaken bytes are.
struct USB_MEMORY_CONTEXT {
    ULONG Length;
    ULONG Offset;
};
using PUSB_MEMORY_CONTEXT = USB_MEMORY_CONTEXT*;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(USB_MEMORY_CONTEXT, GetUsbMemoryContext)

} // namespace X9TR_DRIVER_NAMESPACE

// The port driver's DEVICE_CONTEXT with its USB part Usb, DeviceGetContext
// and SERIAL_POOL_TAG.
#include "serial_port_context.h"

namespace X9TR_DRIVER_NAMESPACE {

// The context of work items made by QueueWorkItem.
struct WORKITEM_CONTEXT {
    PDEVICE_CONTEXT DeviceContext;
    decltype(DEVICE_CONTEXT::Usb)* UsbPart;
    ULONG Parameter;
};
using PWORKITEM_CONTEXT = WORKITEM_CONTEXT*;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(WORKITEM_CONTEXT, GetWorkItemContext)

using SERIAL_USB_PART = decltype(DEVICE_CONTEXT::Usb);
using PSERIAL_USB_PART = SERIAL_USB_PART*;

// What the port's function makes of the core. The port device's frame calls
// into it, and every point where the two ports' serial behaviour differs is
// one member here, so that this record is the whole list: the modem port (CDC
// ACM) carries its settings to the device, reports the line's state and keeps
// reading while its buffer is full; the diagnostic port (CDC MDLM) keeps its
// settings itself, has no line state, stops reading while its buffer is full,
// may end a write with its last byte alone, and answers vendor codes.
struct SERIAL_PERSONALITY {
    // The port device is named "\Device\" + DeviceNameBase + its instance number.
    PCWSTR DeviceNameBase{};
    // The function's USB setup, at every hardware preparation.
    NTSTATUS (*UsbInit)(WDFDEVICE Device){};
    // The function's D0 entry and exit, the bulk-in reader's start and stop
    // among their steps.
    EVT_WDF_DEVICE_D0_ENTRY* EvtDeviceD0Entry{};
    EVT_WDF_DEVICE_D0_EXIT* EvtDeviceD0Exit{};
    // Device add's last step, once the port's names are published; or none.
    void (*DeviceAdded)(PDEVICE_CONTEXT Context){};
    // Close's last step on a port in D0, after the bulk OUT pipe's abort; or none.
    void (*ClosedInD0)(PDEVICE_CONTEXT Context){};

    // The settings codes the modem carries to the device go to
    // DeviceControl2IoQueue, whose callbacks these are, and run the start
    // routines below when they come up there, one at a time. A port without
    // them has no such queue: it keeps its settings itself and runs the start
    // routines at once, in the control code's own dispatch.
    EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL* EvtIoDeviceControl2nd{};
    EVT_WDF_IO_QUEUE_IO_STOP* EvtIoDeviceControl2ndStop{};
    EVT_WDF_IO_QUEUE_IO_RESUME* EvtIoDeviceControl2ndResume{};
    PFN_SERIAL_START_ROUTINE StartSetBaudRate{};
    PFN_SERIAL_START_ROUTINE StartGetBaudRate{};
    PFN_SERIAL_START_ROUTINE StartSetLineControl{};
    PFN_SERIAL_START_ROUTINE StartGetLineControl{};
    PFN_SERIAL_START_ROUTINE StartSetBreakOnOff{};
    PFN_SERIAL_START_ROUTINE StartSetOrClearDtrRts{};
    PFN_SERIAL_START_ROUTINE StartSetModemControl{};
    // The modem status bits (SERIAL_MSR_*) of IOCTL_SERIAL_GET_MODEMSTATUS.
    ULONG (*GetModemStatus)(PDEVICE_CONTEXT Context){};

    // The function reports the line's state (the modem's serial-state
    // notifications): line errors are recorded in ErrorWord, reported and
    // cleared by IOCTL_SERIAL_GET_COMMSTATUS and subject to the error abort
    // rule, and DSR off holds received data back. Without it the port has no
    // error source: no error is ever recorded and no request is refused for one.
    BOOLEAN ReportsLineState{};
    // Reading from the device stops while the receive buffer is full, whatever
    // the hand-flow says, so that nothing is ever lost: open makes exactly
    // ReadMemoryLimitNum memories, no 13/16 threshold exists, SERIAL_EV_RX80FULL
    // is raised when the buffer becomes full, SERIAL_EV_RXCHAR again whenever a
    // read leaves data behind, and a new hand-flow only clears the hold reasons
    // it no longer has. Otherwise (the modem) two reads are always in flight,
    // a full buffer overflows unless receive flow control holds the reader
    // back, and the pool has two memories beyond the limit for the reads.
    BOOLEAN ReaderStopsWhenFull{};
    // For a write of whole packets, whether the device wants its last byte sent
    // as a transfer of its own instead of a zero-length packet after it; none:
    // never.
    BOOLEAN (*SendLastByteSeparately)(PDEVICE_CONTEXT Context){};
    // What the kernel debugger is told when IOCTL_SERIAL_SET_TIMEOUTS refuses
    // three MAXULONG read time-outs; or none.
    PCSTR RefusedTimeoutsTrace{};
    // Control codes the serial dispatch has no handler for: those outside the
    // serial range and the serial ones it does not know. None refuses them
    // with STATUS_INVALID_PARAMETER.
    void (*VendorDeviceControl)(PDEVICE_CONTEXT Context, WDFREQUEST Request, ULONG IoControlCode){};
    // Requests of the function's own held from the default queue, offered at
    // that queue's stop and resume after the wait-on-mask and the immediate
    // character; TRUE when the request was one of them. Or none.
    BOOLEAN (*StopHeldRequest)(PDEVICE_CONTEXT Context, WDFREQUEST Request, ULONG ActionFlags){};
    BOOLEAN (*ResumeHeldRequest)(PDEVICE_CONTEXT Context, WDFREQUEST Request){};
};
// Defined by the port driver.
extern const SERIAL_PERSONALITY SerialPersonality;

// Receive fields that only a port whose reader goes on while its buffer is
// full keeps in its USB part (the modem's, ReaderStopsWhenFull clear): the
// reads in flight and the memory count of the 13/16 threshold. The
// diagnostic port's USB part has neither; the core reaches them through
// these, on that reader's paths only.
template <class UsbPart>
concept SerialKeepsReadsInFlight = requires(UsbPart& Usb) {
    Usb.PendingReadRequestCollection;
    Usb.ReadMemoryPt8Num;
};

template <class UsbPart>
WDFCOLLECTION PendingReadRequests(UsbPart& Usb)
{
    if constexpr (SerialKeepsReadsInFlight<UsbPart>) {
        return Usb.PendingReadRequestCollection;
    } else {
        return nullptr;
    }
}

template <class UsbPart>
ULONG* ReadMemoryPt8Count(UsbPart& Usb)
{
    if constexpr (SerialKeepsReadsInFlight<UsbPart>) {
        return &Usb.ReadMemoryPt8Num;
    } else {
        return nullptr;
    }
}

// The port device's frame (serial_port.cpp, in the port drivers): creates
// the framework driver with the port's device add, and reads the trace
// settings. The driver's entry point calls it first.
NTSTATUS SerialDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath, WDFDRIVER* Driver);
// The function's device descriptor, refused unless its class is
// communications (0x02), and its configuration descriptor in a buffer owned
// by UsbDevice, wTotalLength cut to the bytes that came back (serial_usb.cpp).
NTSTATUS SerialRetrieveFunctionDescriptors(WDFUSBDEVICE UsbDevice, PUSB_DEVICE_DESCRIPTOR DeviceDescriptor,
                                           PUSB_CONFIGURATION_DESCRIPTOR* Configuration);
// The function's USB target, made at the first preparation and kept, and
// its traits read at each one (kept as they were when they cannot be read).
NTSTATUS SerialCreateUsbTargetOnce(WDFDEVICE Device, WDFUSBDEVICE* UsbDevice, PULONG Traits);
// A collection of the device's, made at the first preparation and kept.
NTSTATUS SerialCreateCollectionOnce(WDFDEVICE Device, WDFCOLLECTION* Collection);

// Port state and settings.
NTSTATUS SerialEmuInit(PDEVICE_CONTEXT Context);
NTSTATUS SerialEmuSetChars(PDEVICE_CONTEXT Context, const SERIAL_CHARS* Chars);
// Stores a new line control and lets WmiCommData follow it.
void SerialEmuUpdateLineControl(PDEVICE_CONTEXT Context, const SERIAL_LINE_CONTROL* LineControl);
NTSTATUS SerialGetCommStatus(PDEVICE_CONTEXT Context, PSERIAL_STATUS Status);
NTSTATUS SerialGetProperties(PDEVICE_CONTEXT Context, PSERIAL_COMMPROP Properties);
NTSTATUS SerialClearStats(PDEVICE_CONTEXT Context);
NTSTATUS SerialSetTimeouts(PDEVICE_CONTEXT Context, const SERIAL_TIMEOUTS* Timeouts);
NTSTATUS SerialSetHandFlow(PDEVICE_CONTEXT Context, const SERIAL_HANDFLOW* HandFlow);
NTSTATUS SerialSetXoff(PDEVICE_CONTEXT Context);
NTSTATUS SerialSetXon(PDEVICE_CONTEXT Context);
// Keeps only the Keep bits of TXHolding (MAXULONG: all), under
// WriteSyncSpinLock; TRUE when a hold is left.
BOOLEAN SerialTxHolding(PDEVICE_CONTEXT Context, ULONG Keep);
// The settings of a port that keeps them itself (no DeviceControl2IoQueue):
// start routines that answer at once from the port's state, for the
// personality's start routines, and the line control they check.
NTSTATUS SerialEmuSetLineControl(PDEVICE_CONTEXT Context, const SERIAL_LINE_CONTROL* LineControl);
SERIAL_START_ROUTINE SerialEmuStartSetBaudRate;
SERIAL_START_ROUTINE SerialEmuStartGetBaudRate;
SERIAL_START_ROUTINE SerialEmuStartSetLineControl;
SERIAL_START_ROUTINE SerialEmuStartGetLineControl;
SERIAL_START_ROUTINE SerialEmuStartSetBreakOnOff;
SERIAL_START_ROUTINE SerialEmuStartSetOrClearDtrRts;
SERIAL_START_ROUTINE SerialEmuStartSetModemControl;
// A port with no modem lines behind it reports CTS, DSR, RI and DCD all on.
ULONG SerialEmuGetModemStatus(PDEVICE_CONTEXT Context);
void SerialGetBasicSettings(PDEVICE_CONTEXT Context, PSERIAL_BASIC_SETTINGS Settings);
void SerialRestoreSettings(PDEVICE_CONTEXT Context, const SERIAL_BASIC_SETTINGS* Settings);
// The error abort rule: SERIAL_ERROR_ABORT set and an error recorded.
BOOLEAN SerialErrorAbortInForce(PDEVICE_CONTEXT Context);
// The open-time state of the serial half (receive buffer sizes are the
// reader's business).
void SerialEmuOpen(PDEVICE_CONTEXT Context);
void SerialEmuClose(PDEVICE_CONTEXT Context);

// Control dispatch: the default queue's callbacks.
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControl;
EVT_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL EvtIoInternalDeviceControl;
EVT_WDF_IO_QUEUE_IO_STOP EvtIoDefaultStop;
EVT_WDF_IO_QUEUE_IO_RESUME EvtIoDefaultResume;

// Request helpers.
void CompleteRequest(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information);
// A time-out of this many milliseconds as a relative framework due time, at
// most the longest one a due time holds.
LONGLONG SerialRelativeTimeout(ULONGLONG Milliseconds);
NTSTATUS SetCancelRoutine(WDFREQUEST Request, PFN_WDF_REQUEST_CANCEL Routine);
NTSTATUS ClearCancelRoutine(WDFREQUEST Request);
BOOLEAN SetTimer(WDFTIMER Timer, LONGLONG DueTime);
BOOLEAN CancelTimer(WDFTIMER Timer);
void DrainTimers(PDEVICE_CONTEXT Context);
void ForwardRequest(PDEVICE_CONTEXT Context, WDFREQUEST Request, WDFQUEUE Queue, PFN_SERIAL_START_ROUTINE StartRoutine);
void KickStarter(PDEVICE_CONTEXT Context, WDFREQUEST Request);
NTSTATUS RequestSend(WDFREQUEST Request, PFN_WDF_REQUEST_COMPLETION_ROUTINE CompletionRoutine,
                     WDFCONTEXT CompletionContext, WDFIOTARGET Target, ULONG Flags, ULONGLONG TimeoutMs);
NTSTATUS QueueWorkItem(PDEVICE_CONTEXT Context, PSERIAL_USB_PART UsbPart, PFN_WDF_WORKITEM Routine, ULONG Parameter);
BOOLEAN IsIoQueueIdle(WDFQUEUE Queue);
// Whether the collection holds the object; the lock that guards it is held.
BOOLEAN SerialCollectionHolds(WDFCOLLECTION Collection, WDFOBJECT Object);
// Cancels a request the port sent to the device while Collection (guarded by
// Lock) still holds it, with a reference kept across the cancel; FALSE when
// it is not there (its completion came first).
BOOLEAN SerialCancelSentRequest(WDFSPINLOCK Lock, WDFCOLLECTION Collection, WDFREQUEST Request);
NTSTATUS RejectIfNotOpened(PDEVICE_CONTEXT Context, WDFREQUEST Request);
NTSTATUS RejectIfErrorAbort(PDEVICE_CONTEXT Context, WDFREQUEST Request);

// Receive buffering.
NTSTATUS SerialCreateReadMemory(PDEVICE_CONTEXT Context, WDFMEMORY* Memory);
void SerialComputeReadBufferSizes(PDEVICE_CONTEXT Context);
NTSTATUS SerialGrowReadBuffer(PDEVICE_CONTEXT Context, ULONG InSize);
// Issues bulk-in reads. Events, from the read completion only, is its event
// word: a reader that stops when the buffer is full adds SERIAL_EV_RX80FULL
// to it when it finds the buffer full.
NTSTATUS KickUsbRead(PDEVICE_CONTEXT Context, PULONG Events = nullptr);
void FlushReadMemoryCollection(PDEVICE_CONTEXT Context);
// After a new hand-flow is stored: the reader's flow control weighed anew
// (the modem's reader), or only the hold reasons it no longer has cleared (a
// reader that stops when the buffer is full).
void UpdateUsbReadHandFlow(PDEVICE_CONTEXT Context, const SERIAL_HANDFLOW* HandFlow);
void SerialClearReceiveHolds(PDEVICE_CONTEXT Context, const SERIAL_HANDFLOW* HandFlow);
ULONG SerialReceiveHoldBits(const SERIAL_HANDFLOW* HandFlow);
EVT_WDF_REQUEST_COMPLETION_ROUTINE UsbTargetPipeReadCompletionRoutine;
EVT_WDF_WORKITEM DiagEvtWorkItemResetUsbReadPipe;
NTSTATUS StartUsbRead(PDEVICE_CONTEXT Context);
NTSTATUS StopUsbRead(PDEVICE_CONTEXT Context);
// The reader at D0 entry, D0 exit and close, which race with close: each
// decides under WaitLock whether it starts or stops the reader. D0 entry
// starts it when the port is open (the power state already D0); D0 exit
// stops it when the port is open, and records the new power state under the
// lock when it is done; close marks the port closed and stops the reader
// when the port is in D0, returning whether it was.
NTSTATUS SerialStartUsbReadAtD0Entry(PDEVICE_CONTEXT Context);
NTSTATUS SerialStopUsbReadAtD0Exit(PDEVICE_CONTEXT Context);
void SerialSetPowerStateAtD0Exit(PDEVICE_CONTEXT Context, ULONG TargetState);
BOOLEAN SerialStopUsbReadAtClose(PDEVICE_CONTEXT Context);

// The port device's names, its WMI blocks and the requests it answers itself.
inline BOOLEAN IsDeviceOpened(PDEVICE_CONTEXT Context) { return Context->DeviceOpened; }
inline void MarkOpen(PDEVICE_CONTEXT Context)
{
    Context->DeviceOpened = TRUE;
    Context->WmiCommData.IsBusy = TRUE;
}
inline void MarkClose(PDEVICE_CONTEXT Context)
{
    Context->DeviceOpened = FALSE;
    Context->WmiCommData.IsBusy = FALSE;
}
// Reads PortName from the device's hardware key into a 256-byte buffer,
// terminated; *Length is its byte length without the terminator.
NTSTATUS SerialReadSymName(WDFDEVICE Device, PWSTR Buffer, PUSHORT Length);
NTSTATUS SerialDoExternalNaming(PDEVICE_CONTEXT Context);
void SerialUndoExternalNaming(PDEVICE_CONTEXT Context);
NTSTATUS SerialWmiRegistration(WDFDEVICE Device);
EVT_WDFDEVICE_WDM_IRP_PREPROCESS EvtMjFlushBuffer;
IO_COMPLETION_ROUTINE MjFlushBufferCompletion;
EVT_WDFDEVICE_WDM_IRP_PREPROCESS EvtSerialQueryInformationFile;
EVT_WDFDEVICE_WDM_IRP_PREPROCESS EvtSerialSetInformationFile;

// Reads.
EVT_WDF_IO_QUEUE_IO_READ EvtIoRead;
void StartIoRead(PDEVICE_CONTEXT Context, WDFREQUEST Request);
EVT_WDF_IO_QUEUE_IO_STOP EvtIoReadStop;
EVT_WDF_IO_QUEUE_IO_RESUME EvtIoReadResume;
void StopOrResumeIoRead(PDEVICE_CONTEXT Context, WDFREQUEST Request, BOOLEAN Stop);
void CancelIoRead(PDEVICE_CONTEXT Context, WDFREQUEST Request, NTSTATUS Status);
// The read timers as the held read uses them, ReadSyncSpinLock held: starting
// one, and stopping both, with their runs still to come counted.
void SerialStartReadTimer(PDEVICE_CONTEXT Context, WDFTIMER Timer, LONGLONG DueTime);
void SerialStopReadTimers(PDEVICE_CONTEXT Context);
EVT_WDF_REQUEST_CANCEL EvtIoReadCancel;
EVT_WDF_TIMER EvtReadRequestTotalTimerFunc;
EVT_WDF_TIMER EvtReadRequestIntervalTimerFunc;

// Writes and the immediate character.
EVT_WDF_IO_QUEUE_IO_WRITE EvtIoWrite;
void StartIoWrite(PDEVICE_CONTEXT Context, WDFREQUEST Request);
EVT_WDF_REQUEST_COMPLETION_ROUTINE EvtRequestWriteCompletionRoutine;
void StartImmediateChar(PDEVICE_CONTEXT Context, WDFREQUEST Request);
WDFREQUEST FindRequestImmediateChar(PDEVICE_CONTEXT Context);
EVT_WDF_IO_QUEUE_IO_STOP EvtIoWriteStop;
EVT_WDF_IO_QUEUE_IO_RESUME EvtIoWriteResume;
BOOLEAN StopImmediateChar(PDEVICE_CONTEXT Context, WDFREQUEST Request, ULONG ActionFlags);
BOOLEAN ResumeImmediateChar(PDEVICE_CONTEXT Context, WDFREQUEST Request);
BOOLEAN StopOrResumeIoWrite(PDEVICE_CONTEXT Context, WDFREQUEST Request, BOOLEAN Stop);
BOOLEAN CancelIoWrite(PDEVICE_CONTEXT Context, WDFREQUEST Request);
NTSTATUS PurgeIoWriteRequest(PDEVICE_CONTEXT Context);

// Wait-on-mask events.
NTSTATUS SetMask(PDEVICE_CONTEXT Context, ULONG NewMask);
void StartWaitOnMask(PDEVICE_CONTEXT Context, WDFREQUEST Request);
void CompleteWaitOnMask(PDEVICE_CONTEXT Context, ULONG Events);
void CancelWaitOnMask(PDEVICE_CONTEXT Context, WDFREQUEST Request);
EVT_WDF_REQUEST_CANCEL EvtWaitOnMaskCancel;
BOOLEAN StopWaitOnMask(PDEVICE_CONTEXT Context, WDFREQUEST Request, ULONG ActionFlags);
BOOLEAN ResumeWaitOnMask(PDEVICE_CONTEXT Context, WDFREQUEST Request);
void StopOrResumeWaitOnMask(PDEVICE_CONTEXT Context, WDFREQUEST Request, BOOLEAN Stop);

// Purge.
NTSTATUS Purge(PDEVICE_CONTEXT Context, ULONG Mask);
NTSTATUS PurgeTxAbort(PDEVICE_CONTEXT Context);
NTSTATUS PurgeRxAbort(PDEVICE_CONTEXT Context);
NTSTATUS PurgeIoReadRequest(PDEVICE_CONTEXT Context);

} // namespace X9TR_DRIVER_NAMESPACE
