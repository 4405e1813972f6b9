// Which interface the diagnostic port takes: the MDLM interface search over
// configurations written byte by byte (the diagnostic model and others,
// several candidates, descriptors whose lengths lie), the pipes it keeps on
// a handset that presents such a configuration, and a restart of the port.
#include "tests/diag/diag_port.h"
#include "tests/support/descriptors.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace x9tr::test {
namespace {

// The driver's own diagnostic GUID, copied byte by byte into a vector so MdlmDescriptor can place
// it as bGUID; the cases expect the search to choose interfaces that carry these bytes.
const std::vector<uint8_t> kDiagnosticModel(std::begin(x9trmdlm::kDiagnosticGuid), std::end(x9trmdlm::kDiagnosticGuid));
// A model the search must not match: every case built with it expects no interface, or a start
// that fails.
const std::vector<uint8_t> kOtherModel{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                       0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00};

// CDC MDLM 6.2: bFunctionLength, CS_INTERFACE, subtype 0x12, bcdVersion, bGUID.
std::vector<uint8_t> MdlmDescriptor(const std::vector<uint8_t>& model, uint8_t subtype = 0x12)
{
    // Five fixed bytes come before the model: length, type, subtype and the two bytes of
    // bcdVersion. A 16-byte model gives a 21-byte descriptor whose bFunctionLength is 21.
    std::vector<uint8_t> bytes(5 + model.size());
    bytes[0] = static_cast<uint8_t>(bytes.size());
    bytes[1] = 0x24;
    bytes[2] = subtype;
    // bcdVersion is written low byte first.
    bytes[3] = 0x00;
    bytes[4] = 0x01;
    // The model fills the descriptor from offset 5 to its end, so the length at bytes[0] covers it
    // exactly.
    for (std::size_t i = 0; i < model.size(); ++i) {
        bytes[5 + i] = model[i];
    }
    return bytes;
}

// An MDLM interface as the handset describes it: header, MDLM, MDLM detail,
// a bulk IN and a bulk OUT endpoint.
ConfigBuilder& AddMdlm(ConfigBuilder& builder, uint8_t number, const std::vector<uint8_t>& model,
                       uint8_t protocol = 0x01)
{
    // The interface declares two endpoints, matching the two Endpoint calls at the end; the
    // protocol argument lets a case build the protocol 0 interface the search must pass over.
    builder.Interface(number, 0, 2, 0x02, 0x0A, protocol).CdcHeader();
    // The MDLM detail descriptor (subtype 0x13, 6 bytes) follows the MDLM descriptor, as the
    // handset lays them out.
    builder.Raw(MdlmDescriptor(model)).Raw({6, 0x24, 0x13, 0x00, 0x0A, 0x01});
    // Endpoint addresses follow the interface number, so two interfaces in one configuration never
    // share one: interface 1 gets IN 0x82 and OUT 0x02.
    return builder.Endpoint(static_cast<uint8_t>(0x81 + number), 0x02).Endpoint(static_cast<uint8_t>(0x01 + number), 0x02);
}

// The number of the interface the search chose, or none.
std::optional<int> Search(std::vector<std::byte> bytes)
{
    // Only the configuration pointer is filled in. The vector is taken by value and outlives the
    // call, so the chosen pointer read at the return still points into live bytes.
    x9trmdlm::DIAG_USB_PART usb{};
    usb.ConfigurationDescriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
    if (!x9trmdlm::DiagFindMdlmInterface(&usb)) {
        return std::nullopt;
    }
    // A lying length could move the walk past the buffer, so the whole interface descriptor the
    // search returns is checked to lie inside the configuration's bytes.
    const auto* chosen = reinterpret_cast<const std::byte*>(usb.DiagInterfaceDescriptor);
    EXPECT_TRUE(chosen >= bytes.data() && chosen + sizeof(USB_INTERFACE_DESCRIPTOR) <= bytes.data() + bytes.size())
        << "the chosen interface lies inside the configuration";
    return usb.DiagInterfaceDescriptor->bInterfaceNumber;
}

// The configuration with wTotalLength set to Total (the bytes stay as they are).
std::vector<std::byte> WithTotalLength(std::vector<std::byte> bytes, std::size_t total)
{
    // wTotalLength sits at offsets 2 and 3, low byte first: a total of 14 writes 0x0E and then
    // 0x00.
    bytes[2] = static_cast<std::byte>(total & 0xFF);
    bytes[3] = static_cast<std::byte>(total >> 8);
    return bytes;
}

TEST(DiagMdlmInterface, SearchTakesTheFirstInterfaceOfTheDiagnosticModel)
{
    struct Case {
        const char* Name;
        // Each case builds its bytes afresh through a function, so editing one case's builder
        // cannot change another's configuration.
        std::function<std::vector<std::byte>()> Configuration;
        std::optional<int> Chosen;
    };
    const Case cases[] = {
        {"the diagnostic model", [] { ConfigBuilder b; return AddMdlm(b, 0, kDiagnosticModel).Bytes(); }, 0},
        {"another model only", [] { ConfigBuilder b; return AddMdlm(b, 0, kOtherModel).Bytes(); }, std::nullopt},
        {"another model, then the diagnostic one",
         [] {
             ConfigBuilder b;
             AddMdlm(b, 0, kOtherModel);
             return AddMdlm(b, 1, kDiagnosticModel).Bytes();
         },
         1},
        {"two of the diagnostic model: the first",
         [] {
             ConfigBuilder b;
             AddMdlm(b, 3, kDiagnosticModel);
             return AddMdlm(b, 4, kDiagnosticModel).Bytes();
         },
         3},
        {"an MDLM interface of protocol 0 is not one",
         [] { ConfigBuilder b; return AddMdlm(b, 0, kDiagnosticModel, 0x00).Bytes(); }, std::nullopt},
        {"no MDLM functional descriptor",
         [] {
             ConfigBuilder b;
             b.Interface(0, 0, 2, 0x02, 0x0A, 0x01).CdcHeader().Raw({6, 0x24, 0x13, 0x00, 0x0A, 0x01});
             return b.Endpoint(0x81, 2).Endpoint(0x01, 2).Bytes();
         },
         std::nullopt},
        {"the model after an interface of another class",
         [] {
             ConfigBuilder b;
             // The MDLM descriptor follows an interface of class 0xFF, so the right bytes under
             // the wrong interface class are not taken.
             b.Interface(0, 0, 0, 0xFF, 0xFF, 0xFF).Raw(MdlmDescriptor(kDiagnosticModel));
             return b.Bytes();
         },
         std::nullopt},
        {"the model in a detail descriptor (subtype 0x13)",
         [] {
             ConfigBuilder b;
             // The same bytes under subtype 0x13 are a detail descriptor: the search matches the
             // model only in subtype 0x12.
             b.Interface(0, 0, 0, 0x02, 0x0A, 0x01).Raw(MdlmDescriptor(kDiagnosticModel, 0x13));
             return b.Bytes();
         },
         std::nullopt},
        {"endpoints and class-specific endpoint descriptors before the MDLM descriptor",
         [] {
             ConfigBuilder b;
             // Type 0x25 is a class-specific endpoint descriptor. Endpoint descriptors and these
             // do not end the interface, so the MDLM descriptor after them still counts.
             b.Interface(0, 0, 2, 0x02, 0x0A, 0x01).Endpoint(0x81, 2).Raw({4, 0x25, 0x01, 0x00}).Endpoint(0x01, 2);
             return b.Raw(MdlmDescriptor(kDiagnosticModel)).Bytes();
         },
         0},
        {"a descriptor of another type ends the interface before its MDLM descriptor",
         [] {
             ConfigBuilder b;
             // An interface association descriptor between the interface and its MDLM descriptor
             // ends the interface, so the model after it is not seen.
             b.Interface(0, 0, 0, 0x02, 0x0A, 0x01).Iad(1, 1, 0xFF, 0, 0).Raw(MdlmDescriptor(kDiagnosticModel));
             return b.Bytes();
         },
         std::nullopt},
        {"the next interface descriptor is itself looked at",
         [] {
             ConfigBuilder b;
             b.Interface(0, 0, 0, 0x02, 0x0A, 0x01).CdcHeader();
             // Interface 0 has a header but no MDLM descriptor; the walk moves on and takes
             // interface 1.
             return AddMdlm(b, 1, kDiagnosticModel).Bytes();
         },
         1},
        {"the configuration's header alone", [] { return ConfigBuilder().Bytes(); }, std::nullopt},
        // Lengths that lie: the walk ends where it cannot read a descriptor
        // whole, as if the interface were not there; what it found before stands.
        {"an MDLM descriptor of 20 bytes",
         [] {
             ConfigBuilder b;
             b.Interface(0, 0, 0, 0x02, 0x0A, 0x01);
             auto mdlm = MdlmDescriptor(kDiagnosticModel);
             // The length is set to 20 and the last byte dropped, so the descriptor is whole but
             // one byte short of what MdlmDescriptor built. The walk stops there, and the valid
             // interface 1 after it is never reached.
             mdlm[0] = 20;
             mdlm.pop_back();
             b.Raw(mdlm);
             return AddMdlm(b, 1, kDiagnosticModel).Bytes();
         },
         std::nullopt},
        {"a descriptor of length 0",
         [] {
             ConfigBuilder b;
             // A length of 0 would never move the walk forward; it ends the walk, and interface 1
             // is never reached.
             b.Interface(0, 0, 0, 0x02, 0x0A, 0x01).Raw({0, 0x24, 0x00, 0x10, 0x01});
             return AddMdlm(b, 1, kDiagnosticModel).Bytes();
         },
         std::nullopt},
        {"a descriptor of length 1",
         [] {
             ConfigBuilder b;
             b.Interface(0, 0, 0, 0x02, 0x0A, 0x01).Raw({1, 0x24});
             return AddMdlm(b, 1, kDiagnosticModel).Bytes();
         },
         std::nullopt},
        {"a length 0 after the diagnostic interface was found",
         [] {
             ConfigBuilder b;
             // The zero-length descriptor comes after the match, so interface 0, already found, is
             // still returned.
             return AddMdlm(b, 0, kDiagnosticModel).Raw({0, 0x05, 0x82, 0x02}).Bytes();
         },
         0},
        {"an MDLM descriptor running past wTotalLength",
         [] {
             ConfigBuilder b;
             b.Interface(0, 0, 0, 0x02, 0x0A, 0x01).CdcHeader().Raw(MdlmDescriptor(kDiagnosticModel));
             const auto bytes = b.Bytes();
             // The total is one byte short, cutting the last byte of the MDLM descriptor off the
             // configuration.
             return WithTotalLength(bytes, bytes.size() - 1);
         },
         std::nullopt},
        {"an interface descriptor cut by wTotalLength",
         [] {
             ConfigBuilder b;
             const auto bytes = AddMdlm(b, 0, kDiagnosticModel).Bytes();
             // 9 bytes of configuration header plus 5 of the 9-byte interface descriptor: the
             // interface is cut partway.
             return WithTotalLength(bytes, 9 + 5);
         },
         std::nullopt},
        {"an interface descriptor of 5 bytes",
         [] {
             ConfigBuilder b;
             // An interface descriptor (type 0x04) declaring only 5 bytes, shorter than the 9 an
             // interface descriptor holds.
             b.Raw({5, 0x04, 0x00, 0x00, 0x02});
             return AddMdlm(b, 1, kDiagnosticModel).Bytes();
         },
         std::nullopt},
        {"a functional descriptor of 2 bytes",
         [] {
             ConfigBuilder b;
             // A functional descriptor of 2 bytes has no room for a subtype byte.
             b.Interface(0, 0, 0, 0x02, 0x0A, 0x01).Raw({2, 0x24});
             return AddMdlm(b, 1, kDiagnosticModel).Bytes();
         },
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Search(c.Configuration()), c.Chosen);
    }
}

// Writes each byte as two uppercase hex digits and a space, 0x09 becoming "09 ". The four-char
// buffer holds the three chars and the terminator.
std::string Hex(const std::vector<std::byte>& bytes)
{
    std::string text;
    for (std::byte b : bytes) {
        char digits[4];
        std::snprintf(digits, sizeof(digits), "%02X ", std::to_integer<unsigned>(b));
        text += digits;
    }
    return text;
}

// A handset whose configuration is these bytes: its diagnostic port's start
// status and the endpoints of the pipes it kept.
struct Started {
    NTSTATUS Status;
    UCHAR BulkIn;
    UCHAR BulkOut;
};

Started StartOn(const std::vector<std::byte>& configuration)
{
    // The profile carries the configuration as hex text, so a handset can present exactly the
    // bytes a case built.
    const nlohmann::json profile = {{"vendor", "0x0abc"},
                                    {"product", "0x1d2e"},
                                    {"strings", {{"serialNumber", "X9TR0001"}}},
                                    {"configuration", Hex(configuration)}};
    DiagPortWorld port({}, handset::ParseProfile(profile.dump(), "raw diagnostic handset"));
    EXPECT_NE(port.Node(), nullptr);
    // With no node there is nothing to start; the case fails on its status, and no endpoints are
    // read.
    if (port.Node() == nullptr) {
        return {STATUS_NO_SUCH_DEVICE, 0, 0};
    }
    // A failed start reports endpoints 0, the value every failing case expects.
    if (!NT_SUCCESS(port.Node()->StartStatus)) {
        return {port.Node()->StartStatus, 0, 0};
    }
    return {port.Node()->StartStatus, port.BulkIn(), port.BulkOut()};
}

TEST(DiagMdlmInterface, PipesAreTheFirstBulkPairOfTheInterface)
{
    // Header and MDLM descriptor with no detail descriptor. The caller appends the endpoints and
    // passes their count to match.
    auto interface = [](uint8_t endpoints) {
        ConfigBuilder b;
        b.Interface(0, 0, endpoints, 0x02, 0x0A, 0x01).CdcHeader().Raw(MdlmDescriptor(kDiagnosticModel));
        return b;
    };
    struct Case {
        const char* Name;
        std::vector<std::byte> Configuration;
        Started Expected;
    };
    // In "two of each" the first IN in order is 0x83 and the first OUT 0x02: "first" means
    // position in the configuration, not lowest address. The other model fails with a status of
    // its own, apart from missing pipes.
    const Case cases[] = {
        {"a bulk IN and a bulk OUT", interface(2).Endpoint(0x81, 2).Endpoint(0x01, 2).Bytes(),
         {STATUS_SUCCESS, 0x81, 0x01}},
        {"two of each: the first of each",
         interface(4).Endpoint(0x02, 2).Endpoint(0x83, 2).Endpoint(0x81, 2).Endpoint(0x01, 2).Bytes(),
         {STATUS_SUCCESS, 0x83, 0x02}},
        {"an interrupt endpoint beside them is not used",
         interface(3).Endpoint(0x82, 3, 16, 9).Endpoint(0x81, 2).Endpoint(0x01, 2).Bytes(),
         {STATUS_SUCCESS, 0x81, 0x01}},
        {"no bulk OUT", interface(2).Endpoint(0x82, 3, 16, 9).Endpoint(0x81, 2).Bytes(), {STATUS_UNSUCCESSFUL, 0, 0}},
        {"no bulk IN", interface(1).Endpoint(0x01, 2).Bytes(), {STATUS_UNSUCCESSFUL, 0, 0}},
        {"no endpoints", interface(0).Bytes(), {STATUS_UNSUCCESSFUL, 0, 0}},
        {"the other model", [] {
             ConfigBuilder b;
             return AddMdlm(b, 0, kOtherModel).Bytes();
         }(), {STATUS_INVALID_DEVICE_STATE, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const Started started = StartOn(c.Configuration);
        EXPECT_EQ(started.Status, c.Expected.Status);
        EXPECT_EQ(started.BulkIn, c.Expected.BulkIn);
        EXPECT_EQ(started.BulkOut, c.Expected.BulkOut);
    }
}

// A stop and start of the port (a rebalance) prepares the hardware again:
// the configuration is read and selected anew, and nothing made at the first
// preparation is made twice; the port reads and writes after it. (A
// preparation marks the port closed: the application opens it again.)
TEST(DiagMdlmInterface, ARestartMakesNothingTwice)
{
    DiagPortWorld port;
    ASSERT_NE(port.Device(), nullptr);
    // A handle is opened and closed once before the snapshot, so the restart is compared against a
    // port that has already been used.
    port.Open().reset();
    port.Dispatcher().RunUntilIdle();
    // The snapshot is a copy, so the comparisons after the restart see the handles as they were
    // before it.
    const x9trmdlm::DIAG_USB_PART before = port.Context()->Usb;
    const WDFOBJECT readRequests[] = {WdfCollectionGetItem(before.ReadRequestCollection, 0),
                                      WdfCollectionGetItem(before.ReadRequestCollection, 1)};
    // The driver's USB targets, collections and requests, counted.
    auto count = [&port](platform::wdf::ObjectKind kind) {
        // Counts the live objects of one kind owned by the port's driver; a restart that made
        // anything twice would raise a count.
        const platform::wdf::Object* driver = platform::wdf::ResolveDevice(port.Device(), "test")->OwnerDriver();
        const auto objects = port.World().Objects().LiveObjects(driver);
        return std::count_if(objects.begin(), objects.end(), [kind](const auto* o) { return o->Kind() == kind; });
    };
    using platform::wdf::ObjectKind;
    // Counts taken before the restart, for the comparison after it.
    const auto targets = count(ObjectKind::UsbDevice);
    const auto collections = count(ObjectKind::Collection);
    const auto requests = count(ObjectKind::Request);

    ASSERT_EQ(port.Pnp().Restart(port.Node()), STATUS_SUCCESS);
    const x9trmdlm::DIAG_USB_PART& after = port.Context()->Usb;
    EXPECT_EQ(after.UsbDevice, before.UsbDevice);
    EXPECT_EQ(after.ReadMemoryCollection, before.ReadMemoryCollection);
    EXPECT_EQ(after.FreeReadMemoryCollection, before.FreeReadMemoryCollection);
    EXPECT_EQ(after.ReadRequestCollection, before.ReadRequestCollection);
    EXPECT_EQ(after.WriteRequestCollection, before.WriteRequestCollection);
    ASSERT_EQ(WdfCollectionGetCount(after.ReadRequestCollection), 2u);
    EXPECT_EQ(WdfCollectionGetItem(after.ReadRequestCollection, 0), readRequests[0]);
    EXPECT_EQ(WdfCollectionGetItem(after.ReadRequestCollection, 1), readRequests[1]);
    EXPECT_EQ(count(ObjectKind::UsbDevice), targets);
    EXPECT_EQ(count(ObjectKind::Collection), collections);
    EXPECT_EQ(count(ObjectKind::Request), requests);
    // The configuration is read again into a new buffer even though every other handle is kept.
    EXPECT_NE(after.ConfigurationDescriptor, before.ConfigurationDescriptor) << "read again into a new buffer";

    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // The preparation marked the port closed, so a fresh open is needed before any read or write.
    auto handle = port.Open(&status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    port.Send("after the restart");
    EXPECT_EQ(TextOf(ReadEverything(port, *handle)), "after the restart");
    EXPECT_EQ(handle->Write(TextBytes("out")).Status, STATUS_SUCCESS);
    // The write reaches the handset on the bulk OUT endpoint the restarted port selected.
    EXPECT_EQ(TextOf(port.Handset().OutBytes(port.BulkOut())), "out");
}

} // namespace
} // namespace x9tr::test
