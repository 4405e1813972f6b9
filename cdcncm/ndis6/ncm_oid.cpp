// OID requests: queries and statistics are answered from fixed values, the
// adapter's state, its statistics and its MAC address; sets are accepted
// without effect, except the power request: D0 at once, D1 to D3 in a work
// record (NcmSetPowerWork) that completes it later.
#include "cdcncm/ndis6/ncm.h"

namespace x9trzvncm {
namespace {

// Answers NDIS OID requests for an NCM Ethernet miniport. NcmOidRequest sends queries and
// statistics requests to NcmQueryInformation and set requests to NcmSetInformation. A query first
// has Answer fill one stack OID_VALUE and point an OID_ANSWER at it or at static data, then checks
// the caller's buffer and copies the answer out. Sets are checked and acknowledged without
// changing anything, except OID_PNP_SET_POWER. For that OID, D0 succeeds at once and any other
// state goes to a work record that completes the request later.
constexpr ULONG kBufferSpace = 0x2F500;
constexpr ULONG kPacketFilters = 0x2F; // directed, multicast, all multicast, broadcast, promiscuous
constexpr ULONG kVendorDriverVersion = 0x00010000;
constexpr ULONG kUnknownVendor = 0xFFFFFF;
constexpr char kVendorDescription[] = "Ostrel CdcNcm";
// Tells NDIS which counters in the OID_GEN_STATISTICS answer hold data; every other counter stays
// zero because Answer clears the union first.
constexpr ULONG kSupportedStatistics = NDIS_STATISTICS_FLAGS_VALID_DIRECTED_FRAMES_RCV |
                                       NDIS_STATISTICS_FLAGS_VALID_BYTES_RCV | NDIS_STATISTICS_FLAGS_VALID_RCV_ERROR |
                                       NDIS_STATISTICS_FLAGS_VALID_DIRECTED_FRAMES_XMIT |
                                       NDIS_STATISTICS_FLAGS_VALID_BYTES_XMIT | NDIS_STATISTICS_FLAGS_VALID_XMIT_ERROR;

// The answer to one query: its bytes, copied to the caller's buffer.
struct OID_ANSWER {
    // Points either into the caller's OID_VALUE or at static data, so it is valid only while that
    // OID_VALUE is alive.
    const void* Data;
    ULONG Length;
};

// Every answer a query may give, filled for the OID asked.
union OID_VALUE {
    // The default slot: Result starts out pointing here with four bytes, so an OID that sets
    // nothing answers a zero ULONG.
    ULONG Long;
    ULONG64 LongLong;
    UCHAR Address[6];
    NDIS_LINK_PARAMETERS LinkParameters;
    NDIS_INTERRUPT_MODERATION_PARAMETERS Moderation;
    NDIS_STATISTICS_INFO Statistics;
    NDIS_PM_PARAMETERS PmParameters;
};

// Fills the object header NDIS checks on versioned structures; callers pass the revision and the
// size that goes with it.
void InitHeader(NDIS_OBJECT_HEADER& Header, UCHAR Revision, USHORT Size)
{
    Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    Header.Revision = Revision;
    Header.Size = Size;
}

// The OID's answer in Value; FALSE for an OID this adapter does not answer.
BOOLEAN Answer(PADAPTER_CONTEXT Adapter, NDIS_OID Oid, OID_VALUE& Value, OID_ANSWER& Result)
{
    // Clearing the union makes every field and padding byte an answer leaves unset go out as zero.
    NdisZeroMemory(&Value, sizeof(Value));
    Result = {&Value.Long, sizeof(ULONG)};
    switch (Oid) {
    case OID_GEN_SUPPORTED_LIST:
        // The static OID table is copied whole, so its byte length is the size of the entire
        // array.
        Result = {NcmSupportedOids, sizeof(NcmSupportedOids)};
        return TRUE;
    case OID_GEN_HARDWARE_STATUS:
        Value.Long = Adapter->HardwareStatus;
        return TRUE;
    case OID_GEN_MEDIA_SUPPORTED:
    case OID_GEN_MEDIA_IN_USE:
        Value.Long = NdisMedium802_3;
        return TRUE;
    case OID_GEN_MAXIMUM_LOOKAHEAD:
    case OID_GEN_MAXIMUM_FRAME_SIZE:
    case OID_GEN_CURRENT_LOOKAHEAD:
        Value.Long = NCM_MTU;
        return TRUE;
    case OID_GEN_TRANSMIT_BUFFER_SPACE:
    case OID_GEN_RECEIVE_BUFFER_SPACE:
        Value.Long = kBufferSpace;
        return TRUE;
    case OID_GEN_TRANSMIT_BLOCK_SIZE:
    case OID_GEN_RECEIVE_BLOCK_SIZE:
    case OID_GEN_MAXIMUM_TOTAL_SIZE:
        Value.Long = NCM_MAX_FRAME;
        return TRUE;
    case OID_GEN_VENDOR_ID:
        // Packs the first three MAC bytes into 24 bits; for MAC bytes 00-1A-2B the answer is
        // 0x001A2B.
        Value.Long = static_cast<ULONG>(Adapter->MacAddress[0]) << 16 | static_cast<ULONG>(Adapter->MacAddress[1]) << 8 |
                     Adapter->MacAddress[2];
        // The first three MAC bytes are all zero, so the fixed unknown-vendor value is reported
        // instead.
        if (Value.Long == 0) {
            Value.Long = kUnknownVendor;
        }
        return TRUE;
    case OID_GEN_VENDOR_DESCRIPTION:
        // The sizeof of the char array counts the terminating NUL, so the copied string is
        // terminated.
        Result = {kVendorDescription, sizeof(kVendorDescription)};
        return TRUE;
    case OID_GEN_CURRENT_PACKET_FILTER:
        Value.Long = kPacketFilters;
        return TRUE;
    case OID_GEN_PROTOCOL_OPTIONS:
    case OID_802_3_MAXIMUM_LIST_SIZE:
    case OID_802_3_MAC_OPTIONS:
    case OID_802_3_RCV_ERROR_ALIGNMENT:
    case OID_802_3_XMIT_ONE_COLLISION:
    case OID_802_3_XMIT_MORE_COLLISIONS:
    case OID_802_3_XMIT_DEFERRED:
    case OID_802_3_XMIT_MAX_COLLISIONS:
    case OID_802_3_RCV_OVERRUN:
    case OID_802_3_XMIT_UNDERRUN:
    case OID_802_3_XMIT_HEARTBEAT_FAILURE:
    case OID_802_3_XMIT_TIMES_CRS_LOST:
    case OID_802_3_XMIT_LATE_COLLISIONS:
    case OID_PNP_QUERY_POWER: // any state is acceptable
        // These OIDs succeed with the zero ULONG set up at the start, which includes any power
        // state asked about.
        return TRUE;
    case OID_GEN_MEDIA_CONNECT_STATUS:
        Value.Long = Adapter->MediaConnectState == MediaConnectStateConnected ? NdisMediaStateConnected
                                                                              : NdisMediaStateDisconnected;
        return TRUE;
    case OID_GEN_MAXIMUM_SEND_PACKETS:
        Value.Long = NCM_MAX_DATAGRAMS;
        return TRUE;
    case OID_GEN_VENDOR_DRIVER_VERSION:
        Value.Long = kVendorDriverVersion;
        return TRUE;
    case OID_GEN_LINK_PARAMETERS: {
        NDIS_LINK_PARAMETERS& link = Value.LinkParameters;
        InitHeader(link.Header, NDIS_LINK_PARAMETERS_REVISION_1, sizeof(link));
        link.MediaDuplexState = MediaDuplexStateFull;
        // Both directions report the same speed, which comes from NcmReportedLinkSpeed.
        link.XmitLinkSpeed = link.RcvLinkSpeed = NcmReportedLinkSpeed(Adapter);
        link.PauseFunctions = NdisPauseFunctionsUnsupported;
        link.AutoNegotiationFlags = NDIS_LINK_STATE_DUPLEX_AUTO_NEGOTIATED;
        Result = {&link, sizeof(link)};
        return TRUE;
    }
    case OID_GEN_INTERRUPT_MODERATION: {
        NDIS_INTERRUPT_MODERATION_PARAMETERS& moderation = Value.Moderation;
        InitHeader(moderation.Header, NDIS_INTERRUPT_MODERATION_PARAMETERS_REVISION_1,
                   NDIS_SIZEOF_INTERRUPT_MODERATION_PARAMETERS_REVISION_1);
        moderation.Flags = 0;
        moderation.InterruptModeration = NdisInterruptModerationNotSupported;
        Result = {&moderation, sizeof(moderation)};
        return TRUE;
    }
    case OID_GEN_XMIT_OK:
        Value.LongLong = Adapter->TxFrames;
        // The 64-bit counters need 8 bytes, so a caller offering 4 gets
        // NDIS_STATUS_BUFFER_TOO_SHORT with BytesNeeded 8.
        Result = {&Value.LongLong, sizeof(ULONG64)};
        return TRUE;
    case OID_GEN_RCV_OK:
        Value.LongLong = Adapter->RxFrames;
        Result = {&Value.LongLong, sizeof(ULONG64)};
        return TRUE;
    case OID_GEN_STATISTICS: {
        NDIS_STATISTICS_INFO& statistics = Value.Statistics;
        InitHeader(statistics.Header, NDIS_STATISTICS_INFO_REVISION_1, NDIS_SIZEOF_STATISTICS_INFO_REVISION_1);
        statistics.SupportedStatistics = kSupportedStatistics;
        statistics.ifInErrors = Adapter->RxErrors;
        statistics.ifHCInOctets = Adapter->RxBytes;
        statistics.ifHCInUcastPkts = Adapter->RxFrames;
        statistics.ifHCOutOctets = Adapter->TxBytes;
        statistics.ifHCOutUcastPkts = Adapter->TxFrames;
        statistics.ifOutErrors = Adapter->TxErrors;
        Result = {&statistics, sizeof(statistics)};
        return TRUE;
    }
    case OID_GEN_TRANSMIT_QUEUE_LENGTH:
        // The queue count is read under SendLock, the lock held around the send queue.
        NdisAcquireSpinLock(&Adapter->SendLock);
        Value.Long = Adapter->SendQueueCount;
        NdisReleaseSpinLock(&Adapter->SendLock);
        return TRUE;
    case OID_802_3_PERMANENT_ADDRESS:
    case OID_802_3_CURRENT_ADDRESS:
        // The permanent and current address OIDs both report the adapter's single stored MAC
        // address.
        NdisMoveMemory(Value.Address, Adapter->MacAddress, sizeof(Value.Address));
        Result = {Value.Address, sizeof(Value.Address)};
        return TRUE;
    case OID_PM_PARAMETERS: {
        NDIS_PM_PARAMETERS& pm = Value.PmParameters;
        InitHeader(pm.Header, NDIS_PM_PARAMETERS_REVISION_1, NDIS_SIZEOF_NDIS_PM_PARAMETERS_REVISION_1);
        // Only the magic-packet wake flag is set; every other PM field stays zero from the
        // clearing.
        pm.EnabledWoLPacketPatterns = NDIS_PM_WOL_MAGIC_PACKET_ENABLED;
        Result = {&pm, sizeof(pm)};
        return TRUE;
    }
    default:
        // NcmQueryInformation turns FALSE into NDIS_STATUS_NOT_SUPPORTED.
        return FALSE;
    }
}

// The packet filter and the lookahead are set with exactly 4 bytes.
NDIS_STATUS AcceptLongValue(PNDIS_OID_REQUEST Request)
{
    auto& set = Request->DATA.SET_INFORMATION;
    // A 2-byte or 8-byte buffer is refused with BytesNeeded 4; a 4-byte one is counted as read,
    // but its value is neither read nor applied.
    if (set.InformationBufferLength != sizeof(ULONG)) {
        set.BytesNeeded = sizeof(ULONG);
        return NDIS_STATUS_INVALID_LENGTH;
    }
    set.BytesRead = set.InformationBufferLength;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS SetPower(PADAPTER_CONTEXT Adapter, PNDIS_OID_REQUEST Request)
{
    auto& set = Request->DATA.SET_INFORMATION;
    // The 32-bit device power state: a shorter buffer is refused, not read past.
    if (set.InformationBuffer == nullptr || set.InformationBufferLength < sizeof(ULONG)) {
        set.BytesNeeded = sizeof(ULONG);
        return NDIS_STATUS_INVALID_LENGTH;
    }
    ULONG state = 0;
    NdisMoveMemory(&state, set.InformationBuffer, sizeof(state));
    // D0 needs no device work, so the request completes synchronously.
    if (state == NdisDeviceStateD0) {
        set.BytesRead = set.InformationBufferLength;
        return NDIS_STATUS_SUCCESS;
    }
    // Any other state goes to NcmSetPowerWork with this request, and that work completes it
    // through NdisMOidRequestComplete. If queueing fails, nothing is pending and the request is
    // refused at once.
    if (!NT_SUCCESS(NcmQueueWork(Adapter, NcmSetPowerWork, nullptr, Request))) {
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    return NDIS_STATUS_PENDING;
}

} // namespace

// Request types other than query, statistics and set are answered NDIS_STATUS_NOT_SUPPORTED.
NDIS_STATUS NcmOidRequest(NDIS_HANDLE AdapterContext, PNDIS_OID_REQUEST Request)
{
    auto* adapter = static_cast<PADAPTER_CONTEXT>(AdapterContext);
    switch (Request->RequestType) {
    case NdisRequestQueryInformation:
    case NdisRequestQueryStatistics:
        return NcmQueryInformation(adapter, Request);
    case NdisRequestSetInformation:
        return NcmSetInformation(adapter, Request);
    default:
        return NDIS_STATUS_NOT_SUPPORTED;
    }
}

NDIS_STATUS NcmQueryInformation(PADAPTER_CONTEXT Adapter, PNDIS_OID_REQUEST Request)
{
    auto& query = Request->DATA.QUERY_INFORMATION;
    OID_VALUE value;
    OID_ANSWER answer;
    if (!Answer(Adapter, query.Oid, value, answer)) {
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    // A missing buffer or one shorter than the answer reports the needed length, for example 8 for
    // OID_GEN_XMIT_OK.
    if (query.InformationBuffer == nullptr || query.InformationBufferLength < answer.Length) {
        query.BytesNeeded = answer.Length;
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    // The whole buffer is cleared so that nothing past the answer is stale.
    NdisZeroMemory(query.InformationBuffer, query.InformationBufferLength);
    NdisMoveMemory(query.InformationBuffer, answer.Data, answer.Length);
    // With a 16-byte buffer and a 4-byte answer, all 16 bytes are cleared, 4 are copied and
    // BytesWritten is 4.
    query.BytesWritten = answer.Length;
    query.BytesNeeded = 0;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NcmSetInformation(PADAPTER_CONTEXT Adapter, PNDIS_OID_REQUEST Request)
{
    auto& set = Request->DATA.SET_INFORMATION;
    // Both counts start at zero, so any path that does not set them reports zero.
    set.BytesNeeded = 0;
    set.BytesRead = 0;
    switch (set.Oid) {
    case OID_GEN_CURRENT_PACKET_FILTER: // the adapter always reports every filter
    case OID_GEN_CURRENT_LOOKAHEAD:     // and always a 1500-byte lookahead
        return AcceptLongValue(Request);
    case OID_802_3_MULTICAST_LIST:
    case OID_GEN_INTERRUPT_MODERATION:
    case OID_GEN_MACHINE_NAME:
    case OID_PNP_ADD_WAKE_UP_PATTERN:
    case OID_PNP_REMOVE_WAKE_UP_PATTERN:
    case OID_PNP_ENABLE_WAKE_UP:
    case OID_PM_PARAMETERS:
    case OID_PM_ADD_WOL_PATTERN:
    case OID_PM_REMOVE_WOL_PATTERN:
        // These OIDs are accepted without any effect; the whole buffer is reported as read.
        set.BytesRead = set.InformationBufferLength;
        return NDIS_STATUS_SUCCESS;
    case OID_PNP_SET_POWER:
        return SetPower(Adapter, Request);
    default:
        return NDIS_STATUS_NOT_SUPPORTED;
    }
}

} // namespace x9trzvncm
