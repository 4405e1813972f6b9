// Fuzzes the handset's built-in network responder with each input as one
// Ethernet frame from the host, in a buffer of exactly its length (so that a
// read past the frame is an AddressSanitizer report). An answer must come
// from the responder's MAC address to the frame's sender, and be no shorter
// than an Ethernet header; anything else is a crash.
#include "handset/network_responder.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const handset::NetworkResponder responder{handset::ResponderAddresses{}};
    auto frame = std::make_unique<std::byte[]>(size);
    std::copy_n(reinterpret_cast<const std::byte*>(data), size, frame.get());
    const std::span<const std::byte> input(frame.get(), size);
    const auto answer = responder.Answer(input);
    if (!answer) {
        return 0;
    }
    const auto& mac = responder.Addresses().Mac;
    if (answer->size() < 14 || !std::equal(mac.begin(), mac.end(), answer->begin() + 6) ||
        !std::equal(input.begin() + 6, input.begin() + 12, answer->begin())) {
        std::fprintf(stderr, "fuzz_network_responder: an answer of %zu bytes not from the responder to the sender\n",
                     answer->size());
        std::abort();
    }
    return 0;
}
