// X9TRzvncm: the NDIS 6 miniport over the handset's CDC NCM function. This
// header holds the driver's records (the adapter context taken from the
// adapter pool, the framework device's context, the transfer carriers'
// contexts, work records, receive slots and received-block records) and the
// routines each area of the driver offers the others.
#pragma once

#include "platform/ndis.h"

#include <atomic>

namespace x9trzvncm {

// Pool tags, most significant character first.
inline constexpr ULONG NCM_TAG_ADAPTER = NdisTag("NCMA");
inline constexpr ULONG NCM_TAG_TIMER = NdisTag("NCTI");
inline constexpr ULONG NCM_TAG_RECEIVE = NdisTag("NBLT");
inline constexpr ULONG NCM_TAG_DRIVER = NdisTag("ZvNd");
inline constexpr ULONG NCM_TAG_USB = NdisTag("ZvNm");

inline constexpr ULONG NCM_ADAPTER_POOL_SIZE = 127;
inline constexpr ULONG NCM_WORK_RECORDS = 16;
inline constexpr ULONG NCM_RX_SLOTS = 128;
inline constexpr ULONG NCM_RX_NTB_RECORDS = 16;
inline constexpr ULONG NCM_READ_CARRIERS = 8;
inline constexpr ULONG NCM_WRITE_CARRIERS = 8;
inline constexpr ULONG NCM_MAX_DATAGRAMS = 128;
inline constexpr ULONG NCM_MAX_FRAME = 1514;
inline constexpr ULONG NCM_MTU = 1500;
inline constexpr ULONG NCM_DESCRIPTOR_BUFFER = 4096;
inline constexpr ULONG NCM_SUPPORTED_OID_COUNT = 40;

// Debug-level bits with effects beyond trace lines.
inline constexpr ULONG NCM_DEBUG_FIRST_RECORD_ONLY = 0x80000000;
inline constexpr ULONG NCM_DEBUG_ZERO_BLOCK = 0x01000000;
inline constexpr ULONG NCM_DEBUG_DUMP_USB = 0x00020000;
inline constexpr ULONG NCM_DEBUG_DUMP_MAC = 0x00000400;

// The counters several paths change at once, atomically.
inline std::atomic_ref<LONG> NcmAtomic(LONG& Value) { return std::atomic_ref<LONG>(Value); }
// Waits up to 2 seconds for the event; the outcome is not looked at.
void NcmWaitTwoSeconds(PKEVENT Event, BOOLEAN Alertable);
// Little-endian fields of device bytes.
inline USHORT NcmReadWord(const UCHAR* Bytes) { return static_cast<USHORT>(Bytes[0] | Bytes[1] << 8); }
inline ULONG NcmReadLong(const UCHAR* Bytes)
{
    return static_cast<ULONG>(NcmReadWord(Bytes)) | static_cast<ULONG>(NcmReadWord(Bytes + 2)) << 16;
}

// A doubly linked list head with its element count. Records put on one have
// their link first, so a link is its record.
struct NCM_LIST_ENTRY {
    NCM_LIST_ENTRY* Flink;
    NCM_LIST_ENTRY* Blink;
};
struct NCM_COUNTED_LIST {
    NCM_LIST_ENTRY Head;
    LONG Count;
};
void NcmInitializeCountedList(NCM_COUNTED_LIST* List);
void NcmInsertTail(NCM_COUNTED_LIST* List, NCM_LIST_ENTRY* Entry);
void NcmInsertHead(NCM_COUNTED_LIST* List, NCM_LIST_ENTRY* Entry);
// Null when the list is empty.
NCM_LIST_ENTRY* NcmRemoveHead(NCM_COUNTED_LIST* List);
NCM_LIST_ENTRY* NcmPeekHead(NCM_COUNTED_LIST* List);

struct ADAPTER_CONTEXT;
using PADAPTER_CONTEXT = ADAPTER_CONTEXT*;

// A deferred job: a link notification (parameter block) or an OID request.
struct NCM_WORK_RECORD {
    NCM_LIST_ENTRY Link;
    PADAPTER_CONTEXT Adapter;
    NDIS_HANDLE WorkItem;
    KEVENT Event; // signalled while free or finished
    ULONG Parameters[3];
    PNDIS_OID_REQUEST Request;
    // Link jobs run in the order their notifications arrived.
    ULONG LinkTicket;
    BOOLEAN LinkReady;
};
using PNCM_WORK_RECORD = NCM_WORK_RECORD*;

// Link jobs that found no free work record, folded into one job that keeps
// their place in the order: what a disconnection among them left, and what
// they end at. A parameter block of type 0 means none.
struct NCM_LINK_FOLD {
    BOOLEAN Pending;
    ULONG Ticket;
    BOOLEAN WentDown;
    ULONG DownSpeed[3];  // the last speed job before the last disconnection
    ULONG Speed[3];      // the last speed job
    ULONG Connection[3]; // the last connection job
};

struct NCM_RX_SLOT {
    NCM_LIST_ENTRY Link;
    PADAPTER_CONTEXT Adapter;
    PNET_BUFFER_LIST List;
    UCHAR LastOfBlock;
};
using PNCM_RX_SLOT = NCM_RX_SLOT*;

struct NCM_RX_NTB {
    NCM_LIST_ENTRY Link;
    PADAPTER_CONTEXT Adapter;
    WDFOBJECT Carrier;
    ULONG NextEntry;
};
using PNCM_RX_NTB = NCM_RX_NTB*;

#pragma pack(push, 1)
struct NCM_NDP16_ENTRY {
    USHORT wDatagramIndex;
    USHORT wDatagramLength;
};
struct NCM_NDP16_STAGING {
    ULONG dwSignature;
    USHORT wLength;
    USHORT wNextNdpIndex;
    NCM_NDP16_ENTRY Entries[NCM_MAX_DATAGRAMS + 1];
};
#pragma pack(pop)

struct ADAPTER_CONTEXT {
    NDIS_HANDLE AdapterHandle;
    NDIS_HANDLE ControlDeviceHandle;
    NDIS_HANDLE TxWorkItem;
    NDIS_HANDLE RxWorkItem;
    NDIS_HANDLE NblPool;
    NDIS_HANDLE NbPool;
    NDIS_HANDLE Timer;
    WDFUSBDEVICE UsbDevice;
    WDFDEVICE Device;
    PDEVICE_OBJECT Pdo;
    PDEVICE_OBJECT Fdo;
    PDEVICE_OBJECT NextDeviceObject;
    PDEVICE_OBJECT ControlDeviceObject;
    NDIS_SPIN_LOCK SendLock;  // guards the send queue and SendQueueCount
    NDIS_SPIN_LOCK RxSlotLock; // guards FreeRxSlotList
    NDIS_SPIN_LOCK WorkLock;  // guards FreeWorkList and the link-job order
    NDIS_SPIN_LOCK RxNtbLock; // guards RxNtbList and FreeRxNtbList
    KEVENT TxIdleEvent;
    KEVENT RxIdleEvent;
    KEVENT RxReturnedEvent;
    ULONG SendQueueCount;
    LONG RxIndicatedCount; // atomic
    LONG TxWorkerCount;    // atomic
    LONG RxWorkerCount;    // atomic
    ULONG SlotIndex;
    ULONG SlotInUse;
    NDIS_MEDIA_CONNECT_STATE MediaConnectState;
    NDIS_DEVICE_POWER_STATE PowerState;
    NDIS_HARDWARE_STATUS HardwareStatus;
    ULONG NtbOutMaxSize;
    ULONG OutMaxPacketSize;
    ULONG Paused;
    ULONG MaxSegmentSize;
    ULONG RxSlotSize;
    ULONG64 TxFrames;
    ULONG64 RxFrames;
    ULONG64 TxErrors;
    ULONG64 RxErrors;
    ULONG64 TxBytes;
    ULONG64 RxBytes;
    ULONG64 XmitLinkSpeed;
    ULONG64 RcvLinkSpeed;
    PUCHAR RxBuffer;
    USHORT NtbSequence;
    USHORT NdpOutPayloadRemainder;
    USHORT NdpOutDivisor;
    USHORT NdpOutAlignment;
    USHORT NtbOutMaxDatagrams;
    USHORT DatagramPad;
    UCHAR MacAddress[6];
    NCM_COUNTED_LIST FreeWorkList;
    NCM_WORK_RECORD WorkRecords[NCM_WORK_RECORDS];
    NCM_COUNTED_LIST FreeRxSlotList;
    NCM_RX_SLOT RxSlots[NCM_RX_SLOTS];
    NCM_COUNTED_LIST RxNtbList;
    NCM_COUNTED_LIST FreeRxNtbList;
    NCM_RX_NTB RxNtbRecords[NCM_RX_NTB_RECORDS];
    PNET_BUFFER_LIST SendQueueHead;
    PNET_BUFFER_LIST SendQueueTail;
    NCM_NDP16_STAGING NdpStaging;
    // Link jobs, in the order their notifications arrived (guarded by WorkLock).
    ULONG LinkTicketNext;
    ULONG LinkTicketDone;
    BOOLEAN LinkDraining;
    NCM_LINK_FOLD LinkFold;
    // The resources a quiescence that gave up could not wait for stay until
    // they are back (RxReturnedEvent), so nothing late finds them freed.
    BOOLEAN RxMemoryRetained;
};

// The NTB parameter structure as received (CDC NCM 1.0 table 6-3).
#pragma pack(push, 1)
struct NCM_NTB_PARAMETERS {
    USHORT wLength;
    USHORT bmNtbFormatsSupported;
    ULONG dwNtbInMaxSize;
    USHORT wNdpInDivisor;
    USHORT wNdpInPayloadRemainder;
    USHORT wNdpInAlignment;
    USHORT wReserved;
    ULONG dwNtbOutMaxSize;
    USHORT wNdpOutDivisor;
    USHORT wNdpOutPayloadRemainder;
    USHORT wNdpOutAlignment;
    USHORT wNtbOutMaxDatagrams;
};
#pragma pack(pop)
static_assert(sizeof(NCM_NTB_PARAMETERS) == 28);

struct DEVICE_CONTEXT {
    PADAPTER_CONTEXT Adapter;
    WDFDEVICE Device;
    WDFUSBDEVICE UsbDevice;
    WDFUSBINTERFACE CommInterface;
    WDFUSBINTERFACE DataInterface;
    WDFUSBPIPE InterruptPipe;
    WDFUSBPIPE BulkInPipe;
    WDFUSBPIPE BulkOutPipe;
    WDFMEMORY ConfigDescriptorMemory;
    WDFMEMORY ControlBufferMemory;
    WDFMEMORY ReadMemory[NCM_READ_CARRIERS];
    WDFMEMORY WriteMemory[NCM_WRITE_CARRIERS];
    WDFOBJECT Carriers[NCM_READ_CARRIERS + NCM_WRITE_CARRIERS];
    WDFCOLLECTION FreeReadCarriers;
    WDFCOLLECTION FreeWriteCarriers;
    WDFSPINLOCK ReadLock;  // guards FreeReadCarriers, ReadsEnabled and read submissions
    WDFSPINLOCK WriteLock; // guards FreeWriteCarriers, WritesEnabled and write submissions
    WDF_USB_PIPE_INFORMATION InterruptPipeInfo;
    WDF_USB_PIPE_INFORMATION BulkInPipeInfo;
    WDF_USB_PIPE_INFORMATION BulkOutPipeInfo;
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS SelectConfigParams;
    WDF_USB_INTERFACE_SETTING_PAIR SettingPairs[3];
    KEVENT ReadsIdleEvent;
    KEVENT WritesIdleEvent;
    USB_DEVICE_DESCRIPTOR DeviceDescriptor;
    UCHAR NtbParameters[sizeof(NCM_NTB_PARAMETERS)];
    PUSB_CONFIGURATION_DESCRIPTOR ConfigDescriptor;
    // The bytes of ConfigDescriptor the walk may read: the length the device reported.
    ULONG ConfigDescriptorLength;
    PUSB_INTERFACE_DESCRIPTOR CommInterfaceDescriptor;
    PUSB_INTERFACE_DESCRIPTOR DataAlt0Descriptor;
    PUSB_INTERFACE_DESCRIPTOR DataAlt1Descriptor;
    PUCHAR EthernetDescriptor;
    PUCHAR NcmDescriptor;
    PUCHAR ControlBuffer;
    ULONG ReadLength;
    ULONG WriteLength;
    ULONG LastUlBitRate;
    ULONG LastDlBitRate;
    ULONG MaxSegmentSize;
    BOOLEAN Running;
    BOOLEAN ReadsEnabled;
    BOOLEAN WritesEnabled;
    BOOLEAN RemoteWakeCapable;
    LONG ReadsOutstanding;  // atomic
    LONG WritesOutstanding; // atomic
    UCHAR CommInterfaceIndex;
    UCHAR DataAlt0Index;
    UCHAR DataAlt1Index;
    USHORT LastConnection;
};
using PDEVICE_CONTEXT = DEVICE_CONTEXT*;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DEVICE_CONTEXT, NcmGetDeviceContext)

// A transfer carrier: one request and one preallocated buffer.
struct OBJECT_CONTEXT {
    WDFDEVICE Device;
    WDFMEMORY Memory;
    WDFREQUEST Request;
    ULONG DatagramCount;
    PUCHAR Buffer;
    // For a read: the bytes the last transfer brought (the parser reads no further).
    ULONG ReceivedLength;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(OBJECT_CONTEXT, NcmGetCarrierContext)

struct REQUEST_CONTEXT {
    WDFDEVICE Device;
    WDFOBJECT Carrier;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(REQUEST_CONTEXT, NcmGetRequestContext)

// Driver entry and the adapter pool (ncm_entry.cpp).
NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath);
MINIPORT_SET_OPTIONS NcmSetOptions;
MINIPORT_DRIVER_UNLOAD NcmDriverUnload;
ULONG NcmDebugLevel();
PADAPTER_CONTEXT NcmTakePoolRecord();
void NcmReturnPoolRecord(PADAPTER_CONTEXT Adapter);
// The adapter records in the pool (for the program and tests that show them).
PADAPTER_CONTEXT NcmPoolRecord(ULONG Index);
// Hex dump of device bytes when the debug level asks for it.
void NcmDump(ULONG Bit, const void* Bytes, ULONG Length);

// Initialization and halt (ncm_adapter.cpp).
MINIPORT_INITIALIZE NcmInitializeEx;
MINIPORT_HALT NcmHaltEx;
void NcmReleaseAdapterResources(PADAPTER_CONTEXT Adapter);
void NcmDeleteDevice(PADAPTER_CONTEXT Adapter);
extern const NDIS_OID NcmSupportedOids[NCM_SUPPORTED_OID_COUNT];

// Pause, restart, Plug and Play and power (ncm_power.cpp).
MINIPORT_PAUSE NcmPause;
MINIPORT_RESTART NcmRestart;
MINIPORT_DEVICE_PNP_EVENT_NOTIFY NcmDevicePnPEventNotify;
MINIPORT_CHECK_FOR_HANG NcmCheckForHangEx;
MINIPORT_RESET NcmResetEx;
MINIPORT_SHUTDOWN NcmShutdownEx;
MINIPORT_CANCEL_OID_REQUEST NcmCancelOidRequest;
NDIS_IO_WORKITEM_ROUTINE NcmSetPowerWork;
void NcmSubmitReads(PADAPTER_CONTEXT Adapter);

// Workers, timer, work records and quiescence (ncm_worker.cpp).
BOOLEAN NcmIsReady(PADAPTER_CONTEXT Adapter);
NTSTATUS NcmScheduleTxWorker(PADAPTER_CONTEXT Adapter);
NTSTATUS NcmScheduleRxWorker(PADAPTER_CONTEXT Adapter);
void NcmTxWorkerDone(PADAPTER_CONTEXT Adapter);
void NcmRxWorkerDone(PADAPTER_CONTEXT Adapter);
NTSTATUS NcmQueueWork(PADAPTER_CONTEXT Adapter, NDIS_IO_WORKITEM_FUNCTION Routine, const ULONG* Parameters,
                      PNDIS_OID_REQUEST Request);
void NcmReleaseWork(PADAPTER_CONTEXT Adapter, PNCM_WORK_RECORD Record);
void NcmQuiesce(PADAPTER_CONTEXT Adapter, BOOLEAN PauseMode);
// The same, not waiting for the calling work record itself.
void NcmQuiesceFrom(PADAPTER_CONTEXT Adapter, BOOLEAN PauseMode, PNCM_WORK_RECORD Self);
void NcmStartWorkerTimer(PADAPTER_CONTEXT Adapter);
NDIS_TIMER_FUNCTION NcmTimerFunction;
NDIS_IO_WORKITEM_ROUTINE NcmTxWorkItem;
NDIS_IO_WORKITEM_ROUTINE NcmRxWorkItem;

// USB setup and transfer-block negotiation (ncm_usb.cpp).
NTSTATUS NcmUsbInit(WDFDEVICE Device);
NTSTATUS NcmParseConfiguration(PDEVICE_CONTEXT Context);
NTSTATUS NcmGetNtbParameters(WDFDEVICE Device);
NTSTATUS NcmValidateNtbParameters(PADAPTER_CONTEXT Adapter, const UCHAR* Parameters);
BOOLEAN NcmRemoteWakeCapable(WDFDEVICE Device);
ULONG NcmBulkMaxPacketSize(WDFDEVICE Device, BOOLEAN IsIn);
// The six bytes a MAC address string of Count characters gives.
void NcmParseMacAddress(const USHORT* Characters, ULONG Count, UCHAR* Address);

// Transfer carriers and USB I/O start and stop (ncm_carrier.cpp).
NTSTATUS NcmBuildCarriers(WDFDEVICE Device);
NTSTATUS NcmSubmitRead(WDFDEVICE Device);
NTSTATUS NcmTakeWriteCarrier(WDFDEVICE Device, WDFOBJECT* Carrier, PUCHAR* Buffer);
NTSTATUS NcmSubmitWrite(WDFDEVICE Device, WDFOBJECT Carrier, ULONG DatagramCount);
void NcmReturnReadCarrier(WDFDEVICE Device, WDFOBJECT Carrier);
void NcmReturnWriteCarrier(WDFDEVICE Device, WDFOBJECT Carrier);
NTSTATUS NcmUsbStart(WDFDEVICE Device, NDIS_DEVICE_POWER_STATE PowerState);
// Actions 2 to 4 (D1 to D3) and 6 stop all USB I/O; 5 only clears Running.
NTSTATUS NcmUsbStop(WDFDEVICE Device, ULONG Action);
inline constexpr ULONG NCM_STOP_FULL = 6;
inline constexpr ULONG NCM_STOP_NOT_RUNNING = 5;
BOOLEAN NcmDeviceRunning(WDFDEVICE Device);
EVT_WDF_REQUEST_COMPLETION_ROUTINE NcmReadComplete;
EVT_WDF_REQUEST_COMPLETION_ROUTINE NcmWriteComplete;

// Notifications and link state (ncm_link.cpp).
EVT_WDF_USB_READER_COMPLETION_ROUTINE NcmNotificationReadComplete;
// Filters and de-duplicates one notification of Length bytes; TRUE with the
// job's parameter block (type, values) when it is to be carried out.
BOOLEAN NcmParseNotification(PDEVICE_CONTEXT Context, const UCHAR* Bytes, std::size_t Length, ULONG* Parameters);
EVT_WDF_USB_READERS_FAILED NcmNotificationReadersFailed;
NDIS_IO_WORKITEM_ROUTINE NcmLinkWork;
// The speed reported for both directions: the sum of the device's two
// rates, or unknown until it reported them.
ULONG64 NcmReportedLinkSpeed(PADAPTER_CONTEXT Adapter);
// Called with WorkLock held: TRUE when the link job is to join the folded
// jobs (some are waiting, or no record is free and an earlier link job will
// come past them), having joined them.
BOOLEAN NcmFoldLinkJobLocked(PADAPTER_CONTEXT Adapter, const ULONG* Parameters);

// Control device (ncm_control.cpp).
NTSTATUS NcmRegisterControlDevice(PADAPTER_CONTEXT Adapter);
DRIVER_DISPATCH NcmControlDispatch;

// Transmit path (ncm_send.cpp).
MINIPORT_SEND_NET_BUFFER_LISTS NcmSendNetBufferLists;
MINIPORT_CANCEL_SEND NcmCancelSend;
void NcmTxWorker(PADAPTER_CONTEXT Adapter);
void NcmBeginNtb(PADAPTER_CONTEXT Adapter, PUCHAR Buffer);
// TRUE when the frame was placed as datagram Index.
BOOLEAN NcmAddDatagram(PADAPTER_CONTEXT Adapter, PUCHAR Buffer, PNET_BUFFER NetBuffer, ULONG Index);
void NcmEndNtb(PADAPTER_CONTEXT Adapter, PUCHAR Buffer, ULONG Count);
// The system address of a descriptor's bytes: its mapping when it has one,
// else a new one; null when it cannot be mapped.
PUCHAR NcmSystemAddress(PMDL Mdl);
void NcmCompleteQueuedSends(PADAPTER_CONTEXT Adapter, NDIS_STATUS Status);

// Receive path (ncm_receive.cpp).
NTSTATUS NcmBuildRxSlots(PADAPTER_CONTEXT Adapter);
void NcmFreeRxSlots(PADAPTER_CONTEXT Adapter);
NTSTATUS NcmQueueReceivedNtb(PADAPTER_CONTEXT Adapter, WDFOBJECT Carrier);
void NcmRxWorker(PADAPTER_CONTEXT Adapter);
NTSTATUS NcmParseNtb(PADAPTER_CONTEXT Adapter, PNCM_RX_NTB Record, BOOLEAN* BlockDone);
MINIPORT_RETURN_NET_BUFFER_LISTS NcmReturnNetBufferLists;
void NcmFlushReceivedNtbs(PADAPTER_CONTEXT Adapter);

// OID requests (ncm_oid.cpp).
MINIPORT_OID_REQUEST NcmOidRequest;
NDIS_STATUS NcmQueryInformation(PADAPTER_CONTEXT Adapter, PNDIS_OID_REQUEST Request);
NDIS_STATUS NcmSetInformation(PADAPTER_CONTEXT Adapter, PNDIS_OID_REQUEST Request);

} // namespace x9trzvncm
