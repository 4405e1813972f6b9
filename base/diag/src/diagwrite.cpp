// The diagnostic port's part in the write path: the serial core sends each
// write to the bulk OUT pipe as it stands and ends a transfer of whole
// packets with a zero-length packet, unless the device's software key has
// EnableDevidedPacketAsZLP on. Then the write goes as all but its last byte,
// followed by that byte alone: a transfer that ends in a short packet, for a
// handset that does not take a zero-length packet as the end of its command.
#include "base/diag/src/diag.h"

namespace x9trmdlm {

BOOLEAN DiagSendLastByteSeparately(PDIAG_DEVICE_CONTEXT Context)
{
    return Context->Usb.EnableDevidedPacketAsZLP != 0 ? TRUE : FALSE;
}

} // namespace x9trmdlm
