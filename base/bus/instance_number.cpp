// Instance numbers and the single-value registry helpers. Every key is opened
// with STANDARD_RIGHTS_ALL and closed again before the helper returns; the
// counter lives only in the registry.
#include "base/bus/instance_number.h"

namespace X9TR_DRIVER_NAMESPACE {

namespace {

// Reads one REG_DWORD from a key just opened (when OpenStatus says it was)
// and closes the key: TRUE when the value was there and of that type.
BOOLEAN ReadAndClose(NTSTATUS OpenStatus, WDFKEY Key, PCWSTR Name, PULONG Value)
{
    // A failed open leaves no key to close, so the key is not touched. Value keeps what the caller
    // set, which the Get helpers set to 0.
    if (!NT_SUCCESS(OpenStatus)) {
        return FALSE;
    }
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, Name);
    // The query fails for an absent value or one that is not a REG_DWORD, and that gives FALSE.
    const BOOLEAN result = NT_SUCCESS(WdfRegistryQueryULong(Key, &valueName, Value)) ? TRUE : FALSE;
    WdfRegistryClose(Key);
    return result;
}

// Creates or replaces one REG_DWORD, then closes the key. It returns TRUE only when both the open
// and the write succeeded.
BOOLEAN WriteAndClose(NTSTATUS OpenStatus, WDFKEY Key, PCWSTR Name, ULONG Value)
{
    if (!NT_SUCCESS(OpenStatus)) {
        return FALSE;
    }
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, Name);
    const BOOLEAN result = NT_SUCCESS(WdfRegistryAssignULong(Key, &valueName, Value)) ? TRUE : FALSE;
    WdfRegistryClose(Key);
    return result;
}

} // namespace

// Reads the hardware key through DeviceInit, so it works only before WdfDeviceCreate. On FALSE,
// Value is 0.
BOOLEAN GetFdoRegistryKeyValue(PWDFDEVICE_INIT DeviceInit, PCWSTR Name, PULONG Value)
{
    WDFKEY key = nullptr;
    *Value = 0;
    const NTSTATUS status = WdfFdoInitOpenRegistryKey(DeviceInit, PLUGPLAY_REGKEY_DEVICE, STANDARD_RIGHTS_ALL,
                                                      WDF_NO_OBJECT_ATTRIBUTES, &key);
    return ReadAndClose(status, key, Name, Value);
}

BOOLEAN PutFdoRegistryKeyValue(PWDFDEVICE_INIT DeviceInit, PCWSTR Name, ULONG Value)
{
    WDFKEY key = nullptr;
    const NTSTATUS status = WdfFdoInitOpenRegistryKey(DeviceInit, PLUGPLAY_REGKEY_DEVICE, STANDARD_RIGHTS_ALL,
                                                      WDF_NO_OBJECT_ATTRIBUTES, &key);
    return WriteAndClose(status, key, Name, Value);
}

// Opens the software (driver) key through a created device. The two Serial helpers below use the
// hardware key instead.
BOOLEAN GetRegistrySoftwareKeyValue(WDFDEVICE Device, PCWSTR Name, PULONG Value)
{
    WDFKEY key = nullptr;
    *Value = 0;
    const NTSTATUS status = WdfDeviceOpenRegistryKey(Device, PLUGPLAY_REGKEY_DRIVER, STANDARD_RIGHTS_ALL,
                                                     WDF_NO_OBJECT_ATTRIBUTES, &key);
    return ReadAndClose(status, key, Name, Value);
}

BOOLEAN SerialGetRegistryKeyValue(WDFDEVICE Device, PCWSTR Name, PULONG Value)
{
    WDFKEY key = nullptr;
    *Value = 0;
    const NTSTATUS status = WdfDeviceOpenRegistryKey(Device, PLUGPLAY_REGKEY_DEVICE, STANDARD_RIGHTS_ALL,
                                                     WDF_NO_OBJECT_ATTRIBUTES, &key);
    return ReadAndClose(status, key, Name, Value);
}

BOOLEAN SerialPutRegistryKeyValue(WDFDEVICE Device, PCWSTR Name, ULONG Value)
{
    WDFKEY key = nullptr;
    const NTSTATUS status = WdfDeviceOpenRegistryKey(Device, PLUGPLAY_REGKEY_DEVICE, STANDARD_RIGHTS_ALL,
                                                     WDF_NO_OBJECT_ATTRIBUTES, &key);
    return WriteAndClose(status, key, Name, Value);
}

// Returns the stored counter in Number and writes back one more. An absent or unreadable value
// counts as 0. Example: stored 5 gives Number 5 and stores 6; the first device ever gets 0 and
// leaves 1.
NTSTATUS GetThenUpdateNextInstanceNumber(WDFDRIVER Driver, PULONG Number)
{
    WDFKEY key = nullptr;
    NTSTATUS status = WdfDriverOpenParametersRegistryKey(Driver, STANDARD_RIGHTS_ALL, WDF_NO_OBJECT_ATTRIBUTES, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UNICODE_STRING valueName = RTL_CONSTANT_STRING(u"NextInstanceNumber");
    if (!NT_SUCCESS(WdfRegistryQueryULong(key, &valueName, Number))) {
        *Number = 0;
    }
    // Unsigned arithmetic: the counter wraps from 0xFFFFFFFF to 0.
    status = WdfRegistryAssignULong(key, &valueName, *Number + 1);
    // Number is set even when the write failed; the returned status tells the caller.
    WdfRegistryClose(key);
    return status;
}

// Gives each parent device a number that persists in its hardware key across restarts. The number
// is then compared among parents to share an instance.
NTSTATUS GetInstanceNumber(PWDFDEVICE_INIT DeviceInit, WDFDRIVER Driver, PULONG InstanceNumber)
{
    // A known device instance keeps its number; the counter does not move.
    if (GetFdoRegistryKeyValue(DeviceInit, u"InstanceNumber", InstanceNumber)) {
        return STATUS_SUCCESS;
    }
    const NTSTATUS status = GetThenUpdateNextInstanceNumber(Driver, InstanceNumber);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // By the time this write can fail, the counter has already moved on, so the number just taken
    // is not given to another device.
    if (!PutFdoRegistryKeyValue(DeviceInit, u"InstanceNumber", *InstanceNumber)) {
        RecordFailedCheck("instance number: InstanceNumber could not be written to the device's hardware key",
                          STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    return status;
}

} // namespace X9TR_DRIVER_NAMESPACE
