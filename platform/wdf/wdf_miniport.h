// The framework in miniport mode: a network adapter driver whose device
// objects belong to NDIS makes a framework device over them, to use USB
// targets, requests, memory and locks, and deletes it itself.
#pragma once

#include "platform/kernel/wdm.h"
#include "platform/wdf/wdf_types.h"

// A framework device over NDIS's function device: its I/O goes to
// NextDeviceObject. The driver deletes it with WdfObjectDelete.
NTSTATUS WdfDeviceMiniportCreate(WDFDRIVER Driver, PWDF_OBJECT_ATTRIBUTES Attributes, PDEVICE_OBJECT DeviceObject,
                                 PDEVICE_OBJECT AttachedDeviceObject, PDEVICE_OBJECT Pdo, WDFDEVICE* Device);
// Called from a miniport's unload: the framework driver goes when the
// unload ends, with every object still under it.
void WdfDriverMiniportUnload(WDFDRIVER Driver);
