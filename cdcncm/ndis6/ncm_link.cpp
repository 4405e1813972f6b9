// The handset's network notifications (CDC 1.2 6.3: NETWORK_CONNECTION and
// CONNECTION_SPEED_CHANGE) on the interrupt pipe: filtered and de-duplicated
// in the reader's routine, then carried out in a work record, in the order
// they arrived: the media state and speeds, the link-state indication, and
// at link-up the start of the data path. Jobs that find every record taken
// are folded into one that keeps their place, so a burst may skip states
// but always ends at the handset's last report.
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

// Steps of one job on the adapter's link fields; FALSE when the job does
// nothing (USB I/O not running, or a type not known), TRUE when it is to be
// indicated, with StartDataPath set at link-up.
BOOLEAN UpdateLink(PADAPTER_CONTEXT Adapter, const ULONG* Parameters, BOOLEAN* StartDataPath)
{
    *StartDataPath = FALSE;
    if (Adapter->Device == nullptr || !NcmDeviceRunning(Adapter->Device)) {
        return FALSE;
    }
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
                *StartDataPath = TRUE;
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
        return FALSE;
    }
    return TRUE;
}

// One job, as the notification described it.
void ProcessLinkJob(PADAPTER_CONTEXT Adapter, const ULONG* Parameters)
{
    BOOLEAN startDataPath = FALSE;
    if (!UpdateLink(Adapter, Parameters, &startDataPath)) {
        return;
    }
    IndicateLinkState(Adapter);
    if (startDataPath) {
        NcmSubmitReads(Adapter);
        NcmStartWorkerTimer(Adapter);
    }
}

// A point the folded jobs passed through, in one indication: the rates
// first, without one of their own, then the connection.
void ProcessFoldedPoint(PADAPTER_CONTEXT Adapter, const ULONG* Speed, const ULONG* Connection)
{
    if (Connection[0] == 0) {
        ProcessLinkJob(Adapter, Speed);
        return;
    }
    BOOLEAN startDataPath = FALSE;
    UpdateLink(Adapter, Speed, &startDataPath);
    ProcessLinkJob(Adapter, Connection);
}

void ProcessFoldedJobs(PADAPTER_CONTEXT Adapter, const NCM_LINK_FOLD& Fold)
{
    // A link that went down among them and came up again goes down for the
    // stack too, so that the link-up clears the statistics and restarts the
    // data path as it would have.
    if (Fold.WentDown && Fold.Connection[1] != 0) {
        const ULONG down[3] = {kJobConnection, 0, 0};
        ProcessFoldedPoint(Adapter, Fold.DownSpeed, down);
    }
    ProcessFoldedPoint(Adapter, Fold.Speed, Fold.Connection);
}

// The ready link job whose turn it is, or null.
PNCM_WORK_RECORD NextLinkJobLocked(PADAPTER_CONTEXT Adapter)
{
    for (NCM_WORK_RECORD& candidate : Adapter->WorkRecords) {
        if (candidate.LinkReady && candidate.LinkTicket == Adapter->LinkTicketDone) {
            return &candidate;
        }
    }
    return nullptr;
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
        NcmQueueWork(context->Adapter, NcmLinkWork, parameters, nullptr);
    }
}

BOOLEAN NcmNotificationReadersFailed(WDFUSBPIPE, NTSTATUS, USBD_STATUS) { return FALSE; }

BOOLEAN NcmFoldLinkJobLocked(PADAPTER_CONTEXT Adapter, const ULONG* Parameters)
{
    NCM_LINK_FOLD& fold = Adapter->LinkFold;
    if (!fold.Pending) {
        // Folding starts only when no record is free and a link job ahead
        // (queued, or its routine still draining) is sure to come past the
        // folded ones; records held otherwise are power requests, one at a
        // time, so with all 16 taken there always is one.
        const BOOLEAN jobAhead = Adapter->LinkDraining || Adapter->LinkTicketNext != Adapter->LinkTicketDone;
        if (NcmPeekHead(&Adapter->FreeWorkList) != nullptr || !jobAhead) {
            return FALSE;
        }
        NdisZeroMemory(&fold, sizeof(fold));
        fold.Pending = TRUE;
        fold.Ticket = Adapter->LinkTicketNext++;
    }
    if (Parameters[0] == kJobSpeed) {
        NdisMoveMemory(fold.Speed, Parameters, sizeof(fold.Speed));
    } else if (Parameters[0] == kJobConnection) {
        if (Parameters[1] == 0) {
            fold.WentDown = TRUE;
            NdisMoveMemory(fold.DownSpeed, fold.Speed, sizeof(fold.DownSpeed));
        }
        NdisMoveMemory(fold.Connection, Parameters, sizeof(fold.Connection));
    }
    return TRUE;
}

void NcmLinkWork(PVOID Context, NDIS_HANDLE)
{
    auto* record = static_cast<PNCM_WORK_RECORD>(Context);
    PADAPTER_CONTEXT adapter = record->Adapter;
    // Jobs may run in work items at the same time: whichever runs drains
    // the ready ones in ticket order, the folded ones in their place, so
    // indications keep the order of the notifications. The record of the
    // job just done is kept until the next job is taken, so that a
    // quiescence waiting for the records waits for the whole drain.
    NdisAcquireSpinLock(&adapter->WorkLock);
    record->LinkReady = TRUE;
    if (adapter->LinkDraining) {
        NdisReleaseSpinLock(&adapter->WorkLock);
        return;
    }
    adapter->LinkDraining = TRUE;
    PNCM_WORK_RECORD done = nullptr;
    for (;;) {
        PNCM_WORK_RECORD next = NextLinkJobLocked(adapter);
        if (next != nullptr) {
            next->LinkReady = FALSE;
            ++adapter->LinkTicketDone;
            NdisReleaseSpinLock(&adapter->WorkLock);
            if (done != nullptr) {
                NcmReleaseWork(adapter, done);
            }
            ProcessLinkJob(adapter, next->Parameters);
            done = next;
        } else if (adapter->LinkFold.Pending && adapter->LinkFold.Ticket == adapter->LinkTicketDone) {
            const NCM_LINK_FOLD fold = adapter->LinkFold;
            adapter->LinkFold.Pending = FALSE;
            ++adapter->LinkTicketDone;
            NdisReleaseSpinLock(&adapter->WorkLock);
            ProcessFoldedJobs(adapter, fold);
        } else {
            adapter->LinkDraining = FALSE;
            NdisReleaseSpinLock(&adapter->WorkLock);
            if (done != nullptr) {
                NcmReleaseWork(adapter, done);
            }
            return;
        }
        NdisAcquireSpinLock(&adapter->WorkLock);
    }
}

} // namespace x9trzvncm
