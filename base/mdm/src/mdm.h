// The modem port driver: the serial core with the CDC ACM function behind
// it. The routines its parts call on one another.
#pragma once

#include "base/mdm/src/mdm_entry.h"
#include "base/serial/serial.h"

namespace x9trmdm {

// CDC ACM function discovery and pipe setup, at every hardware preparation.
NTSTATUS MdmUsbInit(WDFDEVICE Device);
NTSTATUS MdmUsbGetInterfaces(WDFDEVICE Device);
// The ACM communication interface and its data interface are acceptable;
// on TRUE both descriptors are stored in the USB part.
BOOLEAN MdmGetInterfacesCdcAcm(PMDM_USB_PART UsbPart, PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor);
// Searches the configuration for the first acceptable ACM interface.
BOOLEAN MdmFindCdcAcmInterface(PMDM_USB_PART UsbPart);
// The first configured pipe of the interface with this type and direction.
BOOLEAN MdmGetPipeHandle(PMDM_USB_PART UsbPart, WDFUSBINTERFACE Interface, WDF_USB_PIPE_TYPE PipeType,
                         BOOLEAN IsInput, WDFUSBPIPE* Pipe, PWDF_USB_PIPE_INFORMATION PipeInformation);

// The modem's own part of the port frame: D0 entry and exit, and at close
// the class requests still with the handset cancelled.
EVT_WDF_DEVICE_D0_ENTRY MdmEvtDeviceD0Entry;
EVT_WDF_DEVICE_D0_EXIT MdmEvtDeviceD0Exit;
void MdmClosedInD0(PMDM_DEVICE_CONTEXT Context);

// The interrupt pipe's continuous reader and the modem's part of D0 entry and exit.
EVT_WDF_USB_READER_COMPLETION_ROUTINE MdmEvtUsbInterruptPipeReadComplete;
EVT_WDF_USB_READERS_FAILED MdmEvtUsbInterruptPipeReadersFailed;
NTSTATUS MdmD0EntryInterruptPipe(PMDM_DEVICE_CONTEXT Context);
void MdmD0ExitInterruptPipe(PMDM_DEVICE_CONTEXT Context);
USHORT MdmGetUartState(PMDM_USB_PART UsbPart);

// One notification of an interrupt transfer (CDC 1.2 6.3): its length, and
// for a SERIAL_STATE its UART state bitmap.
struct MDM_NOTIFICATION {
    ULONG Length;
    BOOLEAN SerialState;
    USHORT UartState;
};
using PMDM_NOTIFICATION = MDM_NOTIFICATION*;
// The notification at Offset of a transfer of Length bytes, read only within
// them. FALSE when no whole notification is left there: fewer than its 8
// header bytes, or fewer than the 8 + wLength it declares.
BOOLEAN MdmNextNotification(const UCHAR* Transfer, ULONG Length, ULONG Offset, PMDM_NOTIFICATION Notification);
// What a SERIAL_STATE bitmap does to the port: modem status, hold, errors,
// counters; returns the serial events it raises.
ULONG MdmSerialStateChanged(PMDM_DEVICE_CONTEXT Context, USHORT State);

// DeviceControl2IoQueue: the control codes that travel to the handset, one at a time.
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL MdmEvtIoDeviceControl2nd;
EVT_WDF_IO_QUEUE_IO_STOP MdmEvtIoDeviceControl2ndStop;
EVT_WDF_IO_QUEUE_IO_RESUME MdmEvtIoDeviceControl2ndResume;

// One ACM class request as it is arranged for the wire.
struct MDM_TRANSFER_ARRANGEMENT {
    ULONG Direction; // 1 device to host, 0 host to device
    WDF_USB_CONTROL_SETUP_PACKET SetupPacket;
    WDFMEMORY Data; // the data stage, or none
    ULONG DataOffset;
};
using PMDM_TRANSFER_ARRANGEMENT = MDM_TRANSFER_ARRANGEMENT*;

// Fills the data stage (Memory) or gives wValue (Value) of a class request.
using MDM_DATA_ROUTINE = NTSTATUS(PMDM_DEVICE_CONTEXT Context, PMDM_USB_PART UsbPart, PREQUEST_CONTEXT RequestContext,
                                  WDFMEMORY Memory, PUSHORT Value);
using PFN_MDM_DATA_ROUTINE = MDM_DATA_ROUTINE*;
using MDM_ARRANGE_ROUTINE = NTSTATUS(PMDM_DEVICE_CONTEXT Context, PMDM_USB_PART UsbPart, WDFREQUEST Request,
                                     PREQUEST_CONTEXT RequestContext, PFN_MDM_DATA_ROUTINE DataRoutine,
                                     PMDM_TRANSFER_ARRANGEMENT Arrangement);
using PFN_MDM_ARRANGE_ROUTINE = MDM_ARRANGE_ROUTINE*;
// Runs when the class request completes, with ControlSyncSpinLock held.
using MDM_COMPLETION_ROUTINE = void(PMDM_DEVICE_CONTEXT Context, PMDM_USB_PART UsbPart, WDFREQUEST Request,
                                    PREQUEST_CONTEXT RequestContext, NTSTATUS Status, ULONG Length,
                                    WDFMEMORY DataMemory);
using PFN_MDM_COMPLETION_ROUTINE = MDM_COMPLETION_ROUTINE*;

void MdmStartGetBaudRate(PMDM_DEVICE_CONTEXT Context, WDFREQUEST Request);
void MdmStartSetBaudRate(PMDM_DEVICE_CONTEXT Context, WDFREQUEST Request);
void MdmStartGetLineControl(PMDM_DEVICE_CONTEXT Context, WDFREQUEST Request);
void MdmStartSetLineControl(PMDM_DEVICE_CONTEXT Context, WDFREQUEST Request);
void MdmStartSetModemControl(PMDM_DEVICE_CONTEXT Context, WDFREQUEST Request);
void MdmStartSetOrClearDtrRts(PMDM_DEVICE_CONTEXT Context, WDFREQUEST Request);
void MdmStartSetBreakOnOff(PMDM_DEVICE_CONTEXT Context, WDFREQUEST Request);
void MdmStartControlTransfer(PMDM_DEVICE_CONTEXT Context, WDFREQUEST Request, PFN_MDM_ARRANGE_ROUTINE Arrange,
                             PFN_MDM_DATA_ROUTINE DataRoutine, PFN_MDM_COMPLETION_ROUTINE Completion);
NTSTATUS MdmControlTransferCdcAcm(PMDM_DEVICE_CONTEXT Context, WDFREQUEST Request, PFN_MDM_ARRANGE_ROUTINE Arrange,
                                  PFN_MDM_DATA_ROUTINE DataRoutine, PFN_MDM_COMPLETION_ROUTINE Completion);
MDM_ARRANGE_ROUTINE MdmArrangeTransferGetLineCoding;
MDM_ARRANGE_ROUTINE MdmArrangeTransferSetLineCoding;
MDM_ARRANGE_ROUTINE MdmArrangeTransferSetControlLineState;
MDM_ARRANGE_ROUTINE MdmArrangeTransferSendBreak;
NTSTATUS MdmAllocMemoryForControlTransferDataPhase(WDFOBJECT Parent, std::size_t Size, WDFMEMORY* Memory);
MDM_DATA_ROUTINE MdmSetDataForSetBaudRate;
MDM_DATA_ROUTINE MdmSetDataForSetLineControl;
MDM_DATA_ROUTINE MdmSetValueForSetModemControl;
MDM_DATA_ROUTINE MdmSetValueForSetOrClearDtrRts;
MDM_DATA_ROUTINE MdmSetValueForSetBreakOnOff;
NTSTATUS MdmRequestSendForControlTransfer(WDFREQUEST Request, PMDM_DEVICE_CONTEXT Context, PMDM_USB_PART UsbPart,
                                          PMDM_TRANSFER_ARRANGEMENT Arrangement, PFN_MDM_COMPLETION_ROUTINE Completion);
EVT_WDF_REQUEST_COMPLETION_ROUTINE MdmUsbTargetDeviceControlTransferCompletion;
MDM_COMPLETION_ROUTINE MdmGetLineCodingComplete;
MDM_COMPLETION_ROUTINE MdmSetLineCodingComplete;
MDM_COMPLETION_ROUTINE MdmSetControlLineStateComplete;
MDM_COMPLETION_ROUTINE MdmSendBreakComplete;
// Stores a line control the device accepted; WmiCommData follows it.
void MdmUpdateSerialLineControl(PMDM_DEVICE_CONTEXT Context, const SERIAL_LINE_CONTROL* LineControl);
BOOLEAN MdmStopDeviceControl2nd(PMDM_DEVICE_CONTEXT Context, WDFREQUEST Request, ULONG ActionFlags);
BOOLEAN MdmResumeDeviceControl2nd(PMDM_DEVICE_CONTEXT Context, WDFREQUEST Request);
BOOLEAN StopOrResumeDeviceControl(PMDM_DEVICE_CONTEXT Context, WDFREQUEST Request, BOOLEAN Stop);
BOOLEAN CancelUsbControlTransfer(PMDM_DEVICE_CONTEXT Context, WDFREQUEST Request);

} // namespace x9trmdm
