// The miniport side of NDIS 6: a driver registers its handlers with
// NdisMRegisterMiniportDriver, NDIS initializes one adapter per device the
// Plug and Play manager gives it, and the adapter describes itself with
// NdisMSetMiniportAttributes. Frames go to the adapter as send requests and
// come back completed; frames the adapter receives are indicated and
// returned. Each structure is checked for its header (type, revision, size).
#pragma once

#include "platform/kernel/irp.h"
#include "platform/kernel/wdm.h"
#include "platform/ndis/ndis_nbl.h"
#include "platform/ndis/ndis_oid.h"
#include "platform/ndis/ndis_types.h"

// What NDIS passes to the handlers.
struct NDIS_MINIPORT_INIT_PARAMETERS {
    // Only Header is documented for this structure; the other members are filled and read by code
    // outside these declarations.
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
    PVOID AllocatedResources;
    NDIS_HANDLE IMDeviceInstanceContext;
    NDIS_HANDLE MiniportAddDeviceContext;
    // IfIndex and NetLuid name the network interface NDIS made for the adapter.
    ULONG IfIndex;
    GUID NetLuid;
};
using PNDIS_MINIPORT_INIT_PARAMETERS = NDIS_MINIPORT_INIT_PARAMETERS*;

// Passed to the pause handler; PauseReason is an opaque ULONG whose meaning this header does not
// define.
struct NDIS_MINIPORT_PAUSE_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
    ULONG PauseReason;
};
using PNDIS_MINIPORT_PAUSE_PARAMETERS = NDIS_MINIPORT_PAUSE_PARAMETERS*;

// Passed to the restart handler, which takes a paused adapter back to running.
struct NDIS_MINIPORT_RESTART_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
};
using PNDIS_MINIPORT_RESTART_PARAMETERS = NDIS_MINIPORT_RESTART_PARAMETERS*;

// Values are consecutive from zero, so NdisHaltDeviceSurpriseRemoved is 3 and
// NdisHaltDeviceStopped is 6; Adapter::Halt passes one of them to the halt handler.
enum NDIS_HALT_ACTION { NdisHaltDeviceDisabled = 0, NdisHaltDeviceInstanceDeInstalled, NdisHaltDevicePoweredDown,
                        NdisHaltDeviceSurpriseRemoved, NdisHaltDeviceFailed, NdisHaltDeviceInitializationFailed,
                        NdisHaltDeviceStopped };
// Given to the shutdown handler: a normal power-off, or a crash in progress.
enum NDIS_SHUTDOWN_ACTION { NdisShutdownPowerOff = 0, NdisShutdownBugCheck };

// NdisDevicePnPEventMaximum is not an event but the count of those before it: 6, one past
// PowerProfileChanged at 5.
enum NDIS_DEVICE_PNP_EVENT {
    NdisDevicePnPEventQueryRemoved = 0,
    NdisDevicePnPEventRemoved,
    NdisDevicePnPEventSurpriseRemoved,
    NdisDevicePnPEventQueryStopped,
    NdisDevicePnPEventStopped,
    NdisDevicePnPEventPowerProfileChanged,
    NdisDevicePnPEventMaximum,
};
// Values for a PowerProfileChanged event, which carries one of them as a ULONG in the event's
// InformationBuffer.
inline constexpr ULONG NdisPowerProfileBattery = 0;
inline constexpr ULONG NdisPowerProfileAcOnLine = 1;

// Built from Adapter::PnpEvent's event, buffer and length and handed to
// DevicePnPEventNotifyHandler.
struct NET_DEVICE_PNP_EVENT {
    NDIS_OBJECT_HEADER Header;
    NDIS_PORT_NUMBER PortNumber;
    NDIS_DEVICE_PNP_EVENT DevicePnPEvent;
    PVOID InformationBuffer;
    ULONG InformationBufferLength;
    UCHAR NdisReserved[2];
};
using PNET_DEVICE_PNP_EVENT = NET_DEVICE_PNP_EVENT*;

// The handlers a miniport registers.
using MINIPORT_SET_OPTIONS = NDIS_STATUS(NDIS_HANDLE NdisDriverHandle, NDIS_HANDLE DriverContext);
using MINIPORT_INITIALIZE = NDIS_STATUS(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE MiniportDriverContext,
                                        PNDIS_MINIPORT_INIT_PARAMETERS MiniportInitParameters);
using MINIPORT_HALT = void(NDIS_HANDLE MiniportAdapterContext, NDIS_HALT_ACTION HaltAction);
using MINIPORT_DRIVER_UNLOAD = void(PDRIVER_OBJECT DriverObject);
using MINIPORT_PAUSE = NDIS_STATUS(NDIS_HANDLE MiniportAdapterContext, PNDIS_MINIPORT_PAUSE_PARAMETERS Parameters);
using MINIPORT_RESTART = NDIS_STATUS(NDIS_HANDLE MiniportAdapterContext, PNDIS_MINIPORT_RESTART_PARAMETERS Parameters);
using MINIPORT_OID_REQUEST = NDIS_STATUS(NDIS_HANDLE MiniportAdapterContext, PNDIS_OID_REQUEST OidRequest);
using MINIPORT_SEND_NET_BUFFER_LISTS = void(NDIS_HANDLE MiniportAdapterContext, PNET_BUFFER_LIST NetBufferLists,
                                            NDIS_PORT_NUMBER PortNumber, ULONG SendFlags);
using MINIPORT_RETURN_NET_BUFFER_LISTS = void(NDIS_HANDLE MiniportAdapterContext, PNET_BUFFER_LIST NetBufferLists,
                                              ULONG ReturnFlags);
using MINIPORT_CANCEL_SEND = void(NDIS_HANDLE MiniportAdapterContext, PVOID CancelId);
using MINIPORT_CHECK_FOR_HANG = BOOLEAN(NDIS_HANDLE MiniportAdapterContext);
using MINIPORT_RESET = NDIS_STATUS(NDIS_HANDLE MiniportAdapterContext, PBOOLEAN AddressingReset);
using MINIPORT_DEVICE_PNP_EVENT_NOTIFY = void(NDIS_HANDLE MiniportAdapterContext, PNET_DEVICE_PNP_EVENT NetDevicePnPEvent);
using MINIPORT_SHUTDOWN = void(NDIS_HANDLE MiniportAdapterContext, NDIS_SHUTDOWN_ACTION ShutdownAction);
using MINIPORT_CANCEL_OID_REQUEST = void(NDIS_HANDLE MiniportAdapterContext, PVOID RequestId);
using MINIPORT_DIRECT_OID_REQUEST = NDIS_STATUS(NDIS_HANDLE MiniportAdapterContext, PNDIS_OID_REQUEST OidRequest);
using MINIPORT_CANCEL_DIRECT_OID_REQUEST = void(NDIS_HANDLE MiniportAdapterContext, PVOID RequestId);

// Revision 1 (NDIS 6.0) ends after CancelOidRequestHandler; revision 2
// (NDIS 6.20) adds the direct OID handlers.
struct NDIS_MINIPORT_DRIVER_CHARACTERISTICS {
    // Header.Revision and Header.Size select the layout: a revision 1 caller's Size ends before
    // DirectOidRequestHandler, so the last two pointers must not be read from it.
    NDIS_OBJECT_HEADER Header;
    UCHAR MajorNdisVersion;
    UCHAR MinorNdisVersion;
    UCHAR MajorDriverVersion;
    UCHAR MinorDriverVersion;
    ULONG Flags;
    // Its handler receives the driver handle and the context given to registration, before any
    // adapter exists.
    MINIPORT_SET_OPTIONS* SetOptionsHandler;
    // Receives the adapter handle and the MiniportDriverContext passed to registration; the
    // adapter must set its attributes before this handler returns success.
    MINIPORT_INITIALIZE* InitializeHandlerEx;
    MINIPORT_HALT* HaltHandlerEx;
    MINIPORT_DRIVER_UNLOAD* UnloadHandler;
    MINIPORT_PAUSE* PauseHandler;
    MINIPORT_RESTART* RestartHandler;
    // A return of NDIS_STATUS_PENDING leaves the request pending until the miniport calls
    // OidComplete through NDIS; anything else completes it at once.
    MINIPORT_OID_REQUEST* OidRequestHandler;
    // Lists arrive here from Adapter::Send and stay counted by HeldByMiniport until the miniport
    // completes them.
    MINIPORT_SEND_NET_BUFFER_LISTS* SendNetBufferListsHandler;
    // Gets back the lists the miniport indicated, once the stack returns them through
    // Adapter::Return.
    MINIPORT_RETURN_NET_BUFFER_LISTS* ReturnNetBufferListsHandler;
    MINIPORT_CANCEL_SEND* CancelSendHandler;
    MINIPORT_CHECK_FOR_HANG* CheckForHangHandlerEx;
    MINIPORT_RESET* ResetHandlerEx;
    MINIPORT_DEVICE_PNP_EVENT_NOTIFY* DevicePnPEventNotifyHandler;
    MINIPORT_SHUTDOWN* ShutdownHandlerEx;
    MINIPORT_CANCEL_OID_REQUEST* CancelOidRequestHandler;
    // Exists only in revision 2; see the size constants below.
    MINIPORT_DIRECT_OID_REQUEST* DirectOidRequestHandler;
    MINIPORT_CANCEL_DIRECT_OID_REQUEST* CancelDirectOidRequestHandler;
};
using PNDIS_MINIPORT_DRIVER_CHARACTERISTICS = NDIS_MINIPORT_DRIVER_CHARACTERISTICS*;
inline constexpr UCHAR NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1 = 1;
inline constexpr UCHAR NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2 = 2;
// offsetof stops just before the two direct-OID handlers, so a revision 1 size is the revision 2
// size minus those two pointers; both sizes are USHORT because they must fit Header.Size.
inline constexpr USHORT NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1 =
    offsetof(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, DirectOidRequestHandler);
inline constexpr USHORT NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2 =
    sizeof(NDIS_MINIPORT_DRIVER_CHARACTERISTICS);
// A flag for the characteristics' Flags.
inline constexpr ULONG NDIS_WDM_DRIVER = 0x00000002;

// On success the handle written to NdisMiniportDriverHandle names the driver in later calls such
// as NdisRegisterDeviceEx and NdisMDeregisterMiniportDriver.
NDIS_STATUS NdisMRegisterMiniportDriver(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                                        NDIS_HANDLE MiniportDriverContext,
                                        PNDIS_MINIPORT_DRIVER_CHARACTERISTICS MiniportDriverCharacteristics,
                                        PNDIS_HANDLE NdisMiniportDriverHandle);
void NdisMDeregisterMiniportDriver(NDIS_HANDLE NdisMiniportDriverHandle);

// Adapter attributes, set during initialization: registration attributes
// first, then the general attributes.
enum NDIS_INTERFACE_TYPE { NdisInterfaceInternal = 0, NdisInterfacePNPBus = 15 };
// Bits ORed into AttributeFlags; a hardware device that allows surprise removal sets 0x1 | 0x4 =
// 0x5.
inline constexpr ULONG NDIS_MINIPORT_ATTRIBUTES_HARDWARE_DEVICE = 0x00000001;
inline constexpr ULONG NDIS_MINIPORT_ATTRIBUTES_NDIS_WDM = 0x00000002;
inline constexpr ULONG NDIS_MINIPORT_ATTRIBUTES_SURPRISE_REMOVE_OK = 0x00000004;

// MiniportAdapterContext is the value NDIS hands back as MiniportAdapterContext to every
// per-adapter handler (Adapter::Context reads it from here).
struct NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header;
    NDIS_HANDLE MiniportAdapterContext;
    ULONG AttributeFlags;
    UINT CheckForHangTimeInSeconds;
    NDIS_INTERFACE_TYPE InterfaceType;
};
// Size equals the whole structure, since this structure has only one revision.
inline constexpr UCHAR NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1 = 1;
inline constexpr USHORT NDIS_SIZEOF_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1 =
    sizeof(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES);

// Interface properties a miniport reports in the general attributes.
enum NET_IF_ACCESS_TYPE { NET_IF_ACCESS_LOOPBACK = 1, NET_IF_ACCESS_BROADCAST = 2 };
enum NET_IF_DIRECTION_TYPE { NET_IF_DIRECTION_SENDRECEIVE = 0 };
enum NET_IF_CONNECTION_TYPE { NET_IF_CONNECTION_DEDICATED = 1 };
inline constexpr USHORT IF_TYPE_ETHERNET_CSMACD = 6;
// The NDIS_PORT_NUMBER values the header names here are this bound and NDIS_DEFAULT_PORT_NUMBER.
inline constexpr ULONG NDIS_MAXIMUM_PORTS = 0x1000000;
// Bits for MacOptions; they are not in ascending order of value.
inline constexpr ULONG NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA = 0x00000001;
inline constexpr ULONG NDIS_MAC_OPTION_TRANSFERS_NOT_PEND = 0x00000008;
inline constexpr ULONG NDIS_MAC_OPTION_NO_LOOPBACK = 0x00000004;
// Bits for SupportedPacketFilters; directed, multicast and broadcast together give 0x1 | 0x2 | 0x8
// = 0xB.
inline constexpr ULONG NDIS_PACKET_TYPE_DIRECTED = 0x00000001;
inline constexpr ULONG NDIS_PACKET_TYPE_MULTICAST = 0x00000002;
inline constexpr ULONG NDIS_PACKET_TYPE_ALL_MULTICAST = 0x00000004;
inline constexpr ULONG NDIS_PACKET_TYPE_BROADCAST = 0x00000008;
inline constexpr ULONG NDIS_PACKET_TYPE_PROMISCUOUS = 0x00000020;
// Capacity of each MAC address array; MacAddressLength says how many leading bytes are used, 6 for
// Ethernet.
inline constexpr ULONG NDIS_MAX_PHYS_ADDRESS_LENGTH = 32;

// Revision 1 (below NDIS 6.20) points to NDIS_PNP_CAPABILITIES; revision 2
// adds PowerManagementCapabilitiesEx (NDIS_PM_CAPABILITIES) and the members
// after it.
struct NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES {
    // Set after the registration attributes; Adapter keeps a copy with its pointers cleared and
    // their targets held separately.
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
    NDIS_MEDIUM MediaType;
    NDIS_PHYSICAL_MEDIUM PhysicalMediumType;
    ULONG MtuSize;
    ULONG64 MaxXmitLinkSpeed;
    ULONG64 XmitLinkSpeed;
    ULONG64 MaxRcvLinkSpeed;
    ULONG64 RcvLinkSpeed;
    NDIS_MEDIA_CONNECT_STATE MediaConnectState;
    NDIS_MEDIA_DUPLEX_STATE MediaDuplexState;
    ULONG LookaheadSize;
    // The revision 1 power capabilities; Adapter copies the target into PnpCapabilities when the
    // pointer is set.
    PNDIS_PNP_CAPABILITIES PowerManagementCapabilities;
    ULONG MacOptions;
    ULONG SupportedPacketFilters;
    ULONG MaxMulticastListSize;
    USHORT MacAddressLength;
    // Arrays of NDIS_MAX_PHYS_ADDRESS_LENGTH bytes of which the first MacAddressLength count.
    UCHAR PermanentMacAddress[NDIS_MAX_PHYS_ADDRESS_LENGTH];
    UCHAR CurrentMacAddress[NDIS_MAX_PHYS_ADDRESS_LENGTH];
    PVOID RecvScaleCapabilities;
    NET_IF_ACCESS_TYPE AccessType;
    NET_IF_DIRECTION_TYPE DirectionType;
    NET_IF_CONNECTION_TYPE ConnectionType;
    USHORT IfType;
    BOOLEAN IfConnectorPresent;
    ULONG SupportedStatistics;
    ULONG SupportedPauseFunctions;
    ULONG DataBackFillSize;
    ULONG ContextBackFillSize;
    // In NDIS the length is in bytes: ten OIDs give 10 * sizeof(NDIS_OID); Adapter turns the list
    // into SupportedOids.
    NDIS_OID* SupportedOidList;
    ULONG SupportedOidListLength;
    ULONG AutoNegotiationFlags;
    // Read only from a revision 2 structure, because revision 1 ends before it.
    PNDIS_PM_CAPABILITIES PowerManagementCapabilitiesEx;
    PVOID ReceiveFilterCapabilities;
    PVOID NicSwitchCapabilities;
};
using PNDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES = NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES*;
// Revision 1 ends before PowerManagementCapabilitiesEx, so it lacks that pointer and the two after
// it.
inline constexpr UCHAR NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1 = 1;
inline constexpr UCHAR NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2 = 2;
inline constexpr USHORT NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1 =
    offsetof(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, PowerManagementCapabilitiesEx);
inline constexpr USHORT NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2 =
    sizeof(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES);

// Bits for SupportedStatistics, one per counter the miniport can report.
inline constexpr ULONG NDIS_STATISTICS_XMIT_ERROR_SUPPORTED = 0x00000004;
inline constexpr ULONG NDIS_STATISTICS_RCV_ERROR_SUPPORTED = 0x00000008;
inline constexpr ULONG NDIS_STATISTICS_DIRECTED_FRAMES_XMIT_SUPPORTED = 0x00000040;
inline constexpr ULONG NDIS_STATISTICS_DIRECTED_FRAMES_RCV_SUPPORTED = 0x00001000;
inline constexpr ULONG NDIS_STATISTICS_BYTES_RCV_SUPPORTED = 0x00080000;
inline constexpr ULONG NDIS_STATISTICS_BYTES_XMIT_SUPPORTED = 0x00100000;

// Both members begin with an NDIS_OBJECT_HEADER, so Header.Type can be read before knowing which
// member the caller filled.
union NDIS_MINIPORT_ADAPTER_ATTRIBUTES {
    NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES RegistrationAttributes;
    NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES GeneralAttributes;
};
using PNDIS_MINIPORT_ADAPTER_ATTRIBUTES = NDIS_MINIPORT_ADAPTER_ATTRIBUTES*;

// Each call sets one kind of attributes, told apart by its header; the handle must name an adapter
// that is initializing.
NDIS_STATUS NdisMSetMiniportAttributes(NDIS_HANDLE NdisMiniportAdapterHandle,
                                       PNDIS_MINIPORT_ADAPTER_ATTRIBUTES MiniPortAttributes);

// The adapter's device objects: the physical device, the function device
// NDIS made for the adapter, and the next lower device (where the
// adapter's own requests go). Resource lists are not given.
void NdisMGetDeviceProperty(NDIS_HANDLE MiniportAdapterHandle, PDEVICE_OBJECT* PhysicalDeviceObject,
                            PDEVICE_OBJECT* FunctionalDeviceObject, PDEVICE_OBJECT* NextDeviceObject,
                            PVOID AllocatedResources, PVOID AllocatedResourcesTranslated);

// Frames: completion of sends, indication of received lists.
inline constexpr ULONG NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL = 0x00000001;
// Bits for ReceiveFlags; DISPATCH_LEVEL says the caller runs at dispatch level, RESOURCES asks the
// stack to be done with the lists when the indication returns.
inline constexpr ULONG NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL = 0x00000001;
inline constexpr ULONG NDIS_RECEIVE_FLAGS_RESOURCES = 0x00000002;
// Port 0, the one the default port number names.
inline constexpr NDIS_PORT_NUMBER NDIS_DEFAULT_PORT_NUMBER = 0;

// Completes a chain of lists the miniport got from its send handler; a list not sent or already
// completed is reported.
void NdisMSendNetBufferListsComplete(NDIS_HANDLE MiniportAdapterHandle, PNET_BUFFER_LIST NetBufferLists,
                                     ULONG SendCompleteFlags);
// NumberOfNetBufferLists counts the lists in the chain; each indicated list is held by the stack
// until returned.
void NdisMIndicateReceiveNetBufferLists(NDIS_HANDLE MiniportAdapterHandle, PNET_BUFFER_LIST NetBufferLists,
                                        NDIS_PORT_NUMBER PortNumber, ULONG NumberOfNetBufferLists,
                                        ULONG ReceiveFlags);

// A named control device that applications open. Only the major functions
// given a routine are handled; the others get STATUS_INVALID_DEVICE_REQUEST.
using DRIVER_DISPATCH = NTSTATUS(PDEVICE_OBJECT DeviceObject, PIRP Irp);
using PDRIVER_DISPATCH = DRIVER_DISPATCH*;
// The highest major function code, 0x1B = 27, so a MajorFunctions table has 28 entries.
inline constexpr ULONG IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

// Describes a control device; MajorFunctions is indexed by major function code and a null entry
// leaves that code unhandled.
struct NDIS_DEVICE_OBJECT_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header;
    PUNICODE_STRING DeviceName;
    PUNICODE_STRING SymbolicName;
    PDRIVER_DISPATCH* MajorFunctions; // IRP_MJ_MAXIMUM_FUNCTION + 1 entries
    ULONG ExtensionSize;
    PCUNICODE_STRING DefaultSDDLString;
    LPCGUID DeviceClassGuid;
};
using PNDIS_DEVICE_OBJECT_ATTRIBUTES = NDIS_DEVICE_OBJECT_ATTRIBUTES*;
inline constexpr UCHAR NDIS_DEVICE_OBJECT_ATTRIBUTES_REVISION_1 = 1;
inline constexpr USHORT NDIS_SIZEOF_DEVICE_OBJECT_ATTRIBUTES_REVISION_1 = sizeof(NDIS_DEVICE_OBJECT_ATTRIBUTES);

// NdisHandle may name a driver or an adapter; the device is tracked for that owner, so a device
// still registered at halt or unload is reported.
NDIS_STATUS NdisRegisterDeviceEx(NDIS_HANDLE NdisHandle, PNDIS_DEVICE_OBJECT_ATTRIBUTES DeviceObjectAttributes,
                                 PDEVICE_OBJECT* DeviceObject, PNDIS_HANDLE NdisDeviceHandle);
// Once deregistered, an application's still-open handle keeps reaching a device object that
// answers nothing.
void NdisDeregisterDeviceEx(NDIS_HANDLE NdisDeviceHandle);
// Completes an IRP (the kernel's IofCompleteRequest).
void IofCompleteRequest(PIRP Irp, CHAR PriorityBoost);
