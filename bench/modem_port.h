// The modem port as the throughput loops find it: its driver, the default
// handset, and its pipes from the port's device context. Included by the
// modem benchmarks, which compile in the modem driver's namespace.
#pragma once

#include "bench/port_throughput.h"

#include "base/mdm/src/mdm.h"

namespace x9tr::bench {

inline const PortUnderTest& ModemPort()
{
    static const PortUnderTest port{
        u"X9TRmdm", "the modem port", [] { return handset::DefaultHandsetProfile(); }, [](WDFDEVICE device) {
            const x9trmdm::PMDM_DEVICE_CONTEXT context = x9trmdm::GetMdmDeviceContext(device);
            return PipesOf(context->Usb.BulkInputPipe, context->Usb.BulkOutputPipe, context->Usb.ReadSize);
        }};
    return port;
}

} // namespace x9tr::bench
