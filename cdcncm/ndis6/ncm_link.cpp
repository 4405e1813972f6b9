// The handset's network notifications (CDC 1.2 6.3: NETWORK_CONNECTION and
// CONNECTION_SPEED_CHANGE) on the interrupt pipe: filtered and de-duplicated
// in the reader's routine, then carried out in a work record, in the order
// they arrived: the media state and speeds, the link-state indication, and
// at link-up the start of the data path.
#include "cdcncm/ndis6/ncm.h"

namespace x9trzvncm {
namespace {

constexpr UCHAR kNotificationRequestType = 0xA1;
constexpr UCHAR kNetworkConnection = 0x00;
constexpr UCHAR kConnectionSpeedChange = 0x2A;
constexpr ULONG kJobConnection = 1;
constexpr ULONG kJobSpeed = 2;
// CDC 1.2 6.3.3: the 8-byte header and two 32-bit rates.
constexpr std::size_t kSpeedChangeLength = 16;

void IndicateLinkState(PADAPTER_CONTEXT Adapter)
{
    NDIS_LINK_STATE state;
    NdisZeroMemory(&state, sizeof(state));
    state.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    state.Header.Revision = NDIS_LINK_STATE_REVISION_1;
    state.Header.Size = NDIS_SIZEOF_LINK_STATE_REVISION_1;
    state.MediaConnectState = Adapter->MediaConnectState;
    state.MediaDuplexState = MediaDuplexStateFull;
    const ULONG64 speed = NcmReportedLinkSpeed(Adapter);
    state.XmitLinkSpeed = speed;
    state.RcvLinkSpeed = speed;
    state.PauseFunctions = NdisPauseFunctionsUnsupported;
    state.AutoNegotiationFlags = NDIS_LINK_STATE_DUPLEX_AUTO_NEGOTIATED;

    NDIS_STATUS_INDICATION indication;
    NdisZeroMemory(&indication, sizeof(indication));
    indication.Header.Type = NDIS_OBJECT_TYPE_STATUS_INDICATION;
    indication.Header.Revision = NDIS_STATUS_INDICATION_REVISION_1;
    indication.Header.Size = NDIS_SIZEOF_STATUS_INDICATION_REVISION_1;
    indication.SourceHandle = Adapter->AdapterHandle;
    indication.PortNumber = NDIS_DEFAULT_PORT_NUMBER;
    indication.StatusCode = NDIS_STATUS_LINK_STATE;
    indication.StatusBuffer = &state;
    indication.StatusBufferSize = sizeof(state);
    NdisMIndicateStatusEx(Adapter->AdapterHandle, &indication);
}

// One job, as the notification described it.
void ProcessLinkJob(PADAPTER_CONTEXT Adapter, const ULONG* Parameters)
{
    if (Adapter->Device == nullptr || !NcmDeviceRunning(Adapter->Device)) {
        return;
    }
    BOOLEAN startDataPath = FALSE;
    if (Parameters[0] == kJobConnection && Parameters[1] != 0) {
        if (Adapter->MediaConnectState != MediaConnectStateConnected) {
            Adapter->TxFrames = Adapter->RxFrames = Adapter->TxErrors = Adapter->RxErrors = 0;
            Adapter->TxBytes = Adapter->RxBytes = 0;
            if (!NcmDeviceRunning(Adapter->Device)) {
                Adapter->MediaConnectState = MediaConnectStateDisconnected;
            } else {
                Adapter->MediaConnectState = MediaConnectStateConnected;
                Adapter->NtbSequence = 0;
                Adapter->OutMaxPacketSize = NcmBulkMaxPacketSize(Adapter->Device, FALSE);
                startDataPath = TRUE;
            }
        }
    } else if (Parameters[0] == kJobConnection) {
        if (Adapter->MediaConnectState != MediaConnectStateDisconnected) {
            Adapter->MediaConnectState = MediaConnectStateDisconnected;
        }
    } else if (Parameters[0] == kJobSpeed) {
        Adapter->RcvLinkSpeed = Parameters[1];
        Adapter->XmitLinkSpeed = Parameters[2];
    } else {
        return;
    }
    IndicateLinkState(Adapter);
    if (startDataPath) {
        NcmSubmitReads(Adapter);
        NcmStartWorkerTimer(Adapter);
    }
}

} // namespace

ULONG64 NcmReportedLinkSpeed(PADAPTER_CONTEXT Adapter)
{
    // The stack is told the sum of both directions' rates, for both directions.
    return Adapter->XmitLinkSpeed == NDIS_LINK_SPEED_UNKNOWN ? NDIS_LINK_SPEED_UNKNOWN
                                                             : Adapter->XmitLinkSpeed + Adapter->RcvLinkSpeed;
}

BOOLEAN NcmParseNotification(PDEVICE_CONTEXT Context, const UCHAR* Bytes, std::size_t Length, ULONG* Parameters)
{
    // Only the bytes the read moved are read: a notification too short for
    // its header (CDC 1.2 6.3: 8 bytes) or, for a speed report, for both
    // rates is refused.
    if (Length < 8 || Bytes[0] != kNotificationRequestType ||
        NcmReadWord(Bytes + 4) != Context->CommInterfaceDescriptor->bInterfaceNumber) {
        return FALSE;
    }
    const USHORT value = NcmReadWord(Bytes + 2);
    Parameters[0] = Parameters[1] = Parameters[2] = 0;
    if (Bytes[1] == kNetworkConnection) {
        if (value == Context->LastConnection) {
            return FALSE;
        }
        Context->LastConnection = value;
        if (value == 0) {
            Context->LastDlBitRate = 0xFFFFFFFF;
            Context->LastUlBitRate = 0xFFFFFFFF;
        }
        Parameters[0] = kJobConnection;
        Parameters[1] = value;
        return TRUE;
    }
    if (Bytes[1] == kConnectionSpeedChange) {
        if (Length < kSpeedChangeLength) {
            return FALSE;
        }
        const ULONG downlink = NcmReadLong(Bytes + 8);
        const ULONG uplink = NcmReadLong(Bytes + 12);
        if (downlink == Context->LastDlBitRate && uplink == Context->LastUlBitRate) {
            return FALSE;
        }
        Context->LastDlBitRate = downlink;
        Context->LastUlBitRate = uplink;
        Parameters[0] = kJobSpeed;
        Parameters[1] = downlink;
        Parameters[2] = uplink;
        return TRUE;
    }
    return FALSE;
}

void NcmNotificationReadComplete(WDFUSBPIPE, WDFMEMORY Buffer, std::size_t NumBytesTransferred, WDFCONTEXT Context)
{
    auto* context = static_cast<PDEVICE_CONTEXT>(Context);
    if (NumBytesTransferred == 0 || NumBytesTransferred > context->InterruptPipeInfo.MaximumPacketSize) {
        return;
    }
    std::size_t size = 0;
    const auto* bytes = static_cast<const UCHAR*>(WdfMemoryGetBuffer(Buffer, &size));
    if (bytes == nullptr || size < NumBytesTransferred) {
        return;
    }
    NcmDump(NCM_DEBUG_DUMP_USB, bytes, static_cast<ULONG>(NumBytesTransferred));
    ULONG parameters[3];
    if (NcmParseNotification(context, bytes, NumBytesTransferred, parameters)) {
        // No free work record: the notification is dropped, its values
        // already remembered.
        NcmQueueWork(context->Adapter, NcmLinkWork, parameters, nullptr);
    }
}

BOOLEAN NcmNotificationReadersFailed(WDFUSBPIPE, NTSTATUS, USBD_STATUS) { return FALSE; }

void NcmLinkWork(PVOID Context, NDIS_HANDLE)
{
    auto* record = static_cast<PNCM_WORK_RECORD>(Context);
    PADAPTER_CONTEXT adapter = record->Adapter;
    // Jobs may run in work items at the same time: whichever runs drains
    // the ready ones in ticket order, so indications keep the order of the
    // notifications.
    NdisAcquireSpinLock(&adapter->WorkLock);
    record->LinkReady = TRUE;
    if (adapter->LinkDraining) {
        NdisReleaseSpinLock(&adapter->WorkLock);
        return;
    }
    adapter->LinkDraining = TRUE;
    for (;;) {
        PNCM_WORK_RECORD next = nullptr;
        for (NCM_WORK_RECORD& candidate : adapter->WorkRecords) {
            if (candidate.LinkReady && candidate.LinkTicket == adapter->LinkTicketDone) {
                next = &candidate;
                break;
            }
        }
        if (next == nullptr) {
            adapter->LinkDraining = FALSE;
            NdisReleaseSpinLock(&adapter->WorkLock);
            return;
        }
        next->LinkReady = FALSE;
        ++adapter->LinkTicketDone;
        NdisReleaseSpinLock(&adapter->WorkLock);
        ProcessLinkJob(adapter, next->Parameters);
        NcmReleaseWork(adapter, next);
        NdisAcquireSpinLock(&adapter->WorkLock);
    }
}

} // namespace x9trzvncm
