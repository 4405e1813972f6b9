// The USBD statuses a transfer ends with, by name, for transcripts and tool
// output and for people who write them in scenario files.
#pragma once

#include "platform/usb/peripheral.h"
#include "platform/usb/usbdi.h"

#include <string>
#include <string_view>

namespace platform::usb {

// "USBD_STATUS_STALL_PID"; empty for a status without a name here.
std::string UsbdStatusName(USBD_STATUS status);
// The status of that name; false when there is none.
bool UsbdStatusFromName(std::string_view name, USBD_STATUS* status);

} // namespace platform::usb
