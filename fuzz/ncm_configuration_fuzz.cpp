// Fuzzes the network adapter's configuration walk with the input as the
// configuration descriptor its child presents: the interface and functional
// descriptors it keeps, the settings of the data interface, the Ethernet
// descriptor's segment size. wTotalLength is left as the input says, so a
// descriptor that lies about its length is walked as a device would send it;
// every read outside the input's bytes is one the sanitizers see.
#include "cdcncm/ndis6/ncm.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > x9trzvncm::NCM_DESCRIPTOR_BUFFER) {
        return 0;
    }
    // Exactly the input's bytes on the heap, so that a read past them is caught.
    std::vector<std::uint8_t> bytes(data, data + size);
    x9trzvncm::DEVICE_CONTEXT context{};
    context.ConfigDescriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
    context.ConfigDescriptorLength = static_cast<ULONG>(size);
    if (NT_SUCCESS(x9trzvncm::NcmParseConfiguration(&context))) {
        // What was kept lies inside the input, whole.
        const auto* begin = bytes.data();
        const auto* end = begin + size;
        auto inside = [&](const void* at, std::size_t length) {
            const auto* p = static_cast<const std::uint8_t*>(at);
            return p >= begin && p + length <= end;
        };
        if (!inside(context.CommInterfaceDescriptor, sizeof(USB_INTERFACE_DESCRIPTOR)) ||
            !inside(context.DataAlt0Descriptor, sizeof(USB_INTERFACE_DESCRIPTOR)) ||
            !inside(context.DataAlt1Descriptor, sizeof(USB_INTERFACE_DESCRIPTOR)) ||
            !inside(context.EthernetDescriptor, 13)) {
            __builtin_trap();
        }
    }
    return 0;
}
