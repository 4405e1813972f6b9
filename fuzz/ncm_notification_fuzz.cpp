// Fuzzes the network adapter's notification filter with each input as a run
// of interrupt-pipe reads: the first byte is the pipe's packet size, then
// each read is a length byte and that many bytes. Every read outside a
// read's own bytes is one the sanitizers see, and a job is only ever one of
// the two kinds with the values the read carried.
#include "cdcncm/ndis6/ncm.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) {
        return 0;
    }
    USB_INTERFACE_DESCRIPTOR communication{};
    communication.bLength = sizeof(communication);
    communication.bDescriptorType = USB_INTERFACE_DESCRIPTOR_TYPE;
    communication.bInterfaceNumber = 0;
    x9trzvncm::DEVICE_CONTEXT context{};
    context.CommInterfaceDescriptor = &communication;
    context.InterruptPipeInfo.MaximumPacketSize = data[0];
    context.LastDlBitRate = context.LastUlBitRate = 0xFFFFFFFF;
    std::size_t at = 1;
    while (at < size) {
        const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
        ++at;
        if (length == 0 || length > context.InterruptPipeInfo.MaximumPacketSize) {
            at += length;
            continue;
        }
        // Exactly the read's bytes on the heap.
        std::vector<UCHAR> read(data + at, data + at + length);
        at += length;
        ULONG parameters[3];
        if (x9trzvncm::NcmParseNotification(&context, read.data(), read.size(), parameters)) {
            if (parameters[0] != 1 && parameters[0] != 2) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
