// Fuzzes the network adapter's receive path with each input as one bulk IN
// transfer from the handset: whatever its bytes and its length, the read
// completes with exactly them, and the receive worker parses the block,
// indicates its frames and gets them back. The read buffers are poisoned
// past the bytes the transfer brought, so a parse that reads beyond them is
// an AddressSanitizer report; a frame longer than 1514 bytes, a frame left
// with the stack or a read carrier not back in flight is a crash.
#include "cdcncm/ndis6/ncm.h"
#include "handset/default_handset.h"
#include "handset/handset.h"
#include "machine/machine.h"
#include "platform/ndis/ndis_core.h"
#include "platform/verifier/verifier.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define X9TR_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define X9TR_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#endif
#endif
#ifndef X9TR_POISON
#define X9TR_POISON(address, size) ((void)(address), (void)(size))
#define X9TR_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace {

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

void AbortOnReport(const platform::VerifierReport& report)
{
    std::fprintf(stderr, "verifier: %s: %s\n", platform::VerifierRuleName(report.Rule), report.Message.c_str());
    std::abort();
}

// The stack's side: checks each frame and returns it at once.
class CheckingStack final : public platform::ndis::Protocol {
public:
    void SendsCompleted(platform::ndis::Adapter&, PNET_BUFFER_LIST) override {}
    void Received(platform::ndis::Adapter& adapter, PNET_BUFFER_LIST lists, ULONG) override
    {
        for (PNET_BUFFER_LIST list = lists; list != nullptr; list = list->Next) {
            if (list->FirstNetBuffer == nullptr || list->FirstNetBuffer->DataLength > x9trzvncm::NCM_MAX_FRAME ||
                list->FirstNetBuffer->DataLength == 0) {
                Fail("a frame of no bytes or of more than 1514 bytes was indicated");
            }
        }
        adapter.Return(lists);
    }
    void StatusIndicated(platform::ndis::Adapter&, const NDIS_STATUS_INDICATION&) override {}
    void OidCompleted(platform::ndis::Adapter&, PNDIS_OID_REQUEST, NDIS_STATUS) override {}
    void Revoked(platform::ndis::Adapter&, PNET_BUFFER_LIST) override {}
};

// One machine with the default handset, its link up, for the whole run.
struct World {
    x9tr::Machine Machine;
    handset::Handset* Device = nullptr;
    x9trzvncm::DEVICE_CONTEXT* Context = nullptr;
    x9trzvncm::ADAPTER_CONTEXT* Adapter = nullptr;
    CheckingStack Stack;
    UCHAR BulkIn = 0;

    World()
    {
        auto device = std::make_unique<handset::Handset>(handset::DefaultHandsetProfile());
        Device = device.get();
        platform::pnp::DeviceNode* node = Machine.Plug(std::move(device));
        Machine.Settle();
        for (const auto& child : node->Children) {
            if (child->Service == u"X9TRzvncm" && child->Adapter != nullptr) {
                child->Adapter->SetProtocol(&Stack);
                Adapter = static_cast<x9trzvncm::ADAPTER_CONTEXT*>(child->Adapter->Context());
            }
        }
        if (Adapter == nullptr || !x9trzvncm::NcmIsReady(Adapter)) {
            Fail("the default handset's network adapter did not come up");
        }
        Context = x9trzvncm::NcmGetDeviceContext(Adapter->Device);
        BulkIn = *Device->NetworkFunctions().front().DataIn();
    }
};

World& TheWorld()
{
    static World world;
    return world;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    platform::GetVerifier().SetHandler(AbortOnReport);
    TheWorld();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    World& world = TheWorld();
    platform::Platform::Scope scope(world.Machine.World());
    const std::size_t readLength = world.Context->ReadLength;
    if (size > readLength) {
        size = readLength; // a longer transfer would overrun the read (babble) and stop the adapter
    }
    for (ULONG i = 0; i < x9trzvncm::NCM_READ_CARRIERS; ++i) {
        PUCHAR buffer = x9trzvncm::NcmGetCarrierContext(world.Context->Carriers[i])->Buffer;
        X9TR_POISON(buffer + size, readLength - size);
    }
    const auto* bytes = reinterpret_cast<const std::byte*>(data);
    world.Device->SendNetworkBlock(std::span<const std::byte>(bytes, size));
    if (size % 512 == 0 && size != 0 && size < readLength) {
        world.Device->Feed(world.BulkIn, {}); // a zero-length packet ends the transfer
    }
    world.Machine.Settle(100'000);
    for (ULONG i = 0; i < x9trzvncm::NCM_READ_CARRIERS; ++i) {
        PUCHAR buffer = x9trzvncm::NcmGetCarrierContext(world.Context->Carriers[i])->Buffer;
        X9TR_UNPOISON(buffer, readLength);
    }
    if (world.Adapter->RxIndicatedCount != 0 || world.Adapter->RxNtbList.Count != 0) {
        Fail("the block was not finished, or a frame stayed with the stack");
    }
    if (world.Device->PendingTransfers(world.BulkIn) != x9trzvncm::NCM_READ_CARRIERS) {
        Fail("a read carrier did not go back in flight");
    }
    return 0;
}
