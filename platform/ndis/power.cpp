// NDIS's part in a system sleep: an adapter hears of it through its own
// handlers, before the device below it leaves D0 (pause, then
// OID_PNP_SET_POWER to the device state) and after the device is back
// (OID_PNP_SET_POWER to D0, the power profile, restart). The Plug and Play
// manager asks for it for every node bound to a miniport.
#include "platform/ndis/ndis_core.h"

#include "platform/platform.h"
#include "platform/verifier/verifier.h"

namespace platform::ndis {

namespace {

// How long NDIS waits for a power request the miniport pended.
constexpr Ticks kPowerRequestTimeout = 30 * kTicksPerSecond;

bool CanChangePower(const Adapter& adapter)
{
    return adapter.CurrentState() == Adapter::State::Paused || adapter.CurrentState() == Adapter::State::Running;
}

} // namespace

NDIS_STATUS Ndis::SetAdapterPower(Adapter& adapter, NDIS_DEVICE_POWER_STATE state)
{
    NDIS_OID_REQUEST& request = adapter.powerRequest_;
    if (adapter.OidPending(&request)) {
        return NDIS_STATUS_FAILURE; // the last one never came back (reported then)
    }
    adapter.powerRequestState_ = state;
    adapter.powerRequestStatus_ = NDIS_STATUS_PENDING;
    request = {};
    request.Header = {NDIS_OBJECT_TYPE_OID_REQUEST, NDIS_OID_REQUEST_REVISION_1, NDIS_SIZEOF_OID_REQUEST_REVISION_1};
    request.RequestType = NdisRequestSetInformation;
    request.RequestId = &request;
    request.DATA.SET_INFORMATION.Oid = OID_PNP_SET_POWER;
    request.DATA.SET_INFORMATION.InformationBuffer = &adapter.powerRequestState_;
    request.DATA.SET_INFORMATION.InformationBufferLength = sizeof(adapter.powerRequestState_);
    const NDIS_STATUS status = adapter.OidRequest(&request);
    if (status != NDIS_STATUS_PENDING) {
        return status;
    }
    auto& dispatcher = world_.Dispatcher();
    if (!dispatcher.WaitUntil([&] { return !adapter.OidPending(&request); }, dispatcher.Now() + kPowerRequestTimeout)) {
        GetVerifier().Report(VerifierRule::OidRequestOwnership, "an OID_PNP_SET_POWER that pended was never completed");
        return NDIS_STATUS_FAILURE;
    }
    return adapter.powerRequestStatus_;
}

NDIS_STATUS Ndis::PowerDownAdapter(Adapter* adapter, NDIS_DEVICE_POWER_STATE state)
{
    if (adapter == nullptr || adapter->asleep_ || !CanChangePower(*adapter)) {
        return NDIS_STATUS_SUCCESS;
    }
    // A miniport hears of a lower power state only while paused.
    adapter->restartAfterSleep_ = adapter->CurrentState() == Adapter::State::Running;
    adapter->Pause();
    adapter->asleep_ = true;
    return SetAdapterPower(*adapter, state);
}

NDIS_STATUS Ndis::PowerUpAdapter(Adapter* adapter)
{
    if (adapter == nullptr || !adapter->asleep_) {
        return NDIS_STATUS_SUCCESS;
    }
    adapter->asleep_ = false;
    if (!CanChangePower(*adapter)) {
        return NDIS_STATUS_SUCCESS;
    }
    const NDIS_STATUS status = SetAdapterPower(*adapter, NdisDeviceStateD0);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    // The power source may have changed while the system slept: the
    // adapter hears the current profile again before it restarts.
    ULONG profile = NdisPowerProfileAcOnLine;
    adapter->PnpEvent(NdisDevicePnPEventPowerProfileChanged, &profile, sizeof(profile));
    return adapter->restartAfterSleep_ ? adapter->Restart() : NDIS_STATUS_SUCCESS;
}

} // namespace platform::ndis
