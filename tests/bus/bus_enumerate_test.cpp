// The bus driver on handsets made of hand-written descriptors: which devices
// start, which functions become children and what each child's descriptors
// hold, and how malformed configurations fail.
#include "base/bus/bus_driver.h"
#include "machine/machine.h"
#include "platform/wdf/device.h"
#include "tests/support/descriptors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

using platform::pnp::DeviceNode;
using x9tr::test::ConfigBuilder;
using x9tr::test::DeviceDescriptor;

std::vector<uint8_t> U8(const std::vector<std::byte>& bytes)
{
    std::vector<uint8_t> out;
    for (std::byte b : bytes) {
        out.push_back(std::to_integer<uint8_t>(b));
    }
    return out;
}

// Each test gets a fresh machine. Tests that loop over cases replace it per case, which destroys
// the previous machine and with it every DeviceNode pointer Plug returned for it, so a node must
// not be used after the reset.
class BusTest : public testing::Test {
protected:
    // Builds a handset profile from raw device and configuration bytes with a shared string table.
    // The unique argument is stored as the profile's UniqueId flag, and every test here leaves it
    // at true.
    handset::Profile Profile(std::vector<std::byte> device, std::vector<std::byte> configuration, bool unique = true)
    {
        handset::Profile profile;
        profile.Origin = "test";
        profile.Device = std::move(device);
        profile.Configuration = std::move(configuration);
        // Indices 4 to 8 are the names the builders give functions and interfaces as their last
        // argument; AcmBlock's IAD uses 4, so its child is named "Modem". Index 3 is the serial
        // number that the instance IDs and the serial checks below rely on.
        profile.Strings = {{1, u"X9TR Devices"}, {2, u"X9TR Handset"}, {3, u"ABC123"}, {4, u"Modem"},
                           {5, u"Diagnostic"},   {6, u"Network"},      {7, u"Vendor"}, {8, u"Storage"}};
        profile.UniqueId = unique;
        return profile;
    }

    // Settle runs the machine until the plug-in and the bus driver's start have finished, so
    // StartStatus, Failure and Children are final when the node is returned.
    DeviceNode* Plug(handset::Profile profile)
    {
        DeviceNode* node = machine->Plug(std::make_unique<handset::Handset>(std::move(profile)));
        machine->Settle();
        return node;
    }

    // The header's size must be set before the call, since retrieval is told how large the
    // caller's description is. With EXPECT rather than ASSERT, a failing retrieval still returns
    // the zero-initialised description, and the field checks that follow fail instead.
    x9trbus::CHILD_IDENTIFICATION_DESCRIPTION Description(const DeviceNode& child)
    {
        x9trbus::CHILD_IDENTIFICATION_DESCRIPTION description{};
        description.Header.IdentificationDescriptionSize = sizeof(description);
        EXPECT_EQ(WdfPdoRetrieveIdentificationDescription(child.PdoDevice, &description.Header), STATUS_SUCCESS);
        return description;
    }

    std::unique_ptr<x9tr::Machine> machine = std::make_unique<x9tr::Machine>();
};

// A start that a check of the bus driver's refused: the platform's record
// names the check (by the words it starts with) and the status returned.
void ExpectCheckRecorded(const DeviceNode& node, std::string_view check)
{
    // ASSERT in this helper returns only from the helper, not from the test that calls it; the
    // caller's later checks still run.
    ASSERT_TRUE(node.Failure.has_value());
    EXPECT_EQ(node.Failure->Driver, u"X9TRbus");
    EXPECT_EQ(node.Failure->Callback, "EvtDevicePrepareHardware");
    ASSERT_TRUE(node.Failure->Note.has_value());
    EXPECT_EQ(node.Failure->Note->What, platform::FailureNote::Kind::Check);
    // Only the opening words are compared, so a check's message can go on with details; on a
    // mismatch the full text is printed.
    EXPECT_TRUE(node.Failure->Note->Text.starts_with(check)) << node.Failure->Note->Text;
    // Ties the recorded note to the status the node actually failed its start with.
    EXPECT_EQ(node.Failure->Note->Status, node.StartStatus);
}

// ConfigBuilder::Bytes puts a 9-byte configuration header in front of what was added. Dropping it
// leaves a block that Raw can splice into another configuration and that matches what follows the
// header of a child's configuration.
std::vector<uint8_t> Body(const ConfigBuilder& builder)
{
    const auto bytes = U8(builder.Bytes());
    return std::vector<uint8_t>(bytes.begin() + 9, bytes.end());
}

// An ACM modem: interfaces First and First + 1, in an IAD or not.
std::vector<uint8_t> AcmBlock(uint8_t first = 0, uint8_t protocol = 0x01, bool iad = true)
{
    // With iad false the two interfaces stand alone, which the tests use to see which protocols
    // the driver accepts without an association.
    ConfigBuilder block;
    if (iad) {
        block.Iad(first, 2, 0x02, 0x02, protocol, 4);
    }
    // Control interface with one interrupt IN endpoint and CDC functional descriptors, then a data
    // interface with bulk IN 0x82 and bulk OUT 0x02. The five-byte raw descriptor and the union
    // both carry first + 1, so the block stays consistent wherever it is placed.
    block.Interface(first, 0, 1, 0x02, 0x02, protocol)
        .CdcHeader()
        .Raw({5, 0x24, 0x01, 0x03, static_cast<uint8_t>(first + 1)})
        .Raw({4, 0x24, 0x02, 0x06})
        .CdcUnion(first, {static_cast<uint8_t>(first + 1)})
        .Endpoint(0x81, 0x03, 16, 9)
        .Interface(static_cast<uint8_t>(first + 1), 0, 2, 0x0A, 0x00, 0x00)
        .Endpoint(0x82, 0x02)
        .Endpoint(0x02, 0x02);
    return Body(block);
}

// Per the table, a start succeeds for 00/00/00, for EF/02/01 and for class 02 with any subclass
// and protocol. Every other triple tried, including 00/00/01 and EF/02/02, fails with the device
// class check recorded.
TEST_F(BusTest, DeviceClassTripleDecidesTheStart)
{
    struct Case {
        uint8_t Class, SubClass, Protocol;
        NTSTATUS Status;
    };
    const Case cases[] = {
        {0x00, 0x00, 0x00, STATUS_SUCCESS},      {0xEF, 0x02, 0x01, STATUS_SUCCESS},
        {0x02, 0x00, 0x00, STATUS_SUCCESS},      {0x02, 0x7F, 0xFF, STATUS_SUCCESS},
        {0x00, 0x00, 0x01, STATUS_UNSUCCESSFUL}, {0x00, 0x01, 0x00, STATUS_UNSUCCESSFUL},
        {0xEF, 0x02, 0x02, STATUS_UNSUCCESSFUL}, {0xFF, 0x00, 0x00, STATUS_UNSUCCESSFUL},
        {0x08, 0x06, 0x50, STATUS_UNSUCCESSFUL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.Class) << "/" << int(c.SubClass) << "/" << int(c.Protocol));
        // Resetting before constructing destroys the previous machine first, so each triple starts
        // on an empty machine.
        machine.reset();
        machine = std::make_unique<x9tr::Machine>();
        // The same single ACM block is used for every triple, so only the device descriptor
        // decides the outcome. A started parent must show exactly one child and an FDO; a refused
        // one shows neither.
        DeviceNode* node = Plug(Profile(DeviceDescriptor(c.Class, c.SubClass, c.Protocol), ConfigBuilder().Raw(AcmBlock()).Bytes()));
        EXPECT_EQ(node->StartStatus, c.Status) << NtStatusName(node->StartStatus);
        EXPECT_EQ(node->Children.size(), NT_SUCCESS(c.Status) ? 1u : 0u);
        EXPECT_EQ(node->Fdo != nullptr, NT_SUCCESS(c.Status));
        if (!NT_SUCCESS(c.Status)) {
            ExpectCheckRecorded(*node, "device class check");
        }
    }
}

TEST_F(BusTest, SerialNumberOfNoCharactersStopsTheStart)
{
    handset::Profile profile = Profile(DeviceDescriptor(0xEF, 0x02, 0x01), ConfigBuilder().Raw(AcmBlock()).Bytes());
    // Index 3 holds the serial number string. Replacing it with an empty string keeps the
    // descriptor's reference but gives it no characters.
    profile.Strings[3] = u"";
    DeviceNode* node = Plug(std::move(profile));
    EXPECT_EQ(node->StartStatus, STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(node->Children.empty());
    ExpectCheckRecorded(*node, "serial number check: the serial number string is empty");
}

// Five functions in interface order: ACM with an IAD at 0 and 1; a CDC control interface of
// subclass 0x0A with a union at 2 and 3 and no IAD; NCM with an IAD at 4 and 5; and single vendor
// and storage interfaces at 6 and 7.
TEST_F(BusTest, CompositeConfigurationGivesOneChildPerFunctionInOrder)
{
    ConfigBuilder mdlm;
    mdlm.Interface(2, 0, 0, 0x02, 0x0A, 0x01, 5)
        .CdcHeader()
        .Raw({21, 0x24, 0x12, 0x00, 0x01, 0xC2, 0x29, 0x9F, 0xCC, 0xD4, 0x89, 0x40, 0x66, 0x89, 0x2B, 0x10, 0xC3, 0x41,
              0xDD, 0x98, 0xA9})
        .CdcUnion(2, {3})
        .Interface(3, 0, 2, 0x0A, 0x00, 0x00)
        .Endpoint(0x83, 0x02)
        .Endpoint(0x03, 0x02);
    ConfigBuilder ncmIad;
    // The NCM IAD is kept out of blocks[2] and is spliced in before it only in the whole
    // configuration. The comparison at the end of the loop therefore expects the network child's
    // block to begin at interface 4, while the modem's block keeps its IAD.
    ncmIad.Iad(4, 2, 0x02, 0x0D, 0x00, 6);
    ConfigBuilder ncm;
    ncm.Interface(4, 0, 1, 0x02, 0x0D, 0x00, 6)
        .CdcHeader()
        .CdcUnion(4, {5})
        .Endpoint(0x84, 0x03, 16, 9)
        .Interface(5, 0, 0, 0x0A, 0x00, 0x01)
        .Interface(5, 1, 2, 0x0A, 0x00, 0x01)
        .Endpoint(0x85, 0x02)
        .Endpoint(0x05, 0x02);
    ConfigBuilder vendor;
    vendor.Interface(6, 0, 2, 0xFF, 0xFF, 0xFF, 7).Endpoint(0x86, 0x02).Endpoint(0x06, 0x02);
    ConfigBuilder storage;
    storage.Interface(7, 0, 2, 0x08, 0x06, 0x50, 8).Endpoint(0x87, 0x02).Endpoint(0x07, 0x02);

    // blocks[i] is what child i's configuration must hold after its 9-byte header.
    const std::vector<uint8_t> blocks[] = {AcmBlock(), Body(mdlm), Body(ncm), Body(vendor), Body(storage)};
    ConfigBuilder whole;
    whole.Raw(blocks[0]).Raw(blocks[1]).Raw(Body(ncmIad)).Raw(blocks[2]).Raw(blocks[3]).Raw(blocks[4]);
    // Taken from the same builder and argument as the plugged configuration, so its header bytes
    // are the parent's.
    const auto parentConfiguration = U8(whole.Bytes(8));
    DeviceNode* node = Plug(Profile(DeviceDescriptor(0xEF, 0x02, 0x01), whole.Bytes(8)));
    ASSERT_EQ(node->StartStatus, STATUS_SUCCESS);
    ASSERT_EQ(node->Children.size(), 5u);

    struct Expected {
        uint8_t Class, SubClass, Protocol, Interface, NumInterfaces;
        const char16_t* Name;
    };
    const Expected expected[] = {{0x02, 0x02, 0x01, 0, 2, u"Modem"},   {0x02, 0x0A, 0x01, 2, 2, u"Diagnostic"},
                                 {0x02, 0x0D, 0x00, 4, 2, u"Network"}, {0xFF, 0xFF, 0xFF, 6, 1, u"Vendor"},
                                 {0x08, 0x06, 0x50, 7, 1, u"Storage"}};
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const auto description = Description(*node->Children[i]);
        EXPECT_EQ(description.Class, expected[i].Class);
        EXPECT_EQ(description.SubClass, expected[i].SubClass);
        EXPECT_EQ(description.Protocol, expected[i].Protocol);
        EXPECT_EQ(description.InterfaceNumber, expected[i].Interface);
        EXPECT_FALSE(description.Disabled);
        EXPECT_EQ(platform::View(description.FunctionDescription), expected[i].Name);

        // The function's configuration: the parent's header with its own
        // length and interface count, then its block unchanged.
        const std::size_t length = description.ConfigurationDescriptorLength;
        const std::vector<uint8_t> function(description.ConfigurationDescriptor, description.ConfigurationDescriptor + length);
        // Header plus block: an ACM block of N bytes gives a child configuration of N + 9 bytes,
        // and that same number must appear in bytes 2 and 3.
        ASSERT_EQ(length, blocks[i].size() + 9);
        EXPECT_EQ(function[0], 9);
        EXPECT_EQ(function[1], 0x02);
        // wTotalLength is little-endian, with the low byte at offset 2 and the high byte at offset
        // 3.
        EXPECT_EQ(function[2] | function[3] << 8, static_cast<int>(length));
        // Two for the grouped functions (ACM, the 0x0A control with its data interface, and NCM);
        // one for the single vendor and storage interfaces.
        EXPECT_EQ(function[4], expected[i].NumInterfaces);
        EXPECT_EQ(function[5], parentConfiguration[5]); // bConfigurationValue
        EXPECT_EQ(function[7], parentConfiguration[7]); // bmAttributes
        EXPECT_EQ(function[8], parentConfiguration[8]); // MaxPower
        EXPECT_EQ(std::vector<uint8_t>(function.begin() + 9, function.end()), blocks[i]);

        // The function's device descriptor: the parent's with the function's class.
        const auto* device = reinterpret_cast<const USB_DEVICE_DESCRIPTOR*>(description.DeviceDescriptor);
        EXPECT_EQ(device->bDeviceClass, expected[i].Class);
        EXPECT_EQ(device->bDeviceSubClass, expected[i].SubClass);
        EXPECT_EQ(device->bDeviceProtocol, expected[i].Protocol);
        // Only one configuration is offered to the function, and idVendor 0x0abc comes unchanged
        // from the parent's descriptor.
        EXPECT_EQ(device->bNumConfigurations, 1);
        EXPECT_EQ(device->idVendor, 0x0abc);
    }
}

// Under a 00/00/00 device, interfaces the driver does not take as functions are skipped. The start
// succeeds and no child is made, also for a configuration with no interfaces at all.
TEST_F(BusTest, InterfacesThatAreNoFunctionOfOurs)
{
    struct Case {
        const char* Name;
        ConfigBuilder Config;
    };
    std::vector<Case> cases;
    // Without an IAD, ACM control interfaces of protocol 0x00 and 0xFF make no child, whereas the
    // first test shows protocol 0x01 in an IAD does.
    cases.push_back({"ACM protocol 0x00", ConfigBuilder().Raw(AcmBlock(0, 0x00, false))});
    cases.push_back({"ACM protocol 0xFF", ConfigBuilder().Raw(AcmBlock(0, 0xFF, false))});
    cases.push_back({"ECM", ConfigBuilder().Interface(0, 0, 1, 0x02, 0x06, 0x00).CdcHeader().Endpoint(0x81, 0x03, 16, 9)});
    cases.push_back({"HID", ConfigBuilder().Interface(0, 0, 1, 0x03, 0x01, 0x01).Endpoint(0x81, 0x03, 8, 10)});
    cases.push_back({"CDC data alone", ConfigBuilder().Interface(0, 0, 2, 0x0A, 0x00, 0x00).Endpoint(0x81, 0x02).Endpoint(0x01, 0x02)});
    cases.push_back({"no interfaces", ConfigBuilder()});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        machine.reset();
        machine = std::make_unique<x9tr::Machine>();
        DeviceNode* node = Plug(Profile(DeviceDescriptor(0x00, 0x00, 0x00), c.Config.Bytes()));
        EXPECT_EQ(node->StartStatus, STATUS_SUCCESS);
        EXPECT_TRUE(node->Children.empty());
    }
}

// Each case has a structural fault that the configuration walk catches. The start fails with
// STATUS_DEVICE_ENUMERATION_ERROR and no child is created, even where a valid function comes
// before the fault.
TEST_F(BusTest, MalformedConfigurationsFailTheWholeEnumeration)
{
    const std::vector<uint8_t> acm = AcmBlock();
    struct Case {
        const char* Name;
        std::vector<std::byte> Config;
    };
    // Puts the fault after a complete ACM block, so a function already found is still not turned
    // into a child when the walk fails later.
    auto withTail = [&](std::vector<uint8_t> tail) {
        ConfigBuilder builder;
        builder.Raw(acm).Raw(tail);
        return builder.Bytes(3);
    };
    const Case cases[] = {
        {"zero-length descriptor inside a function",
         ConfigBuilder().Interface(0, 0, 1, 0xFF, 0, 0).Raw({0, 0x05, 0x81, 0x02, 0, 2, 0}).Bytes()},
        {"descriptor running past the end", withTail({9, 0x04, 2, 0, 0, 0xFF, 0, 0, 0, 7, 0x05, 0x81})},
        {"second interface of an IAD wrongly numbered",
         ConfigBuilder().Iad(0, 2, 0x02, 0x02, 0x01).Interface(0, 0, 0, 0x02, 0x02, 0x01).Interface(2, 0, 0, 0x0A, 0, 0).Bytes()},
        {"IAD with an interface missing", ConfigBuilder().Iad(0, 3, 0x02, 0x02, 0x01).Interface(0, 0, 0, 0x02, 0x02, 0x01).Interface(1, 0, 0, 0x0A, 0, 0).Bytes()},
        {"IAD whose interface has an alternate setting",
         ConfigBuilder().Iad(0, 2, 0xFF, 0, 0).Interface(0, 0, 0, 0xFF, 0, 0).Interface(0, 1, 0, 0xFF, 0, 0).Interface(1, 0, 0, 0xFF, 0, 0).Bytes()},
        {"zero-length IAD", ConfigBuilder().Raw({0, 0x0B}).Interface(0, 0, 0, 0xFF, 0, 0).Bytes()},
        {"IAD too short for its fields", ConfigBuilder().Raw({4, 0x0B, 0, 1}).Interface(0, 0, 0, 0xFF, 0, 0).Bytes()},
        {"interface too short for its fields", ConfigBuilder().Raw({5, 0x04, 0, 0, 0}).Bytes()},
        {"zero-length descriptor before the first function", ConfigBuilder().Raw({0, 0x24}).Interface(0, 0, 0, 0xFF, 0, 0).Bytes()},
        {"NCM IAD followed by no interface", ConfigBuilder().Raw({8, 0x0B, 1, 2, 0x02, 0x0D, 0, 0}).CdcHeader().Interface(1, 0, 0, 0x02, 0x0D, 0).Bytes()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        machine.reset();
        machine = std::make_unique<x9tr::Machine>();
        DeviceNode* node = Plug(Profile(DeviceDescriptor(0x00, 0x00, 0x00), c.Config));
        EXPECT_EQ(node->StartStatus, STATUS_DEVICE_ENUMERATION_ERROR) << NtStatusName(node->StartStatus);
        EXPECT_TRUE(node->Children.empty());
        ExpectCheckRecorded(*node, "configuration walk");
    }
}

// The header's wTotalLength still counts the 7 bytes removed, so the driver receives fewer bytes
// than the header announces. This is caught by the configuration check, not by the walk.
TEST_F(BusTest, ConfigurationShorterThanItsTotalLength)
{
    auto config = ConfigBuilder().Raw(AcmBlock()).Bytes();
    config.resize(config.size() - 7); // the device answers less than wTotalLength says
    DeviceNode* node = Plug(Profile(DeviceDescriptor(0xEF, 0x02, 0x01), config));
    EXPECT_EQ(node->StartStatus, STATUS_DEVICE_ENUMERATION_ERROR);
    ExpectCheckRecorded(*node, "configuration check: the device returned fewer bytes");
}

// A DisableIf_03 value in the parent's software key drops the child for interface 3 when it is
// nonzero; with 0, all three children are made.
TEST_F(BusTest, DisableSwitchInTheParentsSoftwareKey)
{
    for (ULONG value : {1u, 0u}) {
        SCOPED_TRACE(value);
        machine.reset();
        machine = std::make_unique<x9tr::Machine>();
        // The parent's software key as an earlier run of the machine left it.
        const std::u16string software =
            platform::wdf::SoftwareKeyPathFor(u"{36fc9e60-c465-11cf-8056-444553540000}", 7);
        // The enum key's Driver value points at class key instance 0007, which is the key
        // SoftwareKeyPathFor builds with 7. Writing both before the plug lets the parent find a
        // software key that already holds the switch. The hardware path uses the handset's vendor
        // and product IDs and the serial ABC123.
        auto& registry = machine->World().Registry();
        const std::u16string enumKey = std::u16string(platform::kEnumKey) + u"\\USB\\VID_0ABC&PID_1D2E\\ABC123";
        registry.OpenKey(enumKey, true);
        registry.SetValue(enumKey, u"Driver",
                          platform::RegistryValue::String(u"{36fc9e60-c465-11cf-8056-444553540000}\\0007"));
        registry.OpenKey(software, true);
        registry.SetValue(software, u"DisableIf_03", platform::RegistryValue::Dword(value));
        ConfigBuilder config;
        // ACM at 0 and 1, a vendor interface at 3 and a storage interface at 4, so the switch for
        // interface 3 hits a function between two others.
        config.Raw(AcmBlock(0)).Interface(3, 0, 0, 0xFF, 0, 0).Interface(4, 0, 0, 0x08, 0x06, 0x50);
        DeviceNode* node = Plug(Profile(DeviceDescriptor(0x00, 0x00, 0x00), config.Bytes()));
        ASSERT_EQ(node->StartStatus, STATUS_SUCCESS);
        EXPECT_EQ(node->SoftwareKeyPath, software);
        std::vector<std::u16string> instances;
        for (const auto& child : node->Children) {
            instances.push_back(child->InstanceId);
        }
        // The other children keep their instance IDs.
        const std::vector<std::u16string> expected =
            value != 0 ? std::vector<std::u16string>{u"ABC123_00", u"ABC123_04"}
                       : std::vector<std::u16string>{u"ABC123_00", u"ABC123_03", u"ABC123_04"};
        EXPECT_EQ(instances, expected);
    }
}

} // namespace

namespace {

// Several interface descriptors with one interface number, whether alternate settings or
// duplicates, give one child for that number, and the start still succeeds.
TEST_F(BusTest, NoTwoChildrenWithTheSameInterfaceNumber)
{
    struct Case {
        const char* Name;
        ConfigBuilder Config;
        std::size_t Children;
    };
    std::vector<Case> cases;
    cases.push_back({"vendor interface with a second setting",
                     ConfigBuilder().Interface(3, 0, 0, 0xFF, 0, 0).Interface(3, 1, 0, 0xFF, 0, 0), 1});
    cases.push_back({"two interfaces numbered alike",
                     ConfigBuilder().Interface(3, 0, 0, 0xFF, 0, 0).Interface(3, 0, 0, 0x08, 0x06, 0x50), 1});
    cases.push_back({"CDC control interface with a second setting",
                     ConfigBuilder().Interface(2, 0, 0, 0x02, 0x0A, 0x01).CdcHeader().Interface(2, 1, 0, 0x02, 0x0A, 0x01), 1});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        machine.reset();
        machine = std::make_unique<x9tr::Machine>();
        DeviceNode* node = Plug(Profile(DeviceDescriptor(0x00, 0x00, 0x00), c.Config.Bytes(1)));
        EXPECT_EQ(node->StartStatus, STATUS_SUCCESS);
        EXPECT_EQ(node->Children.size(), c.Children);
    }
}

// A start needs a serial number string. When it holds characters such as a backslash and a space,
// the child's instance ID is the interface number alone.
TEST_F(BusTest, SerialNumbersThatCannotNameAnInstance)
{
    struct Case {
        const char16_t* Serial;
        uint8_t SerialIndex;
        NTSTATUS Status;
        const char16_t* InstanceId;
    };
    const Case cases[] = {
        {u"ABC123", 3, STATUS_SUCCESS, u"ABC123_00"},
        {u"A\\B C", 3, STATUS_SUCCESS, u"00"},   // no unique ID: the interface alone
        {u"ABC123", 0, STATUS_UNSUCCESSFUL, nullptr}, // no serial number string
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::Utf16ToUtf8(c.Serial));
        machine.reset();
        machine = std::make_unique<x9tr::Machine>();
        // The seventh argument is the serial number's string index. With 0, the descriptor names
        // no serial string and the start fails, whatever Strings[3] holds.
        handset::Profile profile =
            Profile(DeviceDescriptor(0xEF, 0x02, 0x01, 0x0abc, 0x1d2e, 0x0100, c.SerialIndex), ConfigBuilder().Raw(AcmBlock()).Bytes());
        profile.Strings[3] = c.Serial;
        DeviceNode* node = Plug(std::move(profile));
        EXPECT_EQ(node->StartStatus, c.Status);
        // The instance ID is checked only where the case expects a child.
        if (c.InstanceId != nullptr) {
            ASSERT_EQ(node->Children.size(), 1u);
            EXPECT_EQ(node->Children[0]->InstanceId, c.InstanceId);
        }
    }
}

} // namespace
