// The adapter's USB side: the transfer-block parameters the handset reports
// and what the adapter derives from them, the configuration walk on
// malformed descriptor sets, the MAC address string, and the transfer
// carriers with the starting and stopping of USB I/O.
#include "tests/ncm/ncm_world.h"

#include "platform/ndis/ndis_core.h"

#include <gtest/gtest.h>

#include <array>

namespace x9tr::test {
namespace {

// The initialization status each refused case in this file expects from InitStatus. The
// stalled-request case checks only that initialization did not succeed, not this exact value.
constexpr NDIS_STATUS kRefused = static_cast<NDIS_STATUS>(0xC0000001);

// A profile change: the handset serves Text as its MAC address string.
std::function<void(handset::Profile&)> MacString(std::u16string text)
{
    // Text is captured by value, so the returned change outlives the caller's string. It runs on
    // the parsed profile before the handset exists. It replaces every string entry equal to the
    // default text that NetworkOnlyProfile gives as macAddress, and leaves other entries alone;
    // with the default text itself, nothing changes.
    return [text](handset::Profile& profile) {
        for (auto& [index, string] : profile.Strings) {
            if (string == u"0A1B2C3D4E5F") {
                string = text;
            }
        }
    };
}

// Each case plugs one handset into its own world with the NCM function's JSON changed, then checks
// either the refusal or the derived datagram pad and transfer lengths.
TEST(NcmNegotiation, TheDevicesParametersAreCheckedAndTheSizesDerived)
{
    struct Case {
        const char* Name;
        nlohmann::json Function; // merged into the ncm function of the profile
        bool Accepted;
        USHORT DatagramPad;
        ULONG ReadLength;
        ULONG WriteLength;
    };
    // with nests its argument under "ntbParameters" so that NetworkOnlyProfile merges it into the
    // function object. The segment-size and packet-size cases pass their objects directly instead.
    auto with = [](nlohmann::json parameters) { return nlohmann::json{{"ntbParameters", parameters}}; };
    // In every accepted case the expected pad equals (remainder − 14) mod divisor: divisor 16,
    // remainder 2 gives −12 mod 16 = 4, and divisor 2048, remainder 0 gives 2034. The read length
    // is inMaxSize rounded up to whole packets: 16385 becomes 33 × 512 = 16896, or 257 × 64 =
    // 16448 with 64-byte pipes. The write length is outMaxSize itself, accepted from 2048 up to
    // 65536.
    const Case cases[] = {
        {"the defaults: divisor 4, remainder 2", nlohmann::json::object(), true, 0, 16384, 16384},
        {"divisor 4, remainder 0", with({{"outRemainder", 0}}), true, 2, 16384, 16384},
        {"divisor 16, remainder 2", with({{"outDivisor", 16}, {"outRemainder", 2}}), true, 4, 16384, 16384},
        {"divisor 1, remainder 0", with({{"outDivisor", 1}, {"outRemainder", 0}}), true, 0, 16384, 16384},
        {"remainder equal to the divisor", with({{"outDivisor", 4}, {"outRemainder", 4}}), false, 0, 0, 0},
        {"IN remainder equal to its divisor", with({{"inDivisor", 4}, {"inRemainder", 4}}), false, 0, 0, 0},
        {"IN maximum 2047", with({{"inMaxSize", 2047}}), false, 0, 0, 0},
        {"IN maximum 65537", with({{"inMaxSize", 65537}}), false, 0, 0, 0},
        {"IN maximum 16385 rounds up to whole packets", with({{"inMaxSize", 16385}}), true, 0, 16896, 16384},
        {"OUT maximum 65536", with({{"outMaxSize", 65536}}), true, 0, 16384, 65536},
        {"OUT maximum 2047", with({{"outMaxSize", 2047}}), false, 0, 0, 0},
        {"OUT alignment 6", with({{"outAlignment", 6}}), true, 0, 16384, 16384},
        {"OUT alignment 2", with({{"outAlignment", 2}}), false, 0, 0, 0},
        {"OUT alignment 5", with({{"outAlignment", 5}}), false, 0, 0, 0},
        {"IN alignment 3", with({{"inAlignment", 3}}), false, 0, 0, 0},
        {"no 16-bit blocks", with({{"formats", 2}}), false, 0, 0, 0},
        {"wLength 30", with({{"length", 30}}), false, 0, 0, 0},
        {"segment size 1513", {{"maxSegmentSize", 1513}}, false, 0, 0, 0},
        {"a divisor of 2048 still leaves room for a full frame", with({{"outDivisor", 2048}, {"outRemainder", 0}}), true,
         2034, 16384, 16384},
        {"a divisor too large for one full frame in the block", with({{"outDivisor", 8192}, {"outRemainder", 0}}), false,
         0, 0, 0},
        {"an alignment that puts the table past the block", with({{"outAlignment", 16384}}), false, 0, 0, 0},
        {"the smallest block holds one full frame", with({{"outMaxSize", 2048}}), true, 0, 16384, 2048},
        {"full-speed pipes of 64 bytes", {{"bulkMaxPacketSize", 64}, {"ntbParameters", {{"inMaxSize", 16385}}}}, true, 0,
         16448, 16384},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A fresh world per case, so no adapter record or handset from an earlier case is reused.
        NcmWorld world;
        const std::size_t handset = world.Plug(NetworkOnlyProfile("N001", c.Function));
        // A refused handset still gets its adapter; the refusal shows only as that adapter's
        // InitStatus.
        ASSERT_NE(world.Adapter(handset), nullptr);
        if (!c.Accepted) {
            EXPECT_EQ(world.Adapter(handset)->InitStatus(), kRefused);
            continue;
        }
        ASSERT_EQ(world.Adapter(handset)->InitStatus(), NDIS_STATUS_SUCCESS);
        // DatagramPad and NtbOutMaxSize live in the adapter record, while the transfer lengths
        // live in the device context. The checks below tie both places to the same write length.
        EXPECT_EQ(world.Record(handset).DatagramPad, c.DatagramPad);
        EXPECT_EQ(world.Context(handset).ReadLength, c.ReadLength);
        EXPECT_EQ(world.Context(handset).WriteLength, c.WriteLength);
        EXPECT_EQ(world.Record(handset).NtbOutMaxSize, c.WriteLength);
        // The receive slot size stays 1520 in every accepted case, however the block sizes change.
        EXPECT_EQ(world.Record(handset).RxSlotSize, 1520u);
    }
}

// Checks the one class request on the wire first, then two handsets whose answer to it is cut
// short or stalled.
TEST(NcmNegotiation, TheRequestOnTheWireAndAShortOrFailedAnswer)
{
    NcmWorld world;
    const std::size_t good = world.Plug(NetworkOnlyProfile("N001"));
    bool seen = false;
    for (const auto& request : world.Device(good).ClassAndVendorRequests()) {
        // Code 0x80 is the GET_NTB_PARAMETERS request named in the check below. 0xA1 is the
        // standard encoding for a device-to-host class request to an interface.
        if (request.Setup.bRequest == 0x80) {
            seen = true;
            EXPECT_EQ(request.Setup.bmRequestType, 0xA1);
            EXPECT_EQ(request.Setup.wValue, 0);
            EXPECT_EQ(request.Setup.wIndex, 0) << "the communication interface";
            EXPECT_EQ(request.Setup.wLength, 28);
        }
    }
    EXPECT_TRUE(seen);
    // The adapter sends exactly one class or vendor request during plug-in.
    EXPECT_EQ(world.Device(good).ClassAndVendorRequests().size(), 1u) << "GET_NTB_PARAMETERS is the only class request";

    // The handler returns the default settings' parameter bytes minus the last one: 27 of the 28
    // asked for. The adapter must refuse such a reply even though the transfer itself succeeded.
    const std::size_t shortAnswer = world.Plug(NetworkOnlyProfile("N002"), {}, [](handset::Handset& device) {
        device.SetClassRequestHandler(0, [](const USB_DEFAULT_PIPE_SETUP_PACKET&, std::span<const std::byte>) {
            handset::NetworkSettings settings;
            auto bytes = settings.NtbParameters();
            bytes.resize(27);
            return platform::usb::ControlAnswer{USBD_STATUS_SUCCESS, bytes};
        });
    });
    // A successful transfer with fewer bytes than asked for is refused with the same status as bad
    // parameter values.
    EXPECT_EQ(world.Adapter(shortAnswer)->InitStatus(), kRefused) << "a reply of 27 bytes";

    const std::size_t stalled = world.Plug(NetworkOnlyProfile("N003"), {}, [](handset::Handset& device) {
        device.SetClassRequestHandler(0, [](const USB_DEFAULT_PIPE_SETUP_PACKET&, std::span<const std::byte>) {
            return platform::usb::ControlAnswer{USBD_STATUS_STALL_PID, {}};
        });
    });
    EXPECT_NE(world.Adapter(stalled)->InitStatus(), NDIS_STATUS_SUCCESS) << "a stalled request fails initialization";
}

// The handset's MAC string becomes both the current and the permanent address; only strings of
// exactly 12 characters are accepted.
TEST(NcmMacAddress, TheHandsetsStringReplacesTheRecordsAddress)
{
    struct Case {
        const char* Name;
        std::u16string Text;
        bool Accepted;
        std::array<UCHAR, 6> Address;
    };
    // Each pair of characters makes one byte, high digit first, and case is ignored. A character
    // that is not a hex digit counts as 0, so "0G" gives 0x00 rather than a refusal.
    const Case cases[] = {
        {"upper case", u"0A1B2C3D4E5F", true, {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}},
        {"lower case", u"0a1b2c3d4e5f", true, {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}},
        {"a character that is no digit counts 0", u"0G1B2C3D4E5F", true, {0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}},
        {"13 characters", u"0A1B2C3D4E5F0", false, {}},
        {"11 characters", u"0A1B2C3D4E5", false, {}},
        {"empty", u"", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        NcmWorld world;
        // MacString rewrites the string table entry that carries the default address text, so the
        // adapter reads Text where it would read "0A1B2C3D4E5F".
        const std::size_t handset = world.Plug(NetworkOnlyProfile("N001"), MacString(c.Text));
        if (!c.Accepted) {
            EXPECT_EQ(world.Adapter(handset)->InitStatus(), kRefused);
            continue;
        }
        ASSERT_EQ(world.Adapter(handset)->InitStatus(), NDIS_STATUS_SUCCESS);
        const auto& general = world.Adapter(handset)->General();
        EXPECT_EQ(general.MacAddressLength, 6);
        EXPECT_TRUE(std::equal(c.Address.begin(), c.Address.end(), general.CurrentMacAddress));
        EXPECT_TRUE(std::equal(c.Address.begin(), c.Address.end(), general.PermanentMacAddress));
    }
}

// A refused initialization must leave its record back in the pool with only the default address,
// which ends in the record's index. The next plug reuses that record and overwrites the default
// with its own string.
TEST(NcmMacAddress, TheRecordStartsWithAnAddressEndingInItsIndexUntilTheDevicesReplacesIt)
{
    NcmWorld world;
    for (int i = 0; i < 5; ++i) {
        world.Plug(NetworkOnlyProfile("N00" + std::to_string(i)));
    }
    // The sixth takes record 5; its string is refused after the default address was set.
    const std::size_t refused = world.Plug(NetworkOnlyProfile("N005"), MacString(u"0A1B2C3D4E5F0"));
    EXPECT_EQ(world.Adapter(refused)->InitStatus(), kRefused);
    // Read from the pool by index, because the refused adapter no longer holds the record.
    const x9trzvncm::ADAPTER_CONTEXT* record = x9trzvncm::NcmPoolRecord(5);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->SlotInUse, 0u) << "back in the pool";
    // Record 5's default address is 00-00-00-00-00-05: zeros with the index as the last byte.
    EXPECT_EQ((std::array<UCHAR, 6>{record->MacAddress[0], record->MacAddress[1], record->MacAddress[2],
                                    record->MacAddress[3], record->MacAddress[4], record->MacAddress[5]}),
              (std::array<UCHAR, 6>{0, 0, 0, 0, 0, 5}));
    // The next one takes record 5 again and the handset's address replaces the default.
    const std::size_t good = world.Plug(NetworkOnlyProfile("N006"));
    // The handset that follows takes the freed record 5 again, rather than record 6.
    EXPECT_EQ(world.Record(good).SlotIndex, 5u);
    EXPECT_EQ(world.Record(good).MacAddress[0], 0x0A);
    EXPECT_EQ(world.Record(good).MacAddress[5], 0x5F);
}

// A configuration of the NCM function as its child presents it, with the
// Ethernet functional descriptor's bytes given.
std::vector<UCHAR> Configuration(std::vector<UCHAR> body, int totalLength = -1)
{
    // A 9-byte configuration descriptor whose wTotalLength bytes (2 and 3) start at zero and are
    // filled in below.
    std::vector<UCHAR> bytes{9, 2, 0, 0, 2, 1, 0, 0xC0, 0xFA};
    for (UCHAR byte : body) { // (an insert of an empty body trips GCC's bounds warning at -O3)
        bytes.push_back(byte);
    }
    // A negative totalLength means the real size is written. Any other value is written as given,
    // which lets a case claim more or fewer bytes than are present.
    const std::size_t total = totalLength < 0 ? bytes.size() : static_cast<std::size_t>(totalLength);
    // wTotalLength is little-endian. Full case: the 67 body bytes plus the 9-byte header give 76 =
    // 0x4C, 0x00, while 4000 gives 0xA0, 0x0F.
    bytes[2] = static_cast<UCHAR>(total & 0xFF);
    bytes[3] = static_cast<UCHAR>(total >> 8);
    return bytes;
}

// The descriptors the walk cases combine, each starting with its bLength. Together in the order of
// whole they form one NCM function, whose communication interface is index 0.
const std::vector<UCHAR> kCommunication{9, 4, 0, 0, 1, 0x02, 0x0D, 0x00, 0};
const std::vector<UCHAR> kEthernet{13, 0x24, 0x0F, 4, 0, 0, 0, 0, 0xEA, 0x05, 0, 0, 0};
const std::vector<UCHAR> kNcm{6, 0x24, 0x1A, 0, 1, 0};
const std::vector<UCHAR> kInterrupt{7, 5, 0x81, 3, 16, 0, 9};
const std::vector<UCHAR> kDataAlt0{9, 4, 1, 0, 0, 0x0A, 0x00, 0x01, 0};
const std::vector<UCHAR> kDataAlt1{9, 4, 1, 1, 2, 0x0A, 0x00, 0x01, 0};
const std::vector<UCHAR> kBulkIn{7, 5, 0x82, 2, 0, 2, 0};
const std::vector<UCHAR> kBulkOut{7, 5, 0x02, 2, 0, 2, 0};

// Concatenates the parts in order, with nothing between them.
std::vector<UCHAR> Join(std::initializer_list<std::vector<UCHAR>> parts)
{
    std::vector<UCHAR> bytes;
    for (const auto& part : parts) {
        bytes.insert(bytes.end(), part.begin(), part.end());
    }
    return bytes;
}

TEST(NcmConfigurationWalk, FindsTheFunctionAndRefusesWhatCannotBeWalkedSafely)
{
    // whole has no configuration header, so kCommunication.size() in it is the Ethernet
    // descriptor's first byte. Configuration later adds 9 bytes in front.
    const auto whole = Join({kCommunication, kEthernet, kNcm, kInterrupt, kDataAlt0, kDataAlt1, kBulkIn, kBulkOut});
    auto zeroLength = whole;
    // A bLength of 0 would keep a walk at the same offset forever; the case expects a refusal.
    zeroLength[kCommunication.size()] = 0; // the Ethernet descriptor's bLength
    auto shortEthernet = Join({kCommunication, kEthernet, kNcm, kInterrupt, kDataAlt0, kDataAlt1, kBulkIn, kBulkOut});
    shortEthernet[kCommunication.size()] = 8; // too short to hold wMaxSegmentSize
    struct Case {
        const char* Name;
        std::vector<UCHAR> Bytes;
        std::size_t Received; // bytes the device returned (0: all)
        bool Found;
        ULONG MaxSegmentSize;
        UCHAR DataAlt0Index;
        UCHAR DataAlt1Index;
    };
    // The data indices count interface descriptors in their order of appearance after the
    // communication interface. Listing DataAlt1 before DataAlt0 therefore swaps the expected
    // values to 2 and 1. In the length cases: wTotalLength 73 of 76 leaves the last 7-byte
    // endpoint ending past it, which is refused. 76 bytes received under a claim of 4000 is found,
    // since the walk stops at the bytes received. Receiving only 72 of 76 cuts the last endpoint
    // in half and is refused.
    const Case cases[] = {
        {"the NCM function", Configuration(whole), 0, true, 1514, 1, 2},
        {"the active setting listed first", Configuration(Join({kCommunication, kEthernet, kNcm, kInterrupt, kDataAlt1, kBulkIn,
                                                                kBulkOut, kDataAlt0})), 0, true, 1514, 2, 1},
        {"no Ethernet descriptor though the NCM one comes twice",
         Configuration(Join({kCommunication, kNcm, kNcm, kInterrupt, kDataAlt0, kDataAlt1})), 0, false, 0, 0, 0},
        {"no active data setting", Configuration(Join({kCommunication, kEthernet, kNcm, kInterrupt, kDataAlt0})), 0, false, 0,
         0, 0},
        {"a descriptor of length 0", Configuration(zeroLength), 0, false, 0, 0, 0},
        {"a descriptor running past wTotalLength", Configuration(whole, static_cast<int>(9 + whole.size() - 3)), 0, false, 0,
         0, 0},
        {"wTotalLength past the bytes received", Configuration(whole, 4000), 9 + whole.size(), true, 1514, 1, 2},
        {"cut off inside a descriptor", Configuration(whole), 9 + whole.size() - 4, false, 0, 0, 0},
        {"an Ethernet descriptor too short for its fields", Configuration(shortEthernet), 0, false, 0, 0, 0},
        {"a configuration header only", Configuration({}), 0, false, 0, 0, 0},
        {"less than a header", {9, 2, 9}, 0, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The buffer holds only the received bytes, and ConfigDescriptorLength carries that count,
        // independent of wTotalLength.
        std::vector<UCHAR> bytes(c.Bytes.begin(),
                                 c.Bytes.begin() + static_cast<std::ptrdiff_t>(c.Received != 0 ? c.Received : c.Bytes.size()));
        // NcmParseConfiguration is called directly on a zeroed context, with only the descriptor
        // pointer and length set.
        x9trzvncm::DEVICE_CONTEXT context{};
        context.ConfigDescriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
        context.ConfigDescriptorLength = static_cast<ULONG>(bytes.size());
        const NTSTATUS status = x9trzvncm::NcmParseConfiguration(&context);
        EXPECT_EQ(NT_SUCCESS(status), c.Found);
        if (c.Found) {
            EXPECT_EQ(context.MaxSegmentSize, c.MaxSegmentSize);
            EXPECT_EQ(context.CommInterfaceIndex, 0);
            EXPECT_EQ(context.DataAlt0Index, c.DataAlt0Index);
            EXPECT_EQ(context.DataAlt1Index, c.DataAlt1Index);
        } else {
            // Every failed walk reports STATUS_UNSUCCESSFUL.
            EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
        }
    }
}

// The NCM function with class-specific descriptors of no meaning to the
// adapter added until the configuration is Total bytes long, as a raw
// profile; string 4 is its MAC address.
nlohmann::json PaddedNetworkProfile(std::size_t total)
{
    // The header and union descriptors, plus fillers with subtype 0xFE, make the descriptor set
    // long enough without changing what the adapter looks for.
    const std::vector<UCHAR> header{5, 0x24, 0x00, 0x10, 0x01};
    const std::vector<UCHAR> unionDescriptor{5, 0x24, 0x06, 0, 1};
    const auto tail = Join({kInterrupt, kDataAlt0, kDataAlt1, kBulkIn, kBulkOut});
    std::vector<UCHAR> body = Join({kCommunication, header, unionDescriptor, kEthernet, kNcm});
    // Body and tail take 38 + 39 bytes, so 4096 leaves 4096 − 9 − 77 = 4010 bytes of filler. Total
    // must exceed 86, or this size_t subtraction wraps.
    std::size_t padding = total - 9 - body.size() - tail.size();
    while (padding > 0) {
        // The last two fillers share what is left, so that none is shorter than 3 bytes.
        const std::size_t length = padding > 255 ? (padding - 255 < 3 ? 200 : 255) : padding;
        body.push_back(static_cast<UCHAR>(length));
        body.push_back(0x24);
        body.push_back(0xFE);
        // Zero bytes fill the filler after its 3-byte head of length, 0x24 and 0xFE.
        body.insert(body.end(), length - 3, 0);
        padding -= length;
    }
    body.insert(body.end(), tail.begin(), tail.end());
    std::string hex;
    // The raw profile carries the configuration as text, two hex digits and a space per byte, with
    // wTotalLength set to the real size. The 4-byte buffer fits "XX " plus its terminator.
    for (UCHAR byte : Configuration(body)) {
        char text[4];
        std::snprintf(text, sizeof(text), "%02X ", byte);
        hex += text;
    }
    return {{"vendor", "0x0abc"},
            {"product", "0x1d2f"},
            {"deviceClass", {"0x02", "0x00", "0x00"}},
            {"strings", {{"manufacturer", "X9TR Devices"}, {"product", "X9TR Handset"}, {"serialNumber", "N001"},
                         {"4", "0A1B2C3D4E5F"}}},
            {"configuration", hex}};
}

TEST(NcmConfigurationWalk, AConfigurationLongerThanItsBufferIsRefusedWhole)
{
    struct Case {
        std::size_t Total;
        bool Accepted;
    };
    // 4096 bytes is the largest configuration accepted. Anything longer is refused outright rather
    // than read in part.
    for (const Case& c : {Case{4096, true}, Case{4097, false}, Case{8000, false}}) {
        SCOPED_TRACE(c.Total);
        NcmWorld world;
        const std::size_t handset = world.Plug(PaddedNetworkProfile(c.Total));
        ASSERT_NE(world.Adapter(handset), nullptr);
        EXPECT_EQ(world.Adapter(handset)->InitStatus(), c.Accepted ? NDIS_STATUS_SUCCESS : kRefused);
    }
}

// After plug-in all eight reads are pending. A ninth submit finds no free carrier and fails
// without sending anything.
TEST(NcmCarriers, AllEightReadsInFlightAndNoMore)
{
    NcmWorld world;
    const std::size_t handset = world.PlugDefault();
    auto& device = world.Device(handset);
    const UCHAR bulkIn = world.BulkIn(handset);
    ASSERT_EQ(device.PendingTransfers(bulkIn), 8u);
    auto& context = world.Context(handset);
    EXPECT_EQ(context.ReadsOutstanding, 8);
    const WDFDEVICE wdfDevice = world.Record(handset).Device;
    EXPECT_EQ(world.AsDriver([&] { return x9trzvncm::NcmSubmitRead(wdfDevice); }), STATUS_UNSUCCESSFUL);
    // Settling lets any transfer the failed submit might have started reach the handset before the
    // pending count is checked again.
    world.Box().Settle();
    EXPECT_EQ(device.PendingTransfers(bulkIn), 8u) << "nothing more was sent";

    // Reads disabled: refused before a carrier is looked for.
    context.ReadsEnabled = FALSE;
    // With reads disabled, the submit fails with STATUS_DEVICE_NOT_CONNECTED before any carrier is
    // looked for. The flag is set back afterwards so the world stays as it was plugged.
    EXPECT_EQ(world.AsDriver([&] { return x9trzvncm::NcmSubmitRead(wdfDevice); }), STATUS_DEVICE_NOT_CONNECTED);
    context.ReadsEnabled = TRUE;
}

TEST(NcmCarriers, AFailedReadStopsTheDataPathAndACancelledOneDoesNot)
{
    NcmWorld world;
    const std::size_t handset = world.PlugDefault();
    auto& device = world.Device(handset);
    const UCHAR bulkIn = world.BulkIn(handset);
    auto& context = world.Context(handset);

    // A stop cancels the reads: their carriers come back, Running stays.
    world.AsDriver([&] { WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(context.BulkInPipe), WdfIoTargetCancelSentIo); return 0; });
    world.Box().Settle();
    EXPECT_EQ(context.ReadsOutstanding, 0);
    EXPECT_TRUE(context.Running);
    EXPECT_TRUE(x9trzvncm::NcmIsReady(&world.Record(handset)));
    // The target must be started again before NcmSubmitReads; that call then puts all eight
    // carriers back in flight.
    world.AsDriver([&] {
        WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(context.BulkInPipe));
        x9trzvncm::NcmSubmitReads(&world.Record(handset));
        return 0;
    });
    ASSERT_EQ(device.PendingTransfers(bulkIn), 8u);

    // A read that fails otherwise: Running and reads go off, the adapter is not ready.
    device.FailNext(bulkIn, USBD_STATUS_STALL_PID);
    world.Box().Settle();
    EXPECT_FALSE(context.Running);
    EXPECT_FALSE(context.ReadsEnabled);
    EXPECT_FALSE(x9trzvncm::NcmIsReady(&world.Record(handset)));
    auto& bound = world.Bound(handset);
    bound.Send({ListOf({Frame(60, 1), Frame(60, 2)})});
    ASSERT_EQ(bound.Completions().size(), 1u);
    EXPECT_EQ(bound.Completions()[0].Status, NDIS_STATUS_SEND_ABORTED);
    EXPECT_EQ(world.Record(handset).TxErrors, 2u);
}

// NcmUsbStop refuses actions 0, 1 and 7 and keeps Running. Action 5 only clears Running and leaves
// the reads pending. Action 6 disables reads and writes and cancels all eight reads. A start from
// NdisDeviceStateMaximum turns all three flags back on.
TEST(NcmUsbStartStop, TheActions)
{
    NcmWorld world;
    const std::size_t handset = world.PlugDefault();
    auto& device = world.Device(handset);
    const UCHAR bulkIn = world.BulkIn(handset);
    auto& context = world.Context(handset);
    const WDFDEVICE wdfDevice = world.Record(handset).Device;

    EXPECT_EQ(world.AsDriver([&] { return x9trzvncm::NcmUsbStart(wdfDevice, NdisDeviceStateD0); }), STATUS_SUCCESS);
    for (ULONG refused : {0u, 1u, 7u}) {
        EXPECT_EQ(world.AsDriver([&] { return x9trzvncm::NcmUsbStop(wdfDevice, refused); }), STATUS_UNSUCCESSFUL)
            << "action " << refused;
        EXPECT_TRUE(context.Running);
    }
    EXPECT_EQ(world.AsDriver([&] { return x9trzvncm::NcmUsbStop(wdfDevice, 5); }), STATUS_SUCCESS);
    EXPECT_FALSE(context.Running);
    EXPECT_TRUE(context.ReadsEnabled) << "action 5 only clears Running";
    EXPECT_EQ(device.PendingTransfers(bulkIn), 8u);

    EXPECT_EQ(world.AsDriver([&] { return x9trzvncm::NcmUsbStop(wdfDevice, 6); }), STATUS_SUCCESS);
    EXPECT_FALSE(context.ReadsEnabled);
    EXPECT_FALSE(context.WritesEnabled);
    EXPECT_EQ(context.ReadsOutstanding, 0);
    EXPECT_EQ(device.PendingTransfers(bulkIn), 0u);

    // From "not started" (5): the connection is checked, the pipes reset and started.
    EXPECT_EQ(world.AsDriver([&] { return x9trzvncm::NcmUsbStart(wdfDevice, NdisDeviceStateMaximum); }), STATUS_SUCCESS);
    EXPECT_TRUE(context.Running);
    EXPECT_TRUE(context.ReadsEnabled);
    EXPECT_TRUE(context.WritesEnabled);
}

} // namespace
} // namespace x9tr::test
