// Fuzzes the diagnostic port's MDLM interface search with the input as the
// configuration descriptor its child presents: interface descriptors, the
// class-specific descriptors of each MDLM interface and the model GUID in
// its MDLM functional descriptor. The input's own length is its
// wTotalLength, so every read the search makes outside the input's bytes is
// one the sanitizers see.
#include "base/diag/src/diag.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < sizeof(USB_CONFIGURATION_DESCRIPTOR) || size > 0xFFFF) {
        return 0;
    }
    // Exactly the input's bytes on the heap, so that a read past them is caught.
    std::vector<std::uint8_t> bytes(data, data + size);
    auto* configuration = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
    configuration->wTotalLength = static_cast<USHORT>(size);
    x9trmdlm::DIAG_USB_PART usb{};
    usb.ConfigurationDescriptor = configuration;
    if (x9trmdlm::DiagFindMdlmInterface(&usb)) {
        // What was chosen lies inside the input and is an MDLM interface.
        const auto* begin = bytes.data();
        const auto* chosen = reinterpret_cast<const std::uint8_t*>(usb.DiagInterfaceDescriptor);
        if (chosen < begin || chosen + sizeof(USB_INTERFACE_DESCRIPTOR) > begin + size ||
            usb.DiagInterfaceDescriptor->bDescriptorType != USB_INTERFACE_DESCRIPTOR_TYPE ||
            usb.DiagInterfaceDescriptor->bInterfaceSubClass != 0x0A) {
            __builtin_trap();
        }
    }
    return 0;
}
