// Names of the USBD statuses the platform's USB stack and the handset use.
#include "platform/usb/usbd_status.h"

#include "platform/kernel/name_table.h"

#include <array>

namespace platform::usb {

namespace {

using NamedUsbdStatus = NamedValue<USBD_STATUS>;

// Each status here is paired with the one name the header's functions turn it into and back.
// NameIn searches the table by value and ValueIn by name, so a status or name missing from this
// table has no name or value at all.
constexpr std::array kUsbdStatusNames = {
    NamedUsbdStatus{USBD_STATUS_SUCCESS, "USBD_STATUS_SUCCESS"},
    NamedUsbdStatus{USBD_STATUS_CRC, "USBD_STATUS_CRC"},
    NamedUsbdStatus{USBD_STATUS_STALL_PID, "USBD_STATUS_STALL_PID"},
    NamedUsbdStatus{USBD_STATUS_DEV_NOT_RESPONDING, "USBD_STATUS_DEV_NOT_RESPONDING"},
    NamedUsbdStatus{USBD_STATUS_ENDPOINT_HALTED, "USBD_STATUS_ENDPOINT_HALTED"},
    NamedUsbdStatus{USBD_STATUS_BABBLE_DETECTED, "USBD_STATUS_BABBLE_DETECTED"},
    NamedUsbdStatus{USBD_STATUS_DEVICE_GONE, "USBD_STATUS_DEVICE_GONE"},
    NamedUsbdStatus{USBD_STATUS_CANCELED, "USBD_STATUS_CANCELED"},
    NamedUsbdStatus{USBD_STATUS_TIMEOUT, "USBD_STATUS_TIMEOUT"},
    NamedUsbdStatus{USBD_STATUS_INSUFFICIENT_RESOURCES, "USBD_STATUS_INSUFFICIENT_RESOURCES"},
    NamedUsbdStatus{USBD_STATUS_BUFFER_TOO_SMALL, "USBD_STATUS_BUFFER_TOO_SMALL"},
    NamedUsbdStatus{USBD_STATUS_INVALID_PARAMETER, "USBD_STATUS_INVALID_PARAMETER"},
    NamedUsbdStatus{USBD_STATUS_INVALID_URB_FUNCTION, "USBD_STATUS_INVALID_URB_FUNCTION"},
    NamedUsbdStatus{USBD_STATUS_INVALID_PIPE_HANDLE, "USBD_STATUS_INVALID_PIPE_HANDLE"},
    NamedUsbdStatus{USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR, "USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR"},
};

} // namespace

std::string UsbdStatusName(USBD_STATUS status)
{
    // A status absent from the table gives a null name. That null becomes the empty string the
    // header promises, so callers test for empty instead of handling null.
    const char* name = NameIn(kUsbdStatusNames, status);
    return name != nullptr ? name : "";
}

bool UsbdStatusFromName(std::string_view name, USBD_STATUS* status)
{
    // The result, and whether *status is filled, both come from ValueIn's search of the same table
    // that UsbdStatusName uses.
    return ValueIn(kUsbdStatusNames, name, status);
}

} // namespace platform::usb
