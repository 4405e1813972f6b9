// The diagnostic port driver: the serial core with the CDC MDLM function
// behind it. The routines its parts call on one another, and the vendor
// control codes its tools send.
#pragma once

#include "base/diag/src/diag_entry.h"
#include "base/serial/serial.h"

namespace x9trmdlm {

// The diagnostic model of the handset's MDLM functional descriptor (CDC MDLM
// 6.2), as the 16 bytes of bGUID: {C2299FCC-D489-4066-892B-10C341DD98A9},
// its first three fields most significant byte first.
inline constexpr UCHAR kDiagnosticGuid[16] = {0xC2, 0x29, 0x9F, 0xCC, 0xD4, 0x89, 0x40, 0x66,
                                              0x89, 0x2B, 0x10, 0xC3, 0x41, 0xDD, 0x98, 0xA9};

// Vendor control codes, all METHOD_BUFFERED with FILE_ANY_ACCESS.
inline constexpr ULONG IOCTL_X9TRSER_WAIT_NOTIFY = 0x00222004;
inline constexpr ULONG IOCTL_X9TRUSB_SYSTEM_POWER = 0x00222050;
inline constexpr ULONG IOCTL_X9TRUSB_DEVICE_POWER = 0x00222054;
inline constexpr ULONG IOCTL_X9TRUSB_DEVICE_NOTIFY = 0x00222058;
inline constexpr ULONG IOCTL_X9TRSER_DRIVER_ID = 0x00223414;
inline constexpr ULONG IOCTL_X9TRSER_GET_SERVICE_KEY = 0x00223418;
inline constexpr ULONG IOCTL_X9TRUSB_CDC_SEND_ENCAPSULATED = 0x0022341C;
inline constexpr ULONG IOCTL_X9TRUSB_CDC_GET_ENCAPSULATED = 0x00223420;
inline constexpr ULONG IOCTL_X9TRSER_DUN_COMPAT = 0x001B3E80;

// What IOCTL_X9TRSER_DRIVER_ID answers: 43 characters and the NUL.
inline constexpr char kDiagDriverId[] = "{87E5A6EA-D48B-4883-8440-81D8A22508D7}:DIAG";
static_assert(sizeof(kDiagDriverId) == 44);

// What a held notification request's first word holds when it ends by a
// purge (the wait-notify only), and when a second one is refused.
inline constexpr ULONG kNotifyPurged = 1;
inline constexpr ULONG kNotifyAlreadyHeld = 2;

// MDLM function discovery and pipe setup, at every hardware preparation.
NTSTATUS DiagUsbInit(WDFDEVICE Device);
NTSTATUS DiagUsbGetInterfaces(WDFDEVICE Device);
// The first interface 02/0A/01 whose MDLM functional descriptor carries the
// diagnostic model, in the configuration UsbPart holds (read up to its
// wTotalLength); on TRUE it is DiagInterfaceDescriptor. The walk ends at a
// descriptor it cannot read whole (a length under 2, one past wTotalLength,
// an interface descriptor under 9 bytes, a functional descriptor without its
// subtype or an MDLM descriptor under 21); what it found before stands.
BOOLEAN DiagFindMdlmInterface(PDIAG_USB_PART UsbPart);

// The port frame's diagnostic part: D0 entry and exit record the power states
// the vendor codes report; device add reads the registry switches.
EVT_WDF_DEVICE_D0_ENTRY DiagEvtDeviceD0Entry;
EVT_WDF_DEVICE_D0_EXIT DiagEvtDeviceD0Exit;
void DiagReadRegistrySwitches(PDIAG_DEVICE_CONTEXT Context);
void DiagRecordPowerUp(PDIAG_DEVICE_CONTEXT Context);
void DiagRecordPowerDown(PDIAG_DEVICE_CONTEXT Context, WDF_POWER_DEVICE_STATE TargetState);

// The write's last byte goes on its own after whole packets (EnableDevidedPacketAsZLP).
BOOLEAN DiagSendLastByteSeparately(PDIAG_DEVICE_CONTEXT Context);

// The vendor codes, for every control code the serial dispatch does not handle.
void DiagVendorDeviceControl(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request, ULONG IoControlCode);
// The driver's registry path, as IOCTL_X9TRSER_GET_SERVICE_KEY reports it;
// made at driver entry, owned by the driver.
NTSTATUS DiagCreateServiceKeyString(WDFDRIVER Driver, PCUNICODE_STRING RegistryPath);

// The held notification requests: their cancel routines, and their part in
// the default queue's stop and resume (TRUE when the request is theirs).
EVT_WDF_REQUEST_CANCEL EvtX9trSerWaitNotifyCancel;
EVT_WDF_REQUEST_CANCEL EvtX9trUsbDevNotifyCancel;
BOOLEAN StopX9trSerWaitNotify(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request, ULONG ActionFlags);
BOOLEAN StopX9trUsbDevNotify(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request, ULONG ActionFlags);
BOOLEAN ResumeX9trSerWaitNotify(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request);
BOOLEAN ResumeX9trUsbDevNotify(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request);
BOOLEAN StopOrResumeX9trSerWaitNotify(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request, BOOLEAN Stop);
BOOLEAN StopOrResumeX9trUsbDevNotify(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request, BOOLEAN Stop);
BOOLEAN DiagStopHeldRequest(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request, ULONG ActionFlags);
BOOLEAN DiagResumeHeldRequest(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request);

} // namespace x9trmdlm
