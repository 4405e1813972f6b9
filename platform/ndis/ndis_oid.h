// OID requests: how the network stack queries and sets an adapter's
// information, and the structures some answers and indications carry
// (link state, link parameters, statistics, power management).
#pragma once

#include "platform/ndis/ndis_types.h"

// Chooses which member of DATA the request fills: a query or statistics query uses
// QUERY_INFORMATION, a set uses SET_INFORMATION and a method request uses METHOD_INFORMATION.
// Reading another member gives fields laid over different data.
enum NDIS_REQUEST_TYPE {
    NdisRequestQueryInformation = 0,
    NdisRequestSetInformation = 1,
    NdisRequestQueryStatistics = 2,
    NdisRequestMethod = 12,
};

// The request a handler gets for each query or set. Its Header carries
// NDIS_OBJECT_TYPE_OID_REQUEST, NDIS_OID_REQUEST_REVISION_1 and
// NDIS_SIZEOF_OID_REQUEST_REVISION_1. A handler that returns NDIS_STATUS_PENDING keeps the request
// and later passes this same pointer to NdisMOidRequestComplete.
struct NDIS_OID_REQUEST {
    NDIS_OBJECT_HEADER Header;
    NDIS_REQUEST_TYPE RequestType;
    NDIS_PORT_NUMBER PortNumber;
    UINT Timeout;
    PVOID RequestId;
    NDIS_HANDLE RequestHandle;
    // All three members start with Oid and InformationBuffer. That is a common initial sequence of
    // standard-layout structs, so a handler may read those two through any member before it has
    // switched on RequestType.
    union REQUEST_DATA {
        struct QUERY {
            NDIS_OID Oid;
            PVOID InformationBuffer;
            UINT InformationBufferLength;
            // On a query the handler reports in BytesWritten how much of InformationBuffer it
            // filled. When InformationBufferLength is smaller than the answer, it writes nothing,
            // sets BytesNeeded to the full size and fails with NDIS_STATUS_BUFFER_TOO_SHORT, so
            // the caller can retry with a larger buffer.
            UINT BytesWritten;
            UINT BytesNeeded;
        } QUERY_INFORMATION;
        struct SET {
            NDIS_OID Oid;
            PVOID InformationBuffer;
            UINT InformationBufferLength;
            // On a set, BytesRead counts the bytes consumed from InformationBuffer, and
            // BytesNeeded gives the minimum length when the buffer is too short.
            UINT BytesRead;
            UINT BytesNeeded;
        } SET_INFORMATION;
        // A method request uses one buffer both ways: the handler reads InputBufferLength bytes
        // from InformationBuffer, then writes back at most OutputBufferLength bytes and reports
        // them in BytesWritten.
        struct METHOD {
            NDIS_OID Oid;
            PVOID InformationBuffer;
            ULONG InputBufferLength;
            ULONG OutputBufferLength;
            ULONG MethodId;
            UINT BytesWritten;
            UINT BytesRead;
            UINT BytesNeeded;
        } METHOD_INFORMATION;
    } DATA;
};
using PNDIS_OID_REQUEST = NDIS_OID_REQUEST*;
inline constexpr UCHAR NDIS_OID_REQUEST_REVISION_1 = 1;
// Covers the whole structure including the union, so a Header.Size smaller than this marks a
// caller that did not fill this layout.
inline constexpr USHORT NDIS_SIZEOF_OID_REQUEST_REVISION_1 = sizeof(NDIS_OID_REQUEST);

// Completes a request its handler returned NDIS_STATUS_PENDING for.
void NdisMOidRequestComplete(NDIS_HANDLE MiniportAdapterHandle, PNDIS_OID_REQUEST OidRequest, NDIS_STATUS Status);

// General OIDs.
inline constexpr NDIS_OID OID_GEN_SUPPORTED_LIST = 0x00010101;
// Answered with one NDIS_HARDWARE_STATUS value, NdisHardwareStatusReady once the adapter can send
// and receive.
inline constexpr NDIS_OID OID_GEN_HARDWARE_STATUS = 0x00010102;
// This and OID_GEN_MEDIA_IN_USE are answered with NDIS_MEDIUM values; this header declares only
// NdisMedium802_3.
inline constexpr NDIS_OID OID_GEN_MEDIA_SUPPORTED = 0x00010103;
inline constexpr NDIS_OID OID_GEN_MEDIA_IN_USE = 0x00010104;
inline constexpr NDIS_OID OID_GEN_MAXIMUM_LOOKAHEAD = 0x00010105;
inline constexpr NDIS_OID OID_GEN_MAXIMUM_FRAME_SIZE = 0x00010106;
// Legacy link speed, counted in units of 100 bits per second: a 1 Gbit/s link answers 10,000,000,
// whereas NDIS_LINK_STATE carries plain bits per second.
inline constexpr NDIS_OID OID_GEN_LINK_SPEED = 0x00010107;
inline constexpr NDIS_OID OID_GEN_TRANSMIT_BUFFER_SPACE = 0x00010108;
inline constexpr NDIS_OID OID_GEN_RECEIVE_BUFFER_SPACE = 0x00010109;
inline constexpr NDIS_OID OID_GEN_TRANSMIT_BLOCK_SIZE = 0x0001010A;
inline constexpr NDIS_OID OID_GEN_RECEIVE_BLOCK_SIZE = 0x0001010B;
inline constexpr NDIS_OID OID_GEN_VENDOR_ID = 0x0001010C;
inline constexpr NDIS_OID OID_GEN_VENDOR_DESCRIPTION = 0x0001010D;
inline constexpr NDIS_OID OID_GEN_CURRENT_PACKET_FILTER = 0x0001010E;
inline constexpr NDIS_OID OID_GEN_CURRENT_LOOKAHEAD = 0x0001010F;
inline constexpr NDIS_OID OID_GEN_DRIVER_VERSION = 0x00010110;
inline constexpr NDIS_OID OID_GEN_MAXIMUM_TOTAL_SIZE = 0x00010111;
inline constexpr NDIS_OID OID_GEN_PROTOCOL_OPTIONS = 0x00010112;
inline constexpr NDIS_OID OID_GEN_MAC_OPTIONS = 0x00010113;
// Answered with an NDIS_MEDIA_STATE. Since NdisMediaStateConnected is 0, a zero-filled answer
// reads as connected.
inline constexpr NDIS_OID OID_GEN_MEDIA_CONNECT_STATUS = 0x00010114;
inline constexpr NDIS_OID OID_GEN_MAXIMUM_SEND_PACKETS = 0x00010115;
inline constexpr NDIS_OID OID_GEN_VENDOR_DRIVER_VERSION = 0x00010116;
inline constexpr NDIS_OID OID_GEN_NETWORK_LAYER_ADDRESSES = 0x00010118;
// Set with an NDIS_LINK_PARAMETERS naming the duplex, speeds and pause functions the stack asks
// for.
inline constexpr NDIS_OID OID_GEN_LINK_PARAMETERS = 0x00010208;
// Queried for an NDIS_INTERRUPT_MODERATION_PARAMETERS.
inline constexpr NDIS_OID OID_GEN_INTERRUPT_MODERATION = 0x00010209;
inline constexpr NDIS_OID OID_GEN_MACHINE_NAME = 0x0001021A;
inline constexpr NDIS_OID OID_GEN_XMIT_OK = 0x00020101;
inline constexpr NDIS_OID OID_GEN_RCV_OK = 0x00020102;
// Answered with one NDIS_STATISTICS_INFO holding all interface counters at once.
inline constexpr NDIS_OID OID_GEN_STATISTICS = 0x00020106;
inline constexpr NDIS_OID OID_GEN_TRANSMIT_QUEUE_LENGTH = 0x0002020E;
// 802.3 OIDs.
inline constexpr NDIS_OID OID_802_3_PERMANENT_ADDRESS = 0x01010101;
inline constexpr NDIS_OID OID_802_3_CURRENT_ADDRESS = 0x01010102;
inline constexpr NDIS_OID OID_802_3_MULTICAST_LIST = 0x01010103;
inline constexpr NDIS_OID OID_802_3_MAXIMUM_LIST_SIZE = 0x01010104;
inline constexpr NDIS_OID OID_802_3_MAC_OPTIONS = 0x01010105;
inline constexpr NDIS_OID OID_802_3_RCV_ERROR_ALIGNMENT = 0x01020101;
inline constexpr NDIS_OID OID_802_3_XMIT_ONE_COLLISION = 0x01020102;
inline constexpr NDIS_OID OID_802_3_XMIT_MORE_COLLISIONS = 0x01020103;
inline constexpr NDIS_OID OID_802_3_XMIT_DEFERRED = 0x01020201;
inline constexpr NDIS_OID OID_802_3_XMIT_MAX_COLLISIONS = 0x01020202;
inline constexpr NDIS_OID OID_802_3_RCV_OVERRUN = 0x01020203;
inline constexpr NDIS_OID OID_802_3_XMIT_UNDERRUN = 0x01020204;
inline constexpr NDIS_OID OID_802_3_XMIT_HEARTBEAT_FAILURE = 0x01020205;
inline constexpr NDIS_OID OID_802_3_XMIT_TIMES_CRS_LOST = 0x01020206;
inline constexpr NDIS_OID OID_802_3_XMIT_LATE_COLLISIONS = 0x01020207;
// Power management OIDs.
inline constexpr NDIS_OID OID_PNP_CAPABILITIES = 0xFD010100;
// Set with one NDIS_DEVICE_POWER_STATE, the state the adapter is entering.
inline constexpr NDIS_OID OID_PNP_SET_POWER = 0xFD010101;
inline constexpr NDIS_OID OID_PNP_QUERY_POWER = 0xFD010102;
inline constexpr NDIS_OID OID_PNP_ADD_WAKE_UP_PATTERN = 0xFD010103;
inline constexpr NDIS_OID OID_PNP_REMOVE_WAKE_UP_PATTERN = 0xFD010104;
inline constexpr NDIS_OID OID_PNP_ENABLE_WAKE_UP = 0xFD010106;
// Answered with an NDIS_PM_PARAMETERS.
inline constexpr NDIS_OID OID_PM_PARAMETERS = 0xFD010109;
inline constexpr NDIS_OID OID_PM_ADD_WOL_PATTERN = 0xFD01010A;
inline constexpr NDIS_OID OID_PM_REMOVE_WOL_PATTERN = 0xFD01010B;

enum NDIS_MEDIUM { NdisMedium802_3 = 0 };
enum NDIS_PHYSICAL_MEDIUM { NdisPhysicalMediumUnspecified = 0 };
enum NDIS_HARDWARE_STATUS { NdisHardwareStatusReady = 0, NdisHardwareStatusInitializing = 1, NdisHardwareStatusReset = 2,
                            NdisHardwareStatusClosing = 3, NdisHardwareStatusNotReady = 4 };
enum NDIS_MEDIA_CONNECT_STATE { MediaConnectStateUnknown = 0, MediaConnectStateConnected = 1,
                                MediaConnectStateDisconnected = 2 };
enum NDIS_MEDIA_DUPLEX_STATE { MediaDuplexStateUnknown = 0, MediaDuplexStateHalf = 1, MediaDuplexStateFull = 2 };
enum NDIS_SUPPORTED_PAUSE_FUNCTIONS { NdisPauseFunctionsUnsupported = 0 };
// NDIS_MEDIA_STATE answers OID_GEN_MEDIA_CONNECT_STATUS. NDIS_MEDIA_CONNECT_STATE above fills
// NDIS_LINK_STATE instead, and there 0 means unknown rather than connected.
enum NDIS_MEDIA_STATE { NdisMediaStateConnected = 0, NdisMediaStateDisconnected = 1 };
// D0 is fully on and D1 to D3 are ever deeper sleep. Unspecified is 0, so a zero-filled wake-up
// capability names no minimum state.
enum NDIS_DEVICE_POWER_STATE { NdisDeviceStateUnspecified = 0, NdisDeviceStateD0 = 1, NdisDeviceStateD1 = 2,
                               NdisDeviceStateD2 = 3, NdisDeviceStateD3 = 4, NdisDeviceStateMaximum = 5 };

// All ones: the speed to give in XmitLinkSpeed and RcvLinkSpeed when it is not known, for example
// while the medium is disconnected.
inline constexpr ULONG64 NDIS_LINK_SPEED_UNKNOWN = ~ULONG64{0};
inline constexpr ULONG NDIS_LINK_STATE_DUPLEX_AUTO_NEGOTIATED = 0x00000004;

// The link state a miniport indicates with NDIS_STATUS_LINK_STATE.
struct NDIS_LINK_STATE {
    // Takes NDIS_OBJECT_TYPE_DEFAULT with NDIS_LINK_STATE_REVISION_1 and
    // NDIS_SIZEOF_LINK_STATE_REVISION_1.
    NDIS_OBJECT_HEADER Header;
    NDIS_MEDIA_CONNECT_STATE MediaConnectState;
    NDIS_MEDIA_DUPLEX_STATE MediaDuplexState;
    // Bits per second: 1 Gbit/s is 1,000,000,000.
    ULONG64 XmitLinkSpeed;
    ULONG64 RcvLinkSpeed;
    NDIS_SUPPORTED_PAUSE_FUNCTIONS PauseFunctions;
    // Takes bits such as NDIS_LINK_STATE_DUPLEX_AUTO_NEGOTIATED.
    ULONG AutoNegotiationFlags;
};
inline constexpr UCHAR NDIS_LINK_STATE_REVISION_1 = 1;
inline constexpr USHORT NDIS_SIZEOF_LINK_STATE_REVISION_1 = sizeof(NDIS_LINK_STATE);

// What a set of OID_GEN_LINK_PARAMETERS carries: the fields of NDIS_LINK_STATE without
// MediaConnectState.
struct NDIS_LINK_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    NDIS_MEDIA_DUPLEX_STATE MediaDuplexState;
    ULONG64 XmitLinkSpeed;
    ULONG64 RcvLinkSpeed;
    NDIS_SUPPORTED_PAUSE_FUNCTIONS PauseFunctions;
    ULONG AutoNegotiationFlags;
};
inline constexpr UCHAR NDIS_LINK_PARAMETERS_REVISION_1 = 1;

// OID_GEN_INTERRUPT_MODERATION's answer.
enum NDIS_INTERRUPT_MODERATION { NdisInterruptModerationUnknown = 0, NdisInterruptModerationNotSupported = 1,
                                 NdisInterruptModerationEnabled = 2, NdisInterruptModerationDisabled = 3 };
struct NDIS_INTERRUPT_MODERATION_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
    // NdisInterruptModerationNotSupported for an adapter without moderation. Unknown is 0, so a
    // zero-filled answer claims nothing.
    NDIS_INTERRUPT_MODERATION InterruptModeration;
};
inline constexpr UCHAR NDIS_INTERRUPT_MODERATION_PARAMETERS_REVISION_1 = 1;
inline constexpr USHORT NDIS_SIZEOF_INTERRUPT_MODERATION_PARAMETERS_REVISION_1 =
    sizeof(NDIS_INTERRUPT_MODERATION_PARAMETERS);

// OID_GEN_STATISTICS's answer: interface counters (RFC 2863 names), with
// SupportedStatistics saying which of them are valid.
struct NDIS_STATISTICS_INFO {
    NDIS_OBJECT_HEADER Header;
    // A counter is meaningful only when its NDIS_STATISTICS_FLAGS_VALID_* bit is set here. An
    // adapter counting only octets sets VALID_BYTES_RCV | VALID_BYTES_XMIT, 0x00000008 |
    // 0x00000200 = 0x00000208, and its other fields are not to be read as counts.
    ULONG SupportedStatistics;
    ULONG64 ifInDiscards;
    ULONG64 ifInErrors;
    ULONG64 ifHCInOctets;
    ULONG64 ifHCInUcastPkts;
    ULONG64 ifHCInMulticastPkts;
    ULONG64 ifHCInBroadcastPkts;
    ULONG64 ifHCOutOctets;
    ULONG64 ifHCOutUcastPkts;
    ULONG64 ifHCOutMulticastPkts;
    ULONG64 ifHCOutBroadcastPkts;
    ULONG64 ifOutErrors;
    ULONG64 ifOutDiscards;
    ULONG64 ifHCInUcastOctets;
    ULONG64 ifHCInMulticastOctets;
    ULONG64 ifHCInBroadcastOctets;
    ULONG64 ifHCOutUcastOctets;
    ULONG64 ifHCOutMulticastOctets;
    ULONG64 ifHCOutBroadcastOctets;
};
inline constexpr UCHAR NDIS_STATISTICS_INFO_REVISION_1 = 1;
inline constexpr USHORT NDIS_SIZEOF_STATISTICS_INFO_REVISION_1 = sizeof(NDIS_STATISTICS_INFO);
// Only these six validity bits are declared here; any counter without one cannot be marked valid.
inline constexpr ULONG NDIS_STATISTICS_FLAGS_VALID_DIRECTED_FRAMES_RCV = 0x00000001;
inline constexpr ULONG NDIS_STATISTICS_FLAGS_VALID_BYTES_RCV = 0x00000008;
inline constexpr ULONG NDIS_STATISTICS_FLAGS_VALID_RCV_ERROR = 0x00000020;
inline constexpr ULONG NDIS_STATISTICS_FLAGS_VALID_DIRECTED_FRAMES_XMIT = 0x00000040;
inline constexpr ULONG NDIS_STATISTICS_FLAGS_VALID_BYTES_XMIT = 0x00000200;
inline constexpr ULONG NDIS_STATISTICS_FLAGS_VALID_XMIT_ERROR = 0x00000400;

// OID_PM_PARAMETERS's answer: the wake-up features enabled.
struct NDIS_PM_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    // A bit mask of enabled patterns; NDIS_PM_WOL_MAGIC_PACKET_ENABLED set means wake on a magic
    // packet.
    ULONG EnabledWoLPacketPatterns;
    ULONG EnabledProtocolOffloads;
    ULONG WakeUpFlags;
};
inline constexpr UCHAR NDIS_PM_PARAMETERS_REVISION_1 = 1;
inline constexpr USHORT NDIS_SIZEOF_NDIS_PM_PARAMETERS_REVISION_1 = sizeof(NDIS_PM_PARAMETERS);
inline constexpr ULONG NDIS_PM_WOL_MAGIC_PACKET_ENABLED = 0x00000002;

// A status indication: the adapter as source, a status code and its buffer.
struct NDIS_STATUS_INDICATION {
    // Takes NDIS_OBJECT_TYPE_STATUS_INDICATION with NDIS_STATUS_INDICATION_REVISION_1 and its size
    // below.
    NDIS_OBJECT_HEADER Header;
    // The miniport adapter handle the indication comes from.
    NDIS_HANDLE SourceHandle;
    NDIS_PORT_NUMBER PortNumber;
    // With NDIS_STATUS_LINK_STATE, StatusBuffer points at an NDIS_LINK_STATE and StatusBufferSize
    // is sizeof(NDIS_LINK_STATE).
    NDIS_STATUS StatusCode;
    ULONG Flags;
    NDIS_HANDLE DestinationHandle;
    PVOID RequestId;
    PVOID StatusBuffer;
    ULONG StatusBufferSize;
    GUID Guid;
    PVOID NdisReserved[4];
};
using PNDIS_STATUS_INDICATION = NDIS_STATUS_INDICATION*;
inline constexpr UCHAR NDIS_STATUS_INDICATION_REVISION_1 = 1;
inline constexpr USHORT NDIS_SIZEOF_STATUS_INDICATION_REVISION_1 = sizeof(NDIS_STATUS_INDICATION);

// Hands the indication to the stack. A spin lock's holder may not indicate, so call it with no
// NDIS_SPIN_LOCK held.
void NdisMIndicateStatusEx(NDIS_HANDLE MiniportAdapterHandle, PNDIS_STATUS_INDICATION StatusIndication);

// Power management capabilities, below NDIS 6.20 and from it.
struct NDIS_PM_WAKE_UP_CAPABILITIES {
    NDIS_DEVICE_POWER_STATE MinMagicPacketWakeUp;
    NDIS_DEVICE_POWER_STATE MinPatternWakeUp;
    NDIS_DEVICE_POWER_STATE MinLinkChangeWakeUp;
};
// The form below NDIS_VERSION_6_20: the three wake-up minimums sit nested in WakeUpCapabilities,
// and there is no versioned header.
struct NDIS_PNP_CAPABILITIES {
    ULONG Flags;
    NDIS_PM_WAKE_UP_CAPABILITIES WakeUpCapabilities;
};
using PNDIS_PNP_CAPABILITIES = NDIS_PNP_CAPABILITIES*;

// The form from NDIS_VERSION_6_20 on: the same three minimums lie flat beside the wake pattern and
// protocol offload limits, behind a versioned Header.
struct NDIS_PM_CAPABILITIES {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
    ULONG SupportedWoLPacketPatterns;
    ULONG NumTotalWoLPatterns;
    ULONG MaxWoLPatternSize;
    ULONG MaxWoLPatternOffset;
    ULONG MaxWoLPacketSaveBuffer;
    ULONG SupportedProtocolOffloads;
    ULONG NumArpOffloadIPv4Addresses;
    ULONG NumNSOffloadIPv6Addresses;
    NDIS_DEVICE_POWER_STATE MinMagicPacketWakeUp;
    NDIS_DEVICE_POWER_STATE MinPatternWakeUp;
    NDIS_DEVICE_POWER_STATE MinLinkChangeWakeUp;
};
using PNDIS_PM_CAPABILITIES = NDIS_PM_CAPABILITIES*;
inline constexpr UCHAR NDIS_PM_CAPABILITIES_REVISION_1 = 1;
// Header.Size for NDIS_PM_CAPABILITIES_REVISION_1, the size of the whole structure.
inline constexpr USHORT NDIS_SIZEOF_NDIS_PM_CAPABILITIES_REVISION_1 = sizeof(NDIS_PM_CAPABILITIES);
