// The simulated handset on the cable: what it answers on the default pipe
// (descriptors, chapter 9 requests, class and vendor requests) and how its
// bulk and interrupt transfers end (packets, halts, failures, abort, unplug).
#include "handset/default_handset.h"
#include "handset/handset.h"
#include "platform/platform.h"
#include "platform/usb/usb100.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using handset::Handset;
using platform::usb::ControlAnswer;
using platform::usb::TransferAnswer;
using Bytes = std::vector<std::byte>;

// Request-type bytes built from the USB macros. Their type bits stay zero, which makes them
// standard requests. The OUT forms for interface and endpoint give only the recipient because
// host-to-device is the zero direction bit, the same value kStandardOut spells out.
constexpr UCHAR kStandardIn = BMREQUEST_DEVICE_TO_HOST;
constexpr UCHAR kStandardOut = BMREQUEST_HOST_TO_DEVICE;
constexpr UCHAR kInterfaceIn = BMREQUEST_DEVICE_TO_HOST | BMREQUEST_TO_INTERFACE;
constexpr UCHAR kInterfaceOut = BMREQUEST_TO_INTERFACE;
constexpr UCHAR kEndpointIn = BMREQUEST_DEVICE_TO_HOST | BMREQUEST_TO_ENDPOINT;
constexpr UCHAR kEndpointOut = BMREQUEST_TO_ENDPOINT;

// The default handset's endpoints.
constexpr UCHAR kModemIn = 0x82;
// Endpoint number 2 in the OUT direction. It shares its number with kModemIn and differs only in
// bit 7, so the halt test can show that the two directions halt separately.
constexpr UCHAR kModemOut = 0x02;
// IN endpoint 5. It exists only while interface kNetworkData is in alternate setting 1, so
// transfers to it stall in setting 0.
constexpr UCHAR kNetworkIn = 0x85;
// IN endpoint 6, a second IN endpoint used where a test must show that work on kModemIn leaves
// another endpoint's transfers alone.
constexpr UCHAR kVendorIn = 0x86;
constexpr UCHAR kNetworkData = 4; // interface whose alternate setting 1 has the bulk pair

// Each int is cast to one byte, so callers pass values 0 to 255 or character literals such as 'O'.
Bytes Of(std::initializer_list<int> values)
{
    Bytes bytes;
    for (int v : values) {
        bytes.push_back(static_cast<std::byte>(v));
    }
    return bytes;
}

// Bytes 0, 1, 2, ... so that a slice shows where it came from.
Bytes Counting(std::size_t count, std::size_t from = 0)
{
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The mask wraps the count every 256 bytes. For example, Counting(3, 254) gives 254, 255,
        // 0, so a slice fed at an offset still matches Counting with the same start.
        bytes[i] = static_cast<std::byte>((from + i) & 0xFF);
    }
    return bytes;
}

// Reads a string descriptor's body as little-endian UTF-16 units from byte 2 on, skipping bLength
// and bDescriptorType. Because the loop needs both bytes of a unit, an odd trailing byte is
// dropped. A 5-byte descriptor yields one unit, from bytes 2 and 3.
std::u16string TextOf(const Bytes& descriptor)
{
    std::u16string text;
    for (std::size_t i = 2; i + 1 < descriptor.size(); i += 2) {
        text.push_back(static_cast<char16_t>(std::to_integer<unsigned>(descriptor[i]) |
                                             std::to_integer<unsigned>(descriptor[i + 1]) << 8));
    }
    return text;
}

// Where a transfer's end lands; empty until the dispatcher delivers it.
using Landing = std::shared_ptr<std::optional<TransferAnswer>>;

// The landing is shared by the test and the completion callback, so it outlives whichever one
// finishes first. An OUT transfer passes its bytes in out with inLength 0, and an IN transfer
// passes an empty out.
Landing Submit(Handset& device, UCHAR endpoint, std::size_t inLength, Bytes out = {})
{
    auto landing = std::make_shared<std::optional<TransferAnswer>>();
    device.SubmitTransfer(endpoint, std::move(out), inLength, [landing](TransferAnswer answer) {
        // A second completion of the same transfer fails the test here instead of silently
        // overwriting the first answer.
        EXPECT_FALSE(landing->has_value()) << "a transfer ended twice";
        *landing = std::move(answer);
    });
    return landing;
}

ControlAnswer Request(Handset& device, UCHAR type, UCHAR request, USHORT value, USHORT index, USHORT length,
                      const Bytes& data = {})
{
    // The setup packet's fields are in wire order: bmRequestType, bRequest, wValue, wIndex,
    // wLength. data is the OUT data stage only.
    return device.Control(USB_DEFAULT_PIPE_SETUP_PACKET{type, request, value, index, length}, data);
}

ControlAnswer GetDescriptor(Handset& device, UCHAR type, UCHAR index, USHORT length)
{
    // wValue carries the descriptor type in its high byte and the index in its low byte, so string
    // 2 is 0x0302. wIndex, the language ID for strings, is always sent as 0.
    return Request(device, kStandardIn, USB_REQUEST_GET_DESCRIPTOR, static_cast<USHORT>(type << 8 | index), 0,
                   length);
}

handset::Profile FullSpeedDefault()
{
    std::string json(handset::DefaultHandsetJson());
    // Only the first occurrence of "high" with its quotes (6 characters) is replaced. If the JSON
    // had none, find would return npos and std::string::replace would throw std::out_of_range.
    const auto at = json.find("\"high\"");
    json.replace(at, 6, "\"full\"");
    return handset::ParseProfile(json, "full-speed handset");
}

// Given the default handset on a machine of its own.
class HandsetTest : public testing::Test {
protected:
    // The profile defaults to the standard handset. FullSpeedHandsetTest passes another one
    // through this constructor.
    explicit HandsetTest(handset::Profile profile = handset::DefaultHandsetProfile()) : device(std::move(profile)) {}

    ControlAnswer Request(UCHAR type, UCHAR request, USHORT value, USHORT index, USHORT length,
                          const Bytes& data = {})
    {
        // The leading :: reaches the free Request; an unqualified call would resolve to this
        // member again.
        return ::Request(device, type, request, value, index, length, data);
    }
    // Selects configuration value 1. An ASSERT inside this void helper returns only from the
    // helper, so a caller that must stop on failure cannot count on it.
    void Configure() { ASSERT_EQ(Request(kStandardOut, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0).Status, USBD_STATUS_SUCCESS); }
    // Transfer ends are delivered only when the dispatcher runs, so a landing stays empty until
    // Run is called.
    void Run() { world.Dispatcher().RunUntilIdle(); }

    // world is declared before device, so it is constructed first and destroyed after the handset.
    platform::Platform world;
    Handset device;
};

class FullSpeedHandsetTest : public HandsetTest {
protected:
    // Same fixture with the profile's speed switched to full, which gives the modem's bulk
    // endpoints 64-byte packets.
    FullSpeedHandsetTest() : HandsetTest(FullSpeedDefault()) {}
};

TEST_F(HandsetTest, GetDescriptorAnswersAtMostWLength)
{
    // The whole configuration's length as the profile holds it. A wLength of 0xFFFF must return
    // exactly this many bytes.
    const std::size_t total = device.GetProfile().Configuration.size();
    struct Case {
        const char* Name;
        UCHAR Type;
        UCHAR Index;
        USHORT Length;
        std::size_t Expected;
    } cases[] = {
        {"device, first 8 bytes as at enumeration", USB_DEVICE_DESCRIPTOR_TYPE, 0, 8, 8},
        {"device, more than it has", USB_DEVICE_DESCRIPTOR_TYPE, 0, 255, 18},
        {"device, nothing asked", USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 0},
        {"configuration header", USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 9, 9},
        {"configuration cut inside a descriptor", USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 100, 100},
        {"whole configuration", USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0xFFFF, total},
        {"language table", USB_STRING_DESCRIPTOR_TYPE, 0, 255, 4},
        {"string header only", USB_STRING_DESCRIPTOR_TYPE, 2, 2, 2},
        {"string cut in a character", USB_STRING_DESCRIPTOR_TYPE, 2, 5, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Every case compares its answer with the same descriptor fetched whole. A cut answer must
        // be a prefix of it, never different or padded bytes.
        const ControlAnswer whole = GetDescriptor(device, c.Type, c.Index, 0xFFFF);
        const ControlAnswer answer = GetDescriptor(device, c.Type, c.Index, c.Length);
        ASSERT_EQ(answer.Status, USBD_STATUS_SUCCESS);
        // The expected sizes follow from the descriptor lengths. The device descriptor has 18
        // bytes, so asking for 255 gets 18, while asking for 8 or 0 gets exactly that.
        ASSERT_EQ(answer.Data.size(), c.Expected);
        EXPECT_TRUE(std::equal(answer.Data.begin(), answer.Data.end(), whole.Data.begin()));
    }
}

TEST_F(HandsetTest, StringDescriptorsAreUtf16WithTheirLength)
{
    // Language table: bLength 4, type 3, then the single LANGID 0x0409 in little-endian order.
    EXPECT_EQ(GetDescriptor(device, USB_STRING_DESCRIPTOR_TYPE, 0, 255).Data, Of({0x04, 0x03, 0x09, 0x04}));

    struct Case {
        UCHAR Index;
        std::u16string Text;
    } cases[] = {
        {1, u"X9TR Devices"}, {2, u"X9TR Handset"}, {3, u"X9TR0001"},
        // Indexes the profile gives no text for.
        {42, u"String 42"}, {255, u"String 255"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Index);
        const Bytes descriptor = GetDescriptor(device, USB_STRING_DESCRIPTOR_TYPE, c.Index, 255).Data;
        ASSERT_GE(descriptor.size(), 2u);
        // wLength 255 covers these descriptors, so bLength must equal the number of bytes actually
        // returned.
        EXPECT_EQ(std::to_integer<std::size_t>(descriptor[0]), descriptor.size());
        EXPECT_EQ(std::to_integer<UCHAR>(descriptor[1]), USB_STRING_DESCRIPTOR_TYPE);
        EXPECT_EQ(TextOf(descriptor), c.Text);
    }
}

TEST(HandsetStrings, LongTextIsCutToWholeCharactersWithinOneByteOfLength)
{
    platform::Platform world;
    // A string descriptor's bLength is one byte. The most text that fits is (254 - 2) / 2 = 126
    // UTF-16 units, and this product string is much longer than that.
    std::string product(125, 'p');
    product += "\xF0\x9F\x93\xB1"; // one character outside the BMP: a surrogate pair across units 125 and 126
    product += std::string(100, 'q');
    Handset device(handset::ParseProfile(
        R"({"vendor": 1, "product": 2, "strings": {"product": ")" + product + R"("}, "functions": []})", "long"));
    const Bytes descriptor = GetDescriptor(device, USB_STRING_DESCRIPTOR_TYPE, 2, 0xFFFF).Data;
    // 126 units would end in half a pair, so the cut comes before it.
    ASSERT_EQ(descriptor.size(), 2u + 2u * 125u);
    // 2 + 2 * 125 = 252, one byte under the largest even length of 254. This is the "within one
    // byte" in the test's name.
    EXPECT_EQ(std::to_integer<std::size_t>(descriptor[0]), descriptor.size());
    EXPECT_EQ(TextOf(descriptor), std::u16string(125, u'p'));
}

TEST_F(HandsetTest, RequestsTheHandsetDoesNotServeStall)
{
    struct Case {
        const char* Name;
        UCHAR Type;
        UCHAR Request;
        USHORT Value;
        USHORT Index;
    } cases[] = {
        {"device qualifier", kStandardIn, USB_REQUEST_GET_DESCRIPTOR, USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE << 8, 0},
        {"other-speed configuration", kStandardIn, USB_REQUEST_GET_DESCRIPTOR,
         USB_OTHER_SPEED_CONFIGURATION_DESCRIPTOR_TYPE << 8, 0},
        {"a second configuration", kStandardIn, USB_REQUEST_GET_DESCRIPTOR, USB_CONFIGURATION_DESCRIPTOR_TYPE << 8 | 1, 0},
        {"GET_DESCRIPTOR of an interface", kInterfaceIn, USB_REQUEST_GET_DESCRIPTOR, 0x2200, 0},
        {"GET_DESCRIPTOR sent host-to-device", kStandardOut, USB_REQUEST_GET_DESCRIPTOR, 0x0100, 0},
        {"SET_DESCRIPTOR", kStandardOut, USB_REQUEST_SET_DESCRIPTOR, 0x0100, 0},
        {"SET_ADDRESS past 127", kStandardOut, USB_REQUEST_SET_ADDRESS, 128, 0},
        {"TEST_MODE", kStandardOut, USB_REQUEST_SET_FEATURE, 2, 0x0100},
        {"a feature of an interface", kInterfaceOut, USB_REQUEST_SET_FEATURE, 0, 0},
        {"reserved request type", 0x60, 0x00, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Every case asks for 64 bytes, so an empty answer shows the stall sent no partial data.
        // SET_ADDRESS 128 is past the 7-bit address range, and 0x60 sets both request-type bits,
        // the reserved type.
        const ControlAnswer answer = Request(c.Type, c.Request, c.Value, c.Index, 64);
        EXPECT_EQ(answer.Status, USBD_STATUS_STALL_PID);
        EXPECT_TRUE(answer.Data.empty());
    }
}

TEST_F(HandsetTest, DeviceStateRequests)
{
    EXPECT_EQ(Request(kStandardOut, USB_REQUEST_SET_ADDRESS, 7, 0, 0).Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(device.Address(), 7);
    // bmAttributes 0xC0: self-powered; remote wake-up follows SET/CLEAR_FEATURE.
    EXPECT_EQ(Request(kStandardIn, USB_REQUEST_GET_STATUS, 0, 0, 2).Data, Of({0x01, 0x00}));
    // Feature selector 1 with the device as recipient is remote wake-up. Setting it turns 0x01
    // into 0x03, and clearing it turns it back.
    EXPECT_EQ(Request(kStandardOut, USB_REQUEST_SET_FEATURE, 1, 0, 0).Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(Request(kStandardIn, USB_REQUEST_GET_STATUS, 0, 0, 2).Data, Of({0x03, 0x00}));
    EXPECT_EQ(Request(kStandardOut, USB_REQUEST_CLEAR_FEATURE, 1, 0, 0).Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(Request(kStandardIn, USB_REQUEST_GET_STATUS, 0, 0, 2).Data, Of({0x01, 0x00}));
    EXPECT_EQ(device.DeviceSpeed(), platform::usb::Speed::High);
    EXPECT_TRUE(device.ReportsUniqueId());
}

TEST_F(HandsetTest, SetConfigurationTakesZeroOrTheConfigurationsValue)
{
    struct Case {
        USHORT Value;
        USBD_STATUS Status;
        UCHAR After; // starting from configuration 1
    } cases[] = {
        {1, USBD_STATUS_SUCCESS, 1},
        {0, USBD_STATUS_SUCCESS, 0},
        {2, USBD_STATUS_STALL_PID, 1},
        {0x0101, USBD_STATUS_STALL_PID, 1}, // the high byte is not ignored
        {0xFF, USBD_STATUS_STALL_PID, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Value);
        // Each case starts from configuration 1. A stalled request must therefore leave 1 in
        // place, and value 0 must leave the handset unconfigured.
        Configure();
        // 0x0101 stalls although its low byte is 1, because the whole 16-bit wValue is compared
        // with the configuration's value.
        EXPECT_EQ(Request(kStandardOut, USB_REQUEST_SET_CONFIGURATION, c.Value, 0, 0).Status, c.Status);
        EXPECT_EQ(Request(kStandardIn, USB_REQUEST_GET_CONFIGURATION, 0, 0, 1).Data, Of({c.After}));
        EXPECT_EQ(device.Configuration(), c.After);
    }
}

TEST_F(HandsetTest, SetInterfaceTakesOnlySettingsTheConfigurationHas)
{
    struct Case {
        const char* Name;
        bool Configured;
        USHORT Interface;
        USHORT Alternate;
        USBD_STATUS Status;
        // nullopt means GET_INTERFACE itself stalls, either because nothing is configured or
        // because the interface does not exist.
        std::optional<int> After; // GET_INTERFACE on the interface afterwards
    } cases[] = {
        {"before SET_CONFIGURATION", false, kNetworkData, 1, USBD_STATUS_STALL_PID, std::nullopt},
        {"the NCM data setting", true, kNetworkData, 1, USBD_STATUS_SUCCESS, 1},
        {"a setting past the last", true, kNetworkData, 2, USBD_STATUS_STALL_PID, 0},
        {"the only setting of the modem", true, 0, 0, USBD_STATUS_SUCCESS, 0},
        {"an interface the handset lacks", true, 7, 0, USBD_STATUS_STALL_PID, std::nullopt},
        {"a number past one byte", true, 0x0100 | kNetworkData, 1, USBD_STATUS_STALL_PID, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A fresh handset per case keeps one case's configuration or alternate setting from
        // leaking into the next.
        Handset fresh(handset::DefaultHandsetProfile());
        if (c.Configured) {
            ASSERT_EQ(::Request(fresh, kStandardOut, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0).Status,
                      USBD_STATUS_SUCCESS);
        }
        // 0x0104 stalls although its low byte names the data interface, so the high byte of wIndex
        // is checked too.
        EXPECT_EQ(::Request(fresh, kInterfaceOut, USB_REQUEST_SET_INTERFACE, c.Alternate, c.Interface, 0).Status,
                  c.Status);
        const ControlAnswer current = ::Request(fresh, kInterfaceIn, USB_REQUEST_GET_INTERFACE, 0, c.Interface, 1);
        if (c.After) {
            EXPECT_EQ(current.Data, Of({*c.After}));
        } else {
            EXPECT_EQ(current.Status, USBD_STATUS_STALL_PID);
        }
    }
}

TEST_F(HandsetTest, EndpointsWorkOnlyInTheirConfigurationAndSetting)
{
    // Before SET_CONFIGURATION no endpoint but 0 exists. Halting one stalls, and a transfer
    // submitted to it ends with a stall once the dispatcher runs.
    EXPECT_EQ(Request(kEndpointOut, USB_REQUEST_SET_FEATURE, USB_FEATURE_ENDPOINT_STALL, kModemIn, 0).Status,
              USBD_STATUS_STALL_PID);
    auto early = Submit(device, kModemIn, 512);
    Run();
    ASSERT_TRUE(early->has_value());
    EXPECT_EQ((*early)->Status, USBD_STATUS_STALL_PID);

    Configure();
    auto idle = Submit(device, kNetworkIn, 512); // setting 0 of the data interface has no endpoints
    Run();
    EXPECT_EQ((*idle)->Status, USBD_STATUS_STALL_PID);

    ASSERT_EQ(Request(kInterfaceOut, USB_REQUEST_SET_INTERFACE, 1, kNetworkData, 0).Status, USBD_STATUS_SUCCESS);
    auto waiting = Submit(device, kNetworkIn, 512);
    Run();
    // In setting 1 the endpoint exists but has no data, so the read waits instead of ending.
    EXPECT_FALSE(waiting->has_value());
    // Back to setting 0: the endpoint goes away and its transfer cannot be left hanging.
    ASSERT_EQ(Request(kInterfaceOut, USB_REQUEST_SET_INTERFACE, 0, kNetworkData, 0).Status, USBD_STATUS_SUCCESS);
    // The cancellation, like every transfer end, arrives only through the dispatcher. That is why
    // Run comes before the check.
    Run();
    ASSERT_TRUE(waiting->has_value());
    EXPECT_EQ((*waiting)->Status, USBD_STATUS_CANCELED);
}

TEST_F(HandsetTest, HaltedEndpointFailsTransfersUntilCleared)
{
    Configure();
    auto endpointStatus = [&] { return Request(kEndpointIn, USB_REQUEST_GET_STATUS, 0, kModemIn, 2).Data; };
    // Submitted before the halt, this read must still end with a stall. Halting an endpoint ends
    // its queued transfers as well as new ones.
    auto pending = Submit(device, kModemIn, 512);
    ASSERT_EQ(Request(kEndpointOut, USB_REQUEST_SET_FEATURE, USB_FEATURE_ENDPOINT_STALL, kModemIn, 0).Status,
              USBD_STATUS_SUCCESS);
    // For an endpoint, bit 0 of GET_STATUS is the halt bit.
    EXPECT_EQ(endpointStatus(), Of({0x01, 0x00}));
    auto whileHalted = Submit(device, kModemIn, 512);
    Run();
    EXPECT_EQ((*pending)->Status, USBD_STATUS_STALL_PID);
    EXPECT_EQ((*whileHalted)->Status, USBD_STATUS_STALL_PID);
    // The other direction of the same number is an endpoint of its own.
    auto out = Submit(device, kModemOut, 0, Of({1, 2}));
    Run();
    EXPECT_EQ((*out)->Status, USBD_STATUS_SUCCESS);

    ASSERT_EQ(Request(kEndpointOut, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL, kModemIn, 0).Status,
              USBD_STATUS_SUCCESS);
    EXPECT_EQ(endpointStatus(), Of({0x00, 0x00}));
    auto after = Submit(device, kModemIn, 512);
    // Data fed after the clear reaches the new read. No data was fed while the endpoint was
    // halted.
    device.Feed(kModemIn, Of({0x41}));
    Run();
    EXPECT_EQ((*after)->Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ((*after)->Data, Of({0x41}));

    // A halt the function makes itself lasts until the host clears it, or until it configures again.
    device.Stall(kModemIn);
    // A halt made by the function shows the same way as one the host set.
    EXPECT_TRUE(device.IsHalted(kModemIn));
    // SET_CONFIGURATION clears the halt without a CLEAR_FEATURE.
    Configure();
    EXPECT_FALSE(device.IsHalted(kModemIn));
}

// IN transfers on a bulk endpoint of 64-byte packets, the data fed as
// Counting bytes. Each expected end is a status and a byte count, or none
// when the transfer must still be waiting.
TEST_F(FullSpeedHandsetTest, InTransfersEndOnShortPacketsOrAFullBuffer)
{
    // TransferSize 0 feeds the bytes as one device transfer. Otherwise they are split into device
    // transfers of that size: 150 bytes at 50 each are three 50-byte short packets, which end
    // three reads.
    struct Feed {
        std::size_t Bytes;
        std::size_t TransferSize;
    };
    struct End {
        USBD_STATUS Status;
        std::size_t Bytes;
    };
    struct Case {
        const char* Name;
        std::vector<Feed> Feeds;
        std::vector<std::size_t> Reads;
        std::vector<std::optional<End>> Ends;
        // In the babble case, 100 bytes form packets of 64 and 36. The 32-byte read meets the
        // 64-byte packet, ends with babble and no data, and loses that packet. The next read gets
        // the 36 bytes that start at value 64.
        std::size_t Lost = 0; // bytes of packets lost to babble, before the last read's data
    } cases[] = {
        {"one short packet ends the transfer early", {{10, 0}}, {4096}, {End{USBD_STATUS_SUCCESS, 10}}},
        {"packets then a short one", {{150, 0}}, {4096}, {End{USBD_STATUS_SUCCESS, 150}}},
        {"device transfers split the data", {{150, 50}}, {4096, 4096, 4096},
         {End{USBD_STATUS_SUCCESS, 50}, End{USBD_STATUS_SUCCESS, 50}, End{USBD_STATUS_SUCCESS, 50}}},
        {"whole packets filling the buffer end it", {{128, 0}}, {128}, {End{USBD_STATUS_SUCCESS, 128}}},
        {"whole packets short of the buffer wait", {{128, 0}}, {256}, {std::nullopt}},
        {"a zero-length packet ends them", {{128, 0}, {0, 0}}, {256}, {End{USBD_STATUS_SUCCESS, 128}}},
        {"whole-packet device transfers run together", {{128, 64}, {10, 0}}, {4096}, {End{USBD_STATUS_SUCCESS, 138}}},
        {"a full buffer leaves the rest for the next", {{200, 0}}, {128, 4096},
         {End{USBD_STATUS_SUCCESS, 128}, End{USBD_STATUS_SUCCESS, 72}}},
        {"a packet larger than the room left babbles", {{100, 0}}, {32, 4096},
         {End{USBD_STATUS_BABBLE_DETECTED, 0}, End{USBD_STATUS_SUCCESS, 36}}, 64},
        {"transfers wait for data", {}, {64}, {std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Handset fresh(FullSpeedDefault());
        ASSERT_EQ(::Request(fresh, kStandardOut, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0).Status, USBD_STATUS_SUCCESS);
        std::vector<Landing> landings;
        for (std::size_t length : c.Reads) {
            // All reads are queued before any data is fed, so each packet meets a waiting read in
            // submission order.
            landings.push_back(Submit(fresh, kModemIn, length));
        }
        std::size_t fed = 0;
        for (const Feed& feed : c.Feeds) {
            fresh.Feed(kModemIn, Counting(feed.Bytes, fed), feed.TransferSize);
            // fed carries the running offset, so consecutive feeds continue one count. {128, 64}
            // then {10, 0} yields bytes 0 to 137.
            fed += feed.Bytes;
        }
        Run();
        Bytes received;
        for (std::size_t i = 0; i < landings.size(); ++i) {
            SCOPED_TRACE("read " + std::to_string(i));
            // A read expected to wait must have no answer. One expected to end must have one, and
            // only then are its status and size checked.
            ASSERT_EQ(landings[i]->has_value(), c.Ends[i].has_value());
            if (!c.Ends[i]) {
                continue;
            }
            const TransferAnswer& answer = **landings[i];
            EXPECT_EQ(answer.Status, c.Ends[i]->Status);
            EXPECT_EQ(answer.Data.size(), c.Ends[i]->Bytes);
            // Transferred must agree with the number of bytes handed back, including the babble
            // case's zero.
            EXPECT_EQ(answer.Transferred, answer.Data.size());
            received.insert(received.end(), answer.Data.begin(), answer.Data.end());
        }
        // What arrived is the fed data in order, less what babble lost.
        if (c.Lost == 0) {
            EXPECT_EQ(received, Counting(received.size()));
        } else {
            // With babble, the first surviving byte is Lost, so the received bytes count up from
            // there.
            EXPECT_EQ(received, Counting(received.size(), c.Lost));
        }
        // Ends any read still waiting, as in the nullopt cases, so it completes with device-gone
        // within this iteration.
        fresh.Disconnect();
        Run();
    }
}

TEST_F(HandsetTest, TransfersEndOnlyFromTheDispatcher)
{
    Configure();
    device.Feed(kModemIn, Of({1, 2, 3}));
    // The bytes are already fed, yet the read may not end here: a completion inside SubmitTransfer
    // would reach the caller before it returns.
    auto read = Submit(device, kModemIn, 512); // its data is there already
    auto write = Submit(device, kModemOut, 0, Of({0x41, 0x54, 0x0D}));
    EXPECT_FALSE(read->has_value());
    EXPECT_FALSE(write->has_value());
    // Taken at once: the bytes are the device's as soon as the host sends them.
    EXPECT_EQ(device.OutBytes(kModemOut), Of({0x41, 0x54, 0x0D}));
    Run();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->Data, Of({1, 2, 3}));
    ASSERT_TRUE(write->has_value());
    EXPECT_EQ((*write)->Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ((*write)->Transferred, 3u);

    Submit(device, kModemOut, 0, Of({0x5A}));
    Run();
    // OutTransfers keeps each OUT transfer as its own entry in arrival order, not one joined
    // stream.
    EXPECT_EQ(device.OutTransfers(kModemOut), (std::vector<Bytes>{Of({0x41, 0x54, 0x0D}), Of({0x5A})}));
}

TEST(HandsetOrder, OneEndpointsTransfersEndInOrderUnderAnyShuffle)
{
    for (std::uint64_t shuffle = 1; shuffle <= 16; ++shuffle) {
        SCOPED_TRACE("shuffle " + std::to_string(shuffle));
        // Each seed gives the platform a different shuffle of the dispatcher's work. Order within
        // one endpoint must hold for all 16.
        platform::Platform world(platform::Platform::Options{shuffle});
        Handset device(handset::DefaultHandsetProfile());
        ASSERT_EQ(Request(device, kStandardOut, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0).Status, USBD_STATUS_SUCCESS);
        std::vector<int> modem;
        std::vector<int> vendor;
        for (int i = 0; i < 8; ++i) {
            // Reads on the two endpoints are submitted interleaved, so their completions can mix
            // on the dispatcher while each endpoint keeps its own order.
            for (const auto& target : {std::pair{kModemIn, &modem}, std::pair{kVendorIn, &vendor}}) {
                std::vector<int>* seen = target.second;
                device.SubmitTransfer(target.first, {}, 512, [seen](TransferAnswer answer) {
                    // Records the first byte of each read, or -1 for an empty one. An empty read
                    // would then show up as a wrong entry in the sequence.
                    seen->push_back(answer.Data.empty() ? -1 : std::to_integer<int>(answer.Data[0]));
                });
            }
        }
        for (int i = 0; i < 8; ++i) {
            device.Feed(kModemIn, Of({i}));
            device.Feed(kVendorIn, Of({i}));
        }
        world.Dispatcher().RunUntilIdle();
        const std::vector<int> inOrder{0, 1, 2, 3, 4, 5, 6, 7};
        EXPECT_EQ(modem, inOrder);
        EXPECT_EQ(vendor, inOrder);
    }
}

TEST_F(HandsetTest, FailuresOnDemand)
{
    Configure();
    auto pending = Submit(device, kModemIn, 512);
    // The count of 2 fails the next two transfers to end on this endpoint, starting with the one
    // already pending. The third read, submitted later, is not affected.
    device.FailNext(kModemIn, USBD_STATUS_CRC, 2);
    Run();
    ASSERT_TRUE(pending->has_value()); // a pending transfer is the next to end
    auto second = Submit(device, kModemIn, 512);
    auto third = Submit(device, kModemIn, 512);
    device.Feed(kModemIn, Of({7}));
    Run();
    EXPECT_EQ((*pending)->Status, USBD_STATUS_CRC);
    EXPECT_EQ((*second)->Status, USBD_STATUS_CRC);
    EXPECT_EQ((*third)->Status, USBD_STATUS_SUCCESS);
    // The failed reads took none of the fed bytes, so the single byte 7 reaches the third read.
    EXPECT_EQ((*third)->Data, Of({7})); // the failures did not eat the data

    // With no count given, only the next OUT transfer fails. The next check shows that its byte is
    // not taken by the handset.
    device.FailNext(kModemOut, USBD_STATUS_DEV_NOT_RESPONDING);
    auto lost = Submit(device, kModemOut, 0, Of({1}));
    auto taken = Submit(device, kModemOut, 0, Of({2}));
    Run();
    EXPECT_EQ((*lost)->Status, USBD_STATUS_DEV_NOT_RESPONDING);
    EXPECT_EQ((*taken)->Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(device.OutBytes(kModemOut), Of({2}));

    // On endpoint 0 the failures hit control requests, and a stall lasts one request.
    device.FailNext(0, USBD_STATUS_CRC, 1);
    EXPECT_EQ(GetDescriptor(device, USB_DEVICE_DESCRIPTOR_TYPE, 0, 18).Status, USBD_STATUS_CRC);
    device.Stall(0);
    EXPECT_EQ(GetDescriptor(device, USB_DEVICE_DESCRIPTOR_TYPE, 0, 18).Status, USBD_STATUS_STALL_PID);
    // A stall on endpoint 0 lasts one request: the third GET_DESCRIPTOR gets all 18 bytes.
    EXPECT_EQ(GetDescriptor(device, USB_DEVICE_DESCRIPTOR_TYPE, 0, 18).Data.size(), 18u);
}

TEST_F(HandsetTest, AbortEndsOnlyThatEndpointsTransfers)
{
    Configure();
    // 1024 bytes are two whole 512-byte packets at the default high speed. With no short packet,
    // the 4096-byte read takes both and keeps waiting.
    device.Feed(kModemIn, Counting(512 * 2)); // whole packets: the read takes them and keeps waiting
    auto partly = Submit(device, kModemIn, 4096);
    auto next = Submit(device, kModemIn, 4096);
    auto other = Submit(device, kVendorIn, 512);
    // Cancels the partly filled read and the read queued behind it on kModemIn. The pending read
    // on kVendorIn is left queued.
    device.AbortTransfers(kModemIn);
    Run();
    EXPECT_EQ((*partly)->Status, USBD_STATUS_CANCELED);
    EXPECT_EQ((*partly)->Data, Counting(512 * 2)); // what had arrived is handed back
    EXPECT_EQ((*next)->Status, USBD_STATUS_CANCELED);
    EXPECT_FALSE(other->has_value());
    EXPECT_EQ(device.PendingTransfers(kVendorIn), 1u);
}

TEST_F(HandsetTest, DisconnectEndsEverythingAndEverythingAfter)
{
    Configure();
    auto modem = Submit(device, kModemIn, 512);
    auto vendor = Submit(device, kVendorIn, 512);
    // After this, feeds are dropped, and new transfers and control requests all end with
    // device-gone.
    device.Disconnect();
    device.Feed(kModemIn, Of({1}));
    // Submitted after the unplug, this write still ends through the dispatcher with device-gone.
    // The following check shows its bytes are not recorded.
    auto later = Submit(device, kModemOut, 0, Of({1}));
    Run();
    EXPECT_EQ((*modem)->Status, USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ((*vendor)->Status, USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ((*later)->Status, USBD_STATUS_DEVICE_GONE);
    EXPECT_TRUE(device.OutTransfers(kModemOut).empty());
    const ControlAnswer answer = GetDescriptor(device, USB_DEVICE_DESCRIPTOR_TYPE, 0, 18);
    EXPECT_EQ(answer.Status, USBD_STATUS_DEVICE_GONE);
    EXPECT_TRUE(answer.Data.empty());
    EXPECT_FALSE(device.IsConnected());
}

TEST_F(HandsetTest, ClassAndVendorRequestsAreLoggedAndAnsweredByHooks)
{
    constexpr UCHAR kClassOut = BMREQUEST_CLASS | BMREQUEST_TO_INTERFACE;
    constexpr UCHAR kClassIn = BMREQUEST_DEVICE_TO_HOST | BMREQUEST_CLASS | BMREQUEST_TO_INTERFACE;
    constexpr UCHAR kVendorInType = BMREQUEST_DEVICE_TO_HOST | BMREQUEST_VENDOR;
    // Seven bytes: the rate 115200 as a little-endian 32-bit value, then stop bits, parity and
    // data bits.
    const Bytes lineCoding = Of({0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x08}); // 115200 8N1

    // No hook: the ACM function on interface 0 keeps the line coding it is
    // given; an interface with nothing behind it answers success with no data.
    EXPECT_EQ(Request(kClassOut, 0x20, 0, 0, 7, lineCoding).Status, USBD_STATUS_SUCCESS);
    const ControlAnswer unhooked = Request(kClassIn, 0x21, 0, 0, 7);
    EXPECT_EQ(unhooked.Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(unhooked.Data, lineCoding);
    // Interface 5 has no function behind it, so a class IN request there succeeds with no data.
    EXPECT_TRUE(Request(kClassIn, 0x21, 0, 5, 7).Data.empty());

    device.SetClassRequestHandler(0, [](const USB_DEFAULT_PIPE_SETUP_PACKET& setup, std::span<const std::byte>) {
        // The hook answers GET_LINE_CODING with 10 bytes, which the handset then cuts to the
        // request's wLength. Every other request on interface 0 gets a stall.
        return setup.bRequest == 0x21 ? ControlAnswer{USBD_STATUS_SUCCESS, Counting(10)}
                                      : ControlAnswer{USBD_STATUS_STALL_PID, {}};
    });
    EXPECT_EQ(Request(kClassIn, 0x21, 0, 0, 7).Data, Counting(7)); // cut to wLength
    EXPECT_EQ(Request(kClassOut, 0x22, 3, 0, 0).Status, USBD_STATUS_STALL_PID);
    EXPECT_EQ(Request(kClassIn, 0x21, 0, 2, 7).Data, Bytes{}); // another interface's requests are not its own
    EXPECT_EQ(Request(kVendorInType, 0x01, 0x1234, 0x0005, 4).Status, USBD_STATUS_SUCCESS);

    const auto log = device.ClassAndVendorRequests();
    ASSERT_EQ(log.size(), 7u);
    EXPECT_EQ(log[0].Setup.bmRequestType, kClassOut);
    EXPECT_EQ(log[0].Setup.bRequest, 0x20);
    EXPECT_EQ(log[0].Setup.wLength, 7);
    EXPECT_EQ(log[0].Data, lineCoding);
    EXPECT_TRUE(log[1].Data.empty()); // an IN request has no data stage to log
    EXPECT_EQ(log[6].Setup.bmRequestType, kVendorInType);
    EXPECT_EQ(log[6].Setup.wValue, 0x1234);
    EXPECT_EQ(log[6].Setup.wIndex, 0x0005);

    // Removing the hook returns interface 0 to the ACM function. SET_CONTROL_LINE_STATE with
    // wValue 3 is then stored there.
    device.SetClassRequestHandler(0, nullptr);
    EXPECT_EQ(Request(kClassOut, 0x22, 3, 0, 0).Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(device.Acm()->ControlLineState(), 3);
}

TEST_F(HandsetTest, HooksMayFeedTheHandset)
{
    Configure();
    // A modem that answers every command with OK, as the function's own code will.
    device.SetOutHandler(kModemOut, [this](std::span<const std::byte>) { device.Feed(kModemIn, Of({'O', 'K'})); });
    auto read = Submit(device, kModemIn, 512);
    Submit(device, kModemOut, 0, Of({'A', 'T', '\r'}));
    Run();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->Data, Of({'O', 'K'}));
}

} // namespace
