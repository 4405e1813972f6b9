// Pause and restart, the Plug and Play events the adapter acts on (surprise
// removal, and the power-profile change that starts USB I/O), power-down
// requests carried out in a work record, and the handlers that do nothing.
#include "cdcncm/ndis6/ncm.h"

namespace x9trzvncm {

// Starts and stops receive work around pause, restart, Plug and Play events and power changes.
// Pause and surprise removal quiesce the adapter. Restart and the power-profile change post up to
// NCM_READ_CARRIERS bulk reads. A power-down that SetPower queued runs in NcmSetPowerWork, which
// stops the timer and USB, drains the adapter and only then completes the OID. The adapter's
// PowerState is shared by these paths: NcmSetPowerWork records the new low-power state there, and
// the power-profile handler reads it to decide whether to restart reads and the timer.
void NcmSubmitReads(PADAPTER_CONTEXT Adapter)
{
    for (ULONG i = 0; i < NCM_READ_CARRIERS; ++i) {
        if (!NT_SUCCESS(NcmSubmitRead(Adapter->Device))) {
            break;
        }
    }
}

NDIS_STATUS NcmPause(NDIS_HANDLE AdapterContext, PNDIS_MINIPORT_PAUSE_PARAMETERS)
{
    auto* adapter = static_cast<PADAPTER_CONTEXT>(AdapterContext);
    // Paused is set before quiescing so that a receive worker that runs during the drain exits at
    // once.
    adapter->Paused = 1;
    NcmQuiesce(adapter, TRUE);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NcmRestart(NDIS_HANDLE AdapterContext, PNDIS_MINIPORT_RESTART_PARAMETERS)
{
    auto* adapter = static_cast<PADAPTER_CONTEXT>(AdapterContext);
    adapter->Paused = 0;
    // Reads and the receive worker start only if the adapter is ready; otherwise a later
    // power-profile change starts them.
    if (NcmIsReady(adapter)) {
        NcmScheduleRxWorker(adapter);
        NcmSubmitReads(adapter);
    }
    return NDIS_STATUS_SUCCESS;
}

void NcmDevicePnPEventNotify(NDIS_HANDLE AdapterContext, PNET_DEVICE_PNP_EVENT Event)
{
    auto* adapter = static_cast<PADAPTER_CONTEXT>(AdapterContext);
    switch (Event->DevicePnPEvent) {
    case NdisDevicePnPEventSurpriseRemoved:
        adapter->HardwareStatus = NdisHardwareStatusClosing;
        // NdisDeviceStateMaximum marks the device as removed; the power-profile handler checks for
        // it before restarting reads.
        adapter->PowerState = NdisDeviceStateMaximum;
        adapter->MediaConnectState = MediaConnectStateDisconnected;
        NdisCancelTimerObject(adapter->Timer);
        NcmFlushReceivedNtbs(adapter);
        NcmUsbStop(adapter->Device, NCM_STOP_FULL);
        NcmUsbStop(adapter->Device, NCM_STOP_NOT_RUNNING);
        NcmQuiesce(adapter, FALSE);
        break;
    case NdisDevicePnPEventPowerProfileChanged: {
        // The event must carry exactly one ULONG; otherwise it is ignored and no state changes.
        if (Event->InformationBuffer == nullptr || Event->InformationBufferLength != sizeof(ULONG)) {
            break;
        }
        if (adapter->HardwareStatus != NdisHardwareStatusReady) {
            adapter->HardwareStatus = NdisHardwareStatusReady;
            // The block sequence number restarts from 0 only when the adapter was not already
            // ready.
            adapter->NtbSequence = 0;
        }
        const NDIS_DEVICE_POWER_STATE previous = adapter->PowerState;
        NcmUsbStart(adapter->Device, previous);
        // Reads and the timer restart only after a real low-power state, so neither D0 nor the
        // removed marker posts them a second time.
        if (previous != NdisDeviceStateMaximum && previous != NdisDeviceStateD0) {
            NcmSubmitReads(adapter);
            NcmStartWorkerTimer(adapter);
        }
        adapter->PowerState = NdisDeviceStateD0;
        break;
    }
    default:
        break;
    }
}

void NcmSetPowerWork(PVOID Context, NDIS_HANDLE)
{
    auto* record = static_cast<PNCM_WORK_RECORD>(Context);
    PADAPTER_CONTEXT adapter = record->Adapter;
    PNDIS_OID_REQUEST request = record->Request;
    // A record that carries any other OID is completed as NDIS_STATUS_INVALID_OID without touching
    // the device.
    if (request->DATA.SET_INFORMATION.Oid != OID_PNP_SET_POWER) {
        NdisMOidRequestComplete(adapter->AdapterHandle, request, NDIS_STATUS_INVALID_OID);
        NcmReleaseWork(adapter, record);
        return;
    }
    ULONG requested = 0;
    // SetPower refused buffers shorter than four bytes, so this read stays within the buffer.
    NdisMoveMemory(&requested, request->DATA.SET_INFORMATION.InformationBuffer, sizeof(requested));
    // Asking for the state the adapter is already in succeeds with no device work.
    if (requested == static_cast<ULONG>(adapter->PowerState)) {
        NdisMOidRequestComplete(adapter->AdapterHandle, request, NDIS_STATUS_SUCCESS);
        NcmReleaseWork(adapter, record);
        return;
    }
    NdisCancelTimerObject(adapter->Timer);
    NcmFlushReceivedNtbs(adapter);
    // The timer is cancelled and the queued blocks are flushed before USB stops, so nothing parses
    // a block while the device goes down.
    NcmUsbStop(adapter->Device, requested);
    adapter->PowerState = static_cast<NDIS_DEVICE_POWER_STATE>(requested);
    // The adapter drains before NDIS hears that the request is done, so a
    // halt that follows the completion never meets this record still at
    // work; the record does not wait for itself.
    NcmQuiesceFrom(adapter, FALSE, record);
    NdisMOidRequestComplete(adapter->AdapterHandle, request, NDIS_STATUS_SUCCESS);
    NcmReleaseWork(adapter, record);
}

BOOLEAN NcmCheckForHangEx(NDIS_HANDLE) { return FALSE; }

NDIS_STATUS NcmResetEx(NDIS_HANDLE, PBOOLEAN AddressingReset)
{
    *AddressingReset = TRUE;
    return NDIS_STATUS_SUCCESS;
}

void NcmShutdownEx(NDIS_HANDLE, NDIS_SHUTDOWN_ACTION) {}

void NcmCancelOidRequest(NDIS_HANDLE, PVOID) {}

} // namespace x9trzvncm
