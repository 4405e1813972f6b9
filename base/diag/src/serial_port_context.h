// The diagnostic port's device context as the serial core sees it: the
// serial half followed by the MDLM function's USB part. The USB part has one
// interface and its two bulk pipes, the receive buffer of a reader that
// stops when the buffer is full (no record of reads in flight, no 13/16
// threshold), the function's registry switches and the vendor codes' state.
#pragma once

#include "base/serial/serial.h"

namespace x9trmdlm {

inline constexpr ULONG SERIAL_POOL_TAG = MakePoolTag("VRNQ");

struct DIAG_USB_PART {
    WDFDEVICE Device;
    WDFUSBDEVICE UsbDevice;
    // Traits of WdfUsbTargetDeviceRetrieveInformation, for information (and
    // the read size at open: high speed or not).
    ULONG UsbDeviceTraits;
    USB_DEVICE_DESCRIPTOR UsbDeviceDescriptor;
    // The whole configuration, in a buffer owned by UsbDevice; the chosen
    // interface lies inside it.
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;
    PUSB_INTERFACE_DESCRIPTOR DiagInterfaceDescriptor;
    WDFUSBINTERFACE UsbInterface;
    WDFUSBPIPE BulkInputPipe;
    ULONG BulkInputMaxPacketSize;
    WDFUSBPIPE BulkOutputPipe;
    ULONG BulkOutputMaxPacketSize;

    // The receive buffer. Guarded by ReadSyncSpinLock where the reader and
    // reads meet: the collections, ReadPipeStopped, ResetPipePending, ErrorCount.
    ULONG ReadSize;
    ULONG ReadMemoryLimitNum;
    WDFCOLLECTION FreeReadMemoryCollection;
    WDFCOLLECTION ReadMemoryCollection;
    ULONG ReadMemoryMaxCountBuffered;
    BOOLEAN ReadPipeStopped;
    BOOLEAN ResetPipePending;
    ULONG ErrorCount;
    // The two bulk-in read requests while idle; one sent belongs to no collection.
    WDFCOLLECTION ReadRequestCollection;
    // Guarded by WriteSyncSpinLock: writes with the device.
    WDFCOLLECTION WriteRequestCollection;

    // Registry switches of the device's software key, read at device add.
    ULONG EnableDevidedPacketAsZLP;
    ULONG EnableExtraIO;
    // Guarded by SyncSpinLock (their cancel routines run outside the device
    // lock): the one held request of each kind of notification.
    WDFREQUEST HeldWaitNotifyRequest;
    // Written by D0 entry and exit only: the power states the vendor codes report.
    ULONG SystemPowerState;
    BOOLEAN PowerOffPending;
    ULONG DevicePowerState;
    WDFREQUEST HeldDevNotifyRequest;
};
using PDIAG_USB_PART = DIAG_USB_PART*;

struct DEVICE_CONTEXT : SERIAL_DEVICE_STATE {
    DIAG_USB_PART Usb;
};
using DIAG_DEVICE_CONTEXT = DEVICE_CONTEXT;
using PDIAG_DEVICE_CONTEXT = DIAG_DEVICE_CONTEXT*;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DIAG_DEVICE_CONTEXT, GetDiagDeviceContext)

inline PDIAG_DEVICE_CONTEXT DeviceGetContext(WDFDEVICE Device) { return GetDiagDeviceContext(Device); }

} // namespace x9trmdlm
