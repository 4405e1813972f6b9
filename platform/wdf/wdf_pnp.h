// Plug and Play and power vocabulary of framework devices: power states,
// the PnP/power callbacks a driver registers, and the PnP and power
// capabilities it reports.
#pragma once

#include "platform/wdf/wdf_types.h"

// Numbered from zero, so PowerDeviceD0 is 1 and PowerDeviceD3 is 4. PowerDeviceMaximum (5) lies
// past the last real state, and WDF_DEVICE_POWER_CAPABILITIES_INIT uses it to mean that no state
// has been chosen.
enum DEVICE_POWER_STATE {
    PowerDeviceUnspecified = 0,
    PowerDeviceD0,
    PowerDeviceD1,
    PowerDeviceD2,
    PowerDeviceD3,
    PowerDeviceMaximum,
};

// PowerSystemMaximum is 7, one past PowerSystemShutdown (6). It sizes the DeviceState array, so a
// SYSTEM_POWER_STATE can index that array directly, from Unspecified at 0 to Shutdown at 6.
enum SYSTEM_POWER_STATE {
    PowerSystemUnspecified = 0,
    PowerSystemWorking,
    PowerSystemSleeping1,
    PowerSystemSleeping2,
    PowerSystemSleeping3,
    PowerSystemHibernate,
    PowerSystemShutdown,
    PowerSystemMaximum,
};

// The system power action a device's power transition is part of.
enum POWER_ACTION {
    // Zero, so a zero-initialised POWER_ACTION reads as no action.
    PowerActionNone = 0,
    PowerActionReserved,
    PowerActionSleep,
    PowerActionHibernate,
    PowerActionShutdown,
    PowerActionShutdownReset,
    PowerActionShutdownOff,
    PowerActionWarmEject,
};

// This is the state a D0 entry callback receives as where it came from and a D0 exit callback
// receives as where it goes. D0 to D3 share the numbers 1 to 4 with DEVICE_POWER_STATE; D3Final
// and PrepareForHibernation (5 and 6) have no counterpart there.
enum WDF_POWER_DEVICE_STATE {
    WdfPowerDeviceInvalid = 0,
    WdfPowerDeviceD0,
    WdfPowerDeviceD1,
    WdfPowerDeviceD2,
    WdfPowerDeviceD3,
    WdfPowerDeviceD3Final,
    WdfPowerDevicePrepareForHibernation,
    WdfPowerDeviceMaximum,
};

// EvtDeviceRelationsQuery receives this to say which kind of relations is being asked for.
enum DEVICE_RELATION_TYPE {
    BusRelations,
    EjectionRelations,
    PowerRelations,
    RemovalRelations,
    TargetDeviceRelation,
    SingleBusRelations,
    TransportRelations,
};

// An empty struct, so WDFCMRESLIST is a pointer type of its own that cannot be mixed with other
// handle types.
struct WDFCMRESLIST__ {};
using WDFCMRESLIST = WDFCMRESLIST__*;

using EVT_WDF_DEVICE_D0_ENTRY = NTSTATUS(WDFDEVICE Device, WDF_POWER_DEVICE_STATE PreviousState);
using EVT_WDF_DEVICE_D0_EXIT = NTSTATUS(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState);
using EVT_WDF_DEVICE_PREPARE_HARDWARE = NTSTATUS(WDFDEVICE Device, WDFCMRESLIST ResourcesRaw,
                                                 WDFCMRESLIST ResourcesTranslated);
using EVT_WDF_DEVICE_RELEASE_HARDWARE = NTSTATUS(WDFDEVICE Device, WDFCMRESLIST ResourcesTranslated);
using EVT_WDF_DEVICE_SELF_MANAGED_IO = NTSTATUS(WDFDEVICE Device);
using EVT_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP = void(WDFDEVICE Device);
using EVT_WDF_DEVICE_SURPRISE_REMOVAL = void(WDFDEVICE Device);
using EVT_WDF_DEVICE_QUERY_REMOVE = NTSTATUS(WDFDEVICE Device);
using EVT_WDF_DEVICE_QUERY_STOP = NTSTATUS(WDFDEVICE Device);
using EVT_WDF_DEVICE_RELATIONS_QUERY = void(WDFDEVICE Device, DEVICE_RELATION_TYPE RelationType);

// D0Entry and D0EntryPostInterruptsEnabled share a signature, as do the two D0 exit members and
// SelfManagedIoCleanup and SelfManagedIoFlush, so the compiler cannot catch a callback stored in
// the wrong one of a pair.
struct WDF_PNPPOWER_EVENT_CALLBACKS {
    ULONG Size;
    EVT_WDF_DEVICE_D0_ENTRY* EvtDeviceD0Entry;
    EVT_WDF_DEVICE_D0_ENTRY* EvtDeviceD0EntryPostInterruptsEnabled;
    EVT_WDF_DEVICE_D0_EXIT* EvtDeviceD0Exit;
    EVT_WDF_DEVICE_D0_EXIT* EvtDeviceD0ExitPreInterruptsDisabled;
    EVT_WDF_DEVICE_PREPARE_HARDWARE* EvtDevicePrepareHardware;
    EVT_WDF_DEVICE_RELEASE_HARDWARE* EvtDeviceReleaseHardware;
    EVT_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP* EvtDeviceSelfManagedIoCleanup;
    EVT_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP* EvtDeviceSelfManagedIoFlush;
    EVT_WDF_DEVICE_SELF_MANAGED_IO* EvtDeviceSelfManagedIoInit;
    EVT_WDF_DEVICE_SELF_MANAGED_IO* EvtDeviceSelfManagedIoSuspend;
    EVT_WDF_DEVICE_SELF_MANAGED_IO* EvtDeviceSelfManagedIoRestart;
    EVT_WDF_DEVICE_SURPRISE_REMOVAL* EvtDeviceSurpriseRemoval;
    EVT_WDF_DEVICE_QUERY_REMOVE* EvtDeviceQueryRemove;
    EVT_WDF_DEVICE_QUERY_STOP* EvtDeviceQueryStop;
    EVT_WDF_DEVICE_RELATIONS_QUERY* EvtDeviceRelationsQuery;
};
using PWDF_PNPPOWER_EVENT_CALLBACKS = WDF_PNPPOWER_EVENT_CALLBACKS*;

// Zeroes every callback pointer before setting Size, so any callback the driver does not assign
// afterwards stays null.
inline void WDF_PNPPOWER_EVENT_CALLBACKS_INIT(PWDF_PNPPOWER_EVENT_CALLBACKS Callbacks)
{
    *Callbacks = WDF_PNPPOWER_EVENT_CALLBACKS{};
    Callbacks->Size = sizeof(WDF_PNPPOWER_EVENT_CALLBACKS);
}

struct WDF_DEVICE_PNP_CAPABILITIES {
    ULONG Size;
    WDF_TRI_STATE LockSupported;
    WDF_TRI_STATE EjectSupported;
    WDF_TRI_STATE Removable;
    WDF_TRI_STATE DockDevice;
    WDF_TRI_STATE UniqueID;
    WDF_TRI_STATE SilentInstall;
    WDF_TRI_STATE SurpriseRemovalOK;
    WDF_TRI_STATE HardwareDisabled;
    WDF_TRI_STATE NoDisplayInUI;
    ULONG Address;
    ULONG UINumber;
};
using PWDF_DEVICE_PNP_CAPABILITIES = WDF_DEVICE_PNP_CAPABILITIES*;

// Each tri-state starts as WdfUseDefault, and Address and UINumber start as 0xFFFFFFFF rather than
// zero.
inline void WDF_DEVICE_PNP_CAPABILITIES_INIT(PWDF_DEVICE_PNP_CAPABILITIES Caps)
{
    *Caps = WDF_DEVICE_PNP_CAPABILITIES{sizeof(WDF_DEVICE_PNP_CAPABILITIES), WdfUseDefault, WdfUseDefault,
                                        WdfUseDefault, WdfUseDefault, WdfUseDefault, WdfUseDefault, WdfUseDefault,
                                        WdfUseDefault, WdfUseDefault, 0xFFFFFFFF, 0xFFFFFFFF};
}

struct WDF_DEVICE_POWER_CAPABILITIES {
    ULONG Size;
    WDF_TRI_STATE DeviceD1;
    WDF_TRI_STATE DeviceD2;
    WDF_TRI_STATE WakeFromD0;
    WDF_TRI_STATE WakeFromD1;
    WDF_TRI_STATE WakeFromD2;
    WDF_TRI_STATE WakeFromD3;
    // Holds PowerSystemMaximum (7) entries, one for each SYSTEM_POWER_STATE value below it, and is
    // indexed by that value.
    DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];
    DEVICE_POWER_STATE DeviceWake;
    SYSTEM_POWER_STATE SystemWake;
    ULONG D1Latency;
    ULONG D2Latency;
    ULONG D3Latency;
    DEVICE_POWER_STATE IdealDxStateForSx;
};
using PWDF_DEVICE_POWER_CAPABILITIES = WDF_DEVICE_POWER_CAPABILITIES*;

// Zeroes the structure first, then gives every field that has a not-set value that value. Without
// this step, zero would leave each DeviceState entry as PowerDeviceUnspecified and each tri-state
// as whatever zero means for WDF_TRI_STATE.
inline void WDF_DEVICE_POWER_CAPABILITIES_INIT(PWDF_DEVICE_POWER_CAPABILITIES Caps)
{
    *Caps = WDF_DEVICE_POWER_CAPABILITIES{};
    Caps->Size = sizeof(WDF_DEVICE_POWER_CAPABILITIES);
    Caps->DeviceD1 = Caps->DeviceD2 = WdfUseDefault;
    Caps->WakeFromD0 = Caps->WakeFromD1 = Caps->WakeFromD2 = Caps->WakeFromD3 = WdfUseDefault;
    // Sets all 7 entries, including the one for PowerSystemUnspecified at index 0.
    for (auto& state : Caps->DeviceState) {
        state = PowerDeviceMaximum;
    }
    Caps->DeviceWake = PowerDeviceMaximum;
    Caps->SystemWake = PowerSystemMaximum;
    Caps->D1Latency = Caps->D2Latency = Caps->D3Latency = 0xFFFFFFFF;
    Caps->IdealDxStateForSx = PowerDeviceMaximum;
}

// Declares only three bus types: Undefined at -1, Internal at 0 and PNPBus at 15.
enum INTERFACE_TYPE { InterfaceTypeUndefined = -1, Internal = 0, PNPBus = 15 };

// WdfDeviceSetBusInformationForChildren takes this structure.
struct PNP_BUS_INFORMATION {
    GUID BusTypeGuid;
    INTERFACE_TYPE LegacyBusType;
    ULONG BusNumber;
};
using PPNP_BUS_INFORMATION = PNP_BUS_INFORMATION*;

inline constexpr GUID GUID_BUS_TYPE_USB = {0x9D7DEBBC, 0xC85D, 0x11D1, {0x9E, 0xB4, 0x00, 0x60, 0x08, 0xC3, 0xA1, 0x9A}};
