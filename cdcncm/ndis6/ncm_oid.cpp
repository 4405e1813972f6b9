// OID requests: queries and statistics go to NcmQueryInformation, sets to
// NcmSetInformation. The power request is carried out here: D0 at once,
// D1 to D3 in a work record (NcmSetPowerWork) that completes it later.
// Answers to the information queries and the other sets start from these
// two routines.
#include "cdcncm/ndis6/ncm.h"

namespace x9trzvncm {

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

NDIS_STATUS NcmQueryInformation(PADAPTER_CONTEXT, PNDIS_OID_REQUEST)
{
    return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS NcmSetInformation(PADAPTER_CONTEXT Adapter, PNDIS_OID_REQUEST Request)
{
    auto& set = Request->DATA.SET_INFORMATION;
    set.BytesNeeded = 0;
    set.BytesRead = 0;
    if (set.Oid != OID_PNP_SET_POWER) {
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    // The 32-bit device power state: a shorter buffer is refused, not read past.
    if (set.InformationBuffer == nullptr || set.InformationBufferLength < sizeof(ULONG)) {
        set.BytesNeeded = sizeof(ULONG);
        return NDIS_STATUS_INVALID_LENGTH;
    }
    ULONG state = 0;
    NdisMoveMemory(&state, set.InformationBuffer, sizeof(state));
    if (state == NdisDeviceStateD0) {
        set.BytesRead = set.InformationBufferLength;
        return NDIS_STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(NcmQueueWork(Adapter, NcmSetPowerWork, nullptr, Request))) {
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    return NDIS_STATUS_PENDING;
}

} // namespace x9trzvncm
