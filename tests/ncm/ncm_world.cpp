// The network adapter tests' machine.
#include "tests/ncm/ncm_world.h"

#include "handset/default_handset.h"
#include "handset/configuration_layout.h"
#include "platform/ndis/ndis_core.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace x9tr::test {

// update replaces whole top-level keys of the function object, so a changes entry such as
// ntbParameters is set as given rather than merged deeper. The serial number tells the handsets of
// one world apart.
nlohmann::json NetworkOnlyProfile(const std::string& serialNumber, const nlohmann::json& changes)
{
    nlohmann::json function = {{"type", "ncm"}, {"iad", true}, {"string", "X9TR Network Adapter"},
                               {"macAddress", "0A1B2C3D4E5F"}, {"maxSegmentSize", 1514}};
    function.update(changes);
    return {{"vendor", "0x0abc"},
            {"product", "0x1d2f"}, // not the X9TR handset: its interface 0 is no modem
            {"deviceClass", {"0xEF", "0x02", "0x01"}},
            {"strings", {{"manufacturer", "X9TR Devices"}, {"product", "X9TR Handset"}, {"serialNumber", serialNumber}}},
            {"functions", {function}}};
}

// scope_ is built from machine_.World(), which works because machine_ is declared, and so
// constructed, before scope_.
NcmWorld::NcmWorld(MachineOptions options) : machine_(options), scope_(machine_.World()) {}

// Runs after each test's checks. Handsets without a network record are skipped, and each violation
// in every block the adapter sent becomes a non-fatal failure naming the handset and block index.
NcmWorld::~NcmWorld()
{
    // Every block the adapter sent in the test keeps every rule of NTB16.
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        const auto record = machine_.HandsetAt(i).NetworkRecordOf();
        if (!record) {
            continue;
        }
        for (std::size_t b = 0; b < record->Blocks.size(); ++b) {
            for (const std::string& violation : record->Blocks[b].Violations) {
                ADD_FAILURE() << "handset " << i << ", block " << b << " from the adapter: " << violation;
            }
        }
    }
}

// The JSON goes through its text form, as a profile file would. Both prepare steps run before the
// handset is plugged, so a replaced request handler already answers the adapter's first request.
std::size_t NcmWorld::Plug(const nlohmann::json& profile, const std::function<void(handset::Profile&)>& prepareProfile,
                           const std::function<void(handset::Handset&)>& prepareHandset)
{
    handset::Profile parsed = handset::ParseProfile(profile.dump(), "test handset");
    if (prepareProfile) {
        prepareProfile(parsed);
    }
    auto device = std::make_unique<handset::Handset>(std::move(parsed));
    if (prepareHandset) {
        prepareHandset(*device);
    }
    nodes_.push_back(machine_.Plug(std::move(device)));
    // Settling lets enumeration and adapter initialization finish, so InitStatus can be read as
    // soon as Plug returns.
    machine_.Settle();
    return nodes_.size() - 1;
}

std::size_t NcmWorld::PlugDefault()
{
    nodes_.push_back(machine_.Plug(std::make_unique<handset::Handset>(handset::DefaultHandsetProfile())));
    machine_.Settle();
    return nodes_.size() - 1;
}

// The entry is set to null rather than erased, so later handsets keep their indices; NcmChild then
// returns null for this one. nodes_.at throws for an index never plugged.
void NcmWorld::Unplug(std::size_t index)
{
    machine_.Pnp().Unplug(nodes_.at(index));
    nodes_.at(index) = nullptr;
    machine_.Settle();
}

platform::pnp::DeviceNode* NcmWorld::NcmChild(std::size_t index) const
{
    const platform::pnp::DeviceNode* parent = nodes_.at(index);
    if (parent == nullptr) {
        return nullptr;
    }
    for (const auto& child : parent->Children) {
        // The same service name AsDriver uses to find the driver whose code it runs as.
        if (child->Service == u"X9TRzvncm") {
            return child.get();
        }
    }
    return nullptr;
}

platform::ndis::Adapter* NcmWorld::Adapter(std::size_t index) const
{
    platform::pnp::DeviceNode* child = NcmChild(index);
    return child != nullptr ? child->Adapter : nullptr;
}

// Throws instead of returning null, so a test that sends through a refused or unbound adapter
// stops with a clear error.
platform::net::BoundAdapter& NcmWorld::Bound(std::size_t index) const
{
    platform::net::BoundAdapter* bound = machine_.World().Network().For(Adapter(index));
    if (bound == nullptr) {
        throw std::logic_error("the handset's network adapter is not bound");
    }
    return *bound;
}

x9trzvncm::ADAPTER_CONTEXT& NcmWorld::Record(std::size_t index) const
{
    // Adapter(index) is not checked for null here; Record needs a handset whose network child and
    // adapter exist.
    return *static_cast<x9trzvncm::ADAPTER_CONTEXT*>(Adapter(index)->Context());
}

x9trzvncm::DEVICE_CONTEXT& NcmWorld::Context(std::size_t index) const
{
    return *x9trzvncm::NcmGetDeviceContext(Record(index).Device);
}

namespace {

// For data it takes the class 0x0A setting with a nonzero alternate, the one that carries the bulk
// pipes; otherwise the class 0x02, subclass 0x0D setting. It returns the first endpoint of the
// wanted direction and throws if there is none.
UCHAR FindEndpoint(handset::Handset& device, bool data, bool in)
{
    const handset::ConfigurationLayout layout(device.GetProfile().Configuration);
    for (const handset::InterfaceSetting& setting : layout.Settings()) {
        const bool wanted = data ? setting.Class == 0x0A && setting.Alternate != 0 : setting.Class == 0x02 && setting.SubClass == 0x0D;
        if (!wanted) {
            continue;
        }
        for (const handset::EndpointInfo& endpoint : setting.Endpoints) {
            if (USB_ENDPOINT_DIRECTION_IN(endpoint.Address) == in) {
                return endpoint.Address;
            }
        }
    }
    throw std::logic_error("the handset has no such network endpoint");
}

} // namespace

UCHAR NcmWorld::BulkIn(std::size_t index) { return FindEndpoint(Device(index), true, true); }
UCHAR NcmWorld::BulkOut(std::size_t index) { return FindEndpoint(Device(index), true, false); }
UCHAR NcmWorld::Interrupt(std::size_t index) { return FindEndpoint(Device(index), false, true); }

platform::net::ListSpec ListOf(const std::vector<std::vector<std::byte>>& frames, PVOID cancelId)
{
    platform::net::ListSpec list;
    list.CancelId = cancelId;
    for (const auto& frame : frames) {
        // Each frame becomes one net buffer whose data is a single span over the frame's bytes.
        list.Frames.push_back(platform::net::FrameSpec{{frame}, 0});
    }
    return list;
}

// The block starts with a 12-byte header, and each datagram begins at a multiple of 4. The NDP
// follows the last datagram, with one more zero entry than there are frames as its terminator. Two
// 60-byte frames: datagrams at 12 and 72, the NDP at 132 with length 8 + 4 × 3 = 20, and a block
// length of 152.
std::vector<std::byte> MakeNtb(const std::vector<std::vector<std::byte>>& frames, USHORT sequence)
{
    auto put16 = [](std::vector<std::byte>& bytes, std::size_t at, std::size_t value) {
        bytes[at] = static_cast<std::byte>(value & 0xFF);
        bytes[at + 1] = static_cast<std::byte>(value >> 8 & 0xFF);
    };
    std::vector<std::byte> block(12);
    std::vector<std::pair<std::size_t, std::size_t>> entries;
    for (const auto& frame : frames) {
        while (block.size() % 4 != 0) {
            block.push_back(std::byte{0});
        }
        entries.emplace_back(block.size(), frame.size());
        block.insert(block.end(), frame.begin(), frame.end());
    }
    while (block.size() % 4 != 0) {
        block.push_back(std::byte{0});
    }
    const std::size_t ndp = block.size();
    block.resize(ndp + 8 + 4 * (entries.size() + 1));
    const char* nth = "NCMH";
    const char* ndpSignature = "NCM0";
    for (int i = 0; i < 4; ++i) {
        block[i] = static_cast<std::byte>(nth[i]);
        block[ndp + i] = static_cast<std::byte>(ndpSignature[i]);
    }
    put16(block, 4, 12);
    put16(block, 6, sequence);
    // Written after the resize, so the block length includes the NDP. put16 keeps only the low 16
    // bits of any larger value.
    put16(block, 8, block.size());
    put16(block, 10, ndp);
    put16(block, ndp + 4, 8 + 4 * (entries.size() + 1));
    for (std::size_t k = 0; k < entries.size(); ++k) {
        put16(block, ndp + 8 + 4 * k, entries[k].first);
        put16(block, ndp + 10 + 4 * k, entries[k].second);
    }
    return block;
}

} // namespace x9tr::test
