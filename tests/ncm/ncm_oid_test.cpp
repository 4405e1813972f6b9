// The network stack's OID requests: every query's answer and size, short
// buffers, the sets, the OIDs and request types refused, and the statistics
// after frames went both ways.
#include "tests/ncm/ncm_world.h"
#include "tests/support/bytes.h"

#include <gtest/gtest.h>

#include <cstring>

namespace x9tr::test {
namespace {

// Expected answers are compared as raw bytes, so each ULONG answer is written as its 4 bytes in
// memory order, and an answer of any other size cannot match.
Bytes Long(ULONG value) { return BytesOf(value); }

// Reads a query's answer back as a T. The size check is an EXPECT, so a wrong-sized answer is
// reported as a failure but the test still goes on with whatever ValueOf makes of those bytes.
template <class T>
T As(const Bytes& bytes)
{
    EXPECT_EQ(bytes.size(), sizeof(T));
    return ValueOf<T>(bytes);
}

// Every fixed-size answer must come back exactly as large as its value, even though the buffer
// offered is 64 bytes. The structured answers are checked field by field.
TEST(NcmOid, QueriesAnswerTheirValueInTheirSize)
{
    NcmWorld world;
    const std::size_t handset = world.Plug(NetworkOnlyProfile("N001"));
    auto& bound = world.Bound(handset);
    struct Case {
        NDIS_OID Oid;
        Bytes Answer;
    };
    // The vendor ID expected below, 0x0A1B2C, is the first three bytes of this address read as one
    // number.
    const Bytes mac = {std::byte{0x0A}, std::byte{0x1B}, std::byte{0x2C}, std::byte{0x3D}, std::byte{0x4E}, std::byte{0x5F}};
    // sizeof counts the terminating NUL, so the expected description is 14 bytes with the NUL as
    // its last byte.
    const char description[] = "Ostrel CdcNcm";
    // The maximum total size of 1514 is the 1500-byte maximum frame plus the 14-byte Ethernet
    // header, and the transmit and receive block sizes match it. The permanent and current
    // addresses are the same six bytes.
    const Case cases[] = {
        {OID_GEN_HARDWARE_STATUS, Long(NdisHardwareStatusReady)},
        {OID_GEN_MEDIA_SUPPORTED, Long(NdisMedium802_3)},
        {OID_GEN_MEDIA_IN_USE, Long(NdisMedium802_3)},
        {OID_GEN_MAXIMUM_LOOKAHEAD, Long(1500)},
        {OID_GEN_MAXIMUM_FRAME_SIZE, Long(1500)},
        {OID_GEN_TRANSMIT_BUFFER_SPACE, Long(0x2F500)},
        {OID_GEN_RECEIVE_BUFFER_SPACE, Long(0x2F500)},
        {OID_GEN_TRANSMIT_BLOCK_SIZE, Long(1514)},
        {OID_GEN_RECEIVE_BLOCK_SIZE, Long(1514)},
        {OID_GEN_VENDOR_ID, Long(0x0A1B2C)},
        {OID_GEN_VENDOR_DESCRIPTION, Bytes(reinterpret_cast<const std::byte*>(description),
                                           reinterpret_cast<const std::byte*>(description) + sizeof(description))},
        {OID_GEN_CURRENT_PACKET_FILTER, Long(0x2F)},
        {OID_GEN_CURRENT_LOOKAHEAD, Long(1500)},
        {OID_GEN_MAXIMUM_TOTAL_SIZE, Long(1514)},
        {OID_GEN_PROTOCOL_OPTIONS, Long(0)},
        {OID_GEN_MEDIA_CONNECT_STATUS, Long(NdisMediaStateConnected)},
        {OID_GEN_MAXIMUM_SEND_PACKETS, Long(128)},
        {OID_GEN_VENDOR_DRIVER_VERSION, Long(0x00010000)},
        {OID_GEN_TRANSMIT_QUEUE_LENGTH, Long(0)},
        {OID_802_3_PERMANENT_ADDRESS, mac},
        {OID_802_3_CURRENT_ADDRESS, mac},
        {OID_802_3_MAXIMUM_LIST_SIZE, Long(0)},
        {OID_802_3_MAC_OPTIONS, Long(0)},
        {OID_802_3_RCV_ERROR_ALIGNMENT, Long(0)},
        {OID_802_3_XMIT_ONE_COLLISION, Long(0)},
        {OID_802_3_XMIT_MORE_COLLISIONS, Long(0)},
        {OID_802_3_XMIT_DEFERRED, Long(0)},
        {OID_802_3_XMIT_MAX_COLLISIONS, Long(0)},
        {OID_802_3_RCV_OVERRUN, Long(0)},
        {OID_802_3_XMIT_UNDERRUN, Long(0)},
        {OID_802_3_XMIT_HEARTBEAT_FAILURE, Long(0)},
        {OID_802_3_XMIT_TIMES_CRS_LOST, Long(0)},
        {OID_802_3_XMIT_LATE_COLLISIONS, Long(0)},
        {OID_PNP_QUERY_POWER, Long(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::net::OidName(c.Oid));
        // For each of these OIDs, the statistics request type must give the same answer as an
        // ordinary query, so both types are tried on every OID.
        for (NDIS_REQUEST_TYPE type : {NdisRequestQueryInformation, NdisRequestQueryStatistics}) {
            // The input is empty and the 64-byte buffer is larger than any answer in the table, so
            // success with BytesNeeded zero is expected throughout.
            const auto result = bound.Request(type, c.Oid, {}, 64);
            EXPECT_EQ(result.Status, NDIS_STATUS_SUCCESS);
            EXPECT_EQ(result.Data, c.Answer);
            EXPECT_EQ(result.BytesWritten, c.Answer.size());
            EXPECT_EQ(result.BytesNeeded, 0u);
        }
    }

    // The 200 bytes offered exceed the 160 the list takes, which is 40 OIDs of 4 bytes each.
    const auto list = bound.Query(OID_GEN_SUPPORTED_LIST, 200);
    ASSERT_EQ(list.Data.size(), 160u);
    std::vector<NDIS_OID> oids(40);
    // Copies the answer into NDIS_OID values so it can be compared, in order, against the list the
    // adapter itself holds.
    std::memcpy(oids.data(), list.Data.data(), 160);
    EXPECT_EQ(oids, world.Adapter(handset)->SupportedOids()) << "the list given at initialization";

    // Both speeds are the sum of the handset's down and up rates, 100,000,000 + 50,000,000, as the
    // later test that sets those rates with NotifySpeed confirms.
    const auto link = As<NDIS_LINK_PARAMETERS>(bound.Query(OID_GEN_LINK_PARAMETERS, 64).Data);
    EXPECT_EQ(link.Header.Revision, NDIS_LINK_PARAMETERS_REVISION_1);
    EXPECT_EQ(link.MediaDuplexState, MediaDuplexStateFull);
    EXPECT_EQ(link.XmitLinkSpeed, 150'000'000u) << "100 down plus 50 up";
    EXPECT_EQ(link.RcvLinkSpeed, 150'000'000u);
    EXPECT_EQ(link.AutoNegotiationFlags, NDIS_LINK_STATE_DUPLEX_AUTO_NEGOTIATED);

    const auto moderation = As<NDIS_INTERRUPT_MODERATION_PARAMETERS>(bound.Query(OID_GEN_INTERRUPT_MODERATION, 64).Data);
    EXPECT_EQ(moderation.Flags, 0u);
    EXPECT_EQ(moderation.InterruptModeration, NdisInterruptModerationNotSupported);

    const auto pm = As<NDIS_PM_PARAMETERS>(bound.Query(OID_PM_PARAMETERS, 64).Data);
    EXPECT_EQ(pm.EnabledWoLPacketPatterns, NDIS_PM_WOL_MAGIC_PACKET_ENABLED);
    EXPECT_EQ(pm.EnabledProtocolOffloads, 0u);
    EXPECT_EQ(pm.WakeUpFlags, 0u);
}

TEST(NcmOid, StatisticsCountTheFramesBothWays)
{
    NcmWorld world;
    const std::size_t handset = world.Plug(NetworkOnlyProfile("N001"));
    auto& bound = world.Bound(handset);
    // Sent: two good frames make 60 + 100 = 160 octets. The 1515-byte frame is one byte over the
    // 1514 maximum and becomes the one ifOutErrors.
    bound.Send({ListOf({Frame(60, 1), Frame(100, 2), Frame(1515, 3)})});
    // Received in one block: the good frames make 70 + 80 = 150 octets, and the 1600-byte datagram
    // becomes the one ifInErrors.
    world.Device(handset).SendNetworkBlock(MakeNtb({Frame(70, 4), Frame(1600, 5), Frame(80, 6)}));
    // The counters are read only after Settle, once both directions have been carried through.
    world.Box().Settle();
    // These 64-bit counters are answered in 8 bytes. A 4-byte buffer is refused, as the next test
    // shows.
    EXPECT_EQ(As<ULONG64>(bound.Query(OID_GEN_XMIT_OK, 8).Data), 2u);
    EXPECT_EQ(As<ULONG64>(bound.Query(OID_GEN_RCV_OK, 8).Data), 2u);
    const auto statistics = As<NDIS_STATISTICS_INFO>(bound.Query(OID_GEN_STATISTICS, sizeof(NDIS_STATISTICS_INFO)).Data);
    EXPECT_EQ(statistics.Header.Revision, NDIS_STATISTICS_INFO_REVISION_1);
    EXPECT_EQ(statistics.SupportedStatistics, 0x669u);
    EXPECT_EQ(statistics.ifHCOutUcastPkts, 2u);
    EXPECT_EQ(statistics.ifHCOutOctets, 160u);
    EXPECT_EQ(statistics.ifOutErrors, 1u);
    EXPECT_EQ(statistics.ifHCInUcastPkts, 2u);
    EXPECT_EQ(statistics.ifHCInOctets, 150u);
    EXPECT_EQ(statistics.ifInErrors, 1u);
    // The fields are unsigned, so a zero sum means that discards, received multicast packets and
    // sent broadcast octets are each zero.
    EXPECT_EQ(statistics.ifInDiscards + statistics.ifHCInMulticastPkts + statistics.ifHCOutBroadcastOctets, 0u);
}

// No refusal here writes anything, whether for a short buffer or an unsupported request. Only a
// too-short buffer reports a BytesNeeded, and that value is the full size of the answer.
TEST(NcmOid, ShortBuffersUnsupportedOidsAndRequestTypes)
{
    NcmWorld world;
    const std::size_t handset = world.Plug(NetworkOnlyProfile("N001"));
    auto& bound = world.Bound(handset);
    struct Case {
        const char* Name;
        NDIS_REQUEST_TYPE Type;
        NDIS_OID Oid;
        UINT Size;
        NDIS_STATUS Status;
        UINT BytesNeeded;
    };
    // BytesNeeded is the answer's whole size: 8 for the 64-bit counter, 160 for the 40-entry list,
    // 6 for an address, and 4 for a ULONG even when no buffer is given at all. Method requests and
    // an unknown request-type value are refused for an OID that a query answers.
    const Case cases[] = {
        {"XMIT_OK has no 4-byte form", NdisRequestQueryInformation, OID_GEN_XMIT_OK, 4, NDIS_STATUS_BUFFER_TOO_SHORT, 8},
        {"the supported list in 100 bytes", NdisRequestQueryInformation, OID_GEN_SUPPORTED_LIST, 100,
         NDIS_STATUS_BUFFER_TOO_SHORT, 160},
        {"an address in 5 bytes", NdisRequestQueryInformation, OID_802_3_CURRENT_ADDRESS, 5, NDIS_STATUS_BUFFER_TOO_SHORT, 6},
        {"statistics in 8 bytes", NdisRequestQueryInformation, OID_GEN_STATISTICS, 8, NDIS_STATUS_BUFFER_TOO_SHORT,
         sizeof(NDIS_STATISTICS_INFO)},
        {"no buffer at all", NdisRequestQueryInformation, OID_GEN_HARDWARE_STATUS, 0, NDIS_STATUS_BUFFER_TOO_SHORT, 4},
        {"link speed", NdisRequestQueryInformation, OID_GEN_LINK_SPEED, 64, NDIS_STATUS_NOT_SUPPORTED, 0},
        {"driver version, though listed", NdisRequestQueryInformation, OID_GEN_DRIVER_VERSION, 64, NDIS_STATUS_NOT_SUPPORTED, 0},
        {"MAC options", NdisRequestQueryInformation, OID_GEN_MAC_OPTIONS, 64, NDIS_STATUS_NOT_SUPPORTED, 0},
        {"multicast list query", NdisRequestQueryInformation, OID_802_3_MULTICAST_LIST, 64, NDIS_STATUS_NOT_SUPPORTED, 0},
        {"PnP capabilities", NdisRequestQueryInformation, OID_PNP_CAPABILITIES, 64, NDIS_STATUS_NOT_SUPPORTED, 0},
        {"IPv4 offload statistics", NdisRequestQueryInformation, 0xFC010209, 64, NDIS_STATUS_NOT_SUPPORTED, 0},
        {"IPv6 offload statistics", NdisRequestQueryInformation, 0xFC01020A, 64, NDIS_STATUS_NOT_SUPPORTED, 0},
        {"a method request", NdisRequestMethod, OID_GEN_HARDWARE_STATUS, 64, NDIS_STATUS_NOT_SUPPORTED, 0},
        {"another request type", static_cast<NDIS_REQUEST_TYPE>(5), OID_GEN_HARDWARE_STATUS, 64, NDIS_STATUS_NOT_SUPPORTED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto result = bound.Request(c.Type, c.Oid, {}, c.Size);
        EXPECT_EQ(result.Status, c.Status);
        EXPECT_EQ(result.BytesNeeded, c.BytesNeeded);
        EXPECT_EQ(result.BytesWritten, 0u);
    }

    // A 16-byte buffer for a 4-byte answer: all of it cleared, 4 bytes written.
    UCHAR buffer[16];
    // Filling the buffer with 0xA5 makes any byte the query leaves untouched show up in the
    // comparison below.
    std::memset(buffer, 0xA5, sizeof(buffer));
    NDIS_OID_REQUEST request{};
    request.RequestType = NdisRequestQueryInformation;
    request.DATA.QUERY_INFORMATION.Oid = OID_GEN_MAXIMUM_SEND_PACKETS;
    request.DATA.QUERY_INFORMATION.InformationBuffer = buffer;
    request.DATA.QUERY_INFORMATION.InformationBufferLength = sizeof(buffer);
    // Calls the driver's query routine directly on the adapter record, so the buffer afterward
    // holds exactly what that routine wrote.
    EXPECT_EQ(world.AsDriver([&] { return x9trzvncm::NcmQueryInformation(&world.Record(handset), &request); }),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(request.DATA.QUERY_INFORMATION.BytesWritten, 4u);
    // The little-endian ULONG 128 is one byte of 128 followed by three zeros, so this array is the
    // 4-byte answer followed by 12 cleared bytes.
    const UCHAR expected[16] = {128};
    EXPECT_EQ(std::memcmp(buffer, expected, sizeof(buffer)), 0);
}

// A set is either accepted, with all its bytes reported read, or refused with nothing read. No set
// pends, and the accepted sets change none of the answers checked afterward.
TEST(NcmOid, SetsAreAcceptedWithoutEffectExceptPower)
{
    NcmWorld world;
    const std::size_t handset = world.Plug(NetworkOnlyProfile("N001"));
    auto& bound = world.Bound(handset);
    struct Case {
        NDIS_OID Oid;
        Bytes Data;
        NDIS_STATUS Status;
        UINT BytesRead;
        UINT BytesNeeded;
    };
    const Bytes two(2), twelve(12);
    // The packet filter, lookahead and set-power OIDs take exactly a ULONG: both 2 and 12 bytes
    // are refused with BytesNeeded 4. The other accepted OIDs take 12 zero bytes and report all 12
    // read. Network layer addresses and the vendor ID are refused outright.
    const Case cases[] = {
        {OID_GEN_CURRENT_PACKET_FILTER, Long(0x01), NDIS_STATUS_SUCCESS, 4, 0},
        {OID_GEN_CURRENT_PACKET_FILTER, two, NDIS_STATUS_INVALID_LENGTH, 0, 4},
        {OID_GEN_CURRENT_LOOKAHEAD, Long(256), NDIS_STATUS_SUCCESS, 4, 0},
        {OID_GEN_CURRENT_LOOKAHEAD, twelve, NDIS_STATUS_INVALID_LENGTH, 0, 4},
        {OID_802_3_MULTICAST_LIST, twelve, NDIS_STATUS_SUCCESS, 12, 0},
        {OID_GEN_INTERRUPT_MODERATION, twelve, NDIS_STATUS_SUCCESS, 12, 0},
        {OID_GEN_MACHINE_NAME, twelve, NDIS_STATUS_SUCCESS, 12, 0},
        {OID_PNP_ADD_WAKE_UP_PATTERN, twelve, NDIS_STATUS_SUCCESS, 12, 0},
        {OID_PNP_REMOVE_WAKE_UP_PATTERN, twelve, NDIS_STATUS_SUCCESS, 12, 0},
        {OID_PNP_ENABLE_WAKE_UP, Long(1), NDIS_STATUS_SUCCESS, 4, 0},
        {OID_PM_PARAMETERS, twelve, NDIS_STATUS_SUCCESS, 12, 0},
        {OID_PM_ADD_WOL_PATTERN, twelve, NDIS_STATUS_SUCCESS, 12, 0},
        {OID_PM_REMOVE_WOL_PATTERN, twelve, NDIS_STATUS_SUCCESS, 12, 0},
        {OID_GEN_NETWORK_LAYER_ADDRESSES, twelve, NDIS_STATUS_NOT_SUPPORTED, 0, 0},
        {OID_GEN_VENDOR_ID, Long(1), NDIS_STATUS_NOT_SUPPORTED, 0, 0},
        {OID_PNP_SET_POWER, Long(NdisDeviceStateD0), NDIS_STATUS_SUCCESS, 4, 0},
        {OID_PNP_SET_POWER, two, NDIS_STATUS_INVALID_LENGTH, 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::net::OidName(c.Oid) + " of " + std::to_string(c.Data.size()) + " bytes");
        const auto result = bound.Set(c.Oid, c.Data);
        EXPECT_EQ(result.Status, c.Status);
        EXPECT_FALSE(result.Pended);
        // For a set, the result's BytesWritten holds the number of bytes the adapter read.
        EXPECT_EQ(result.BytesWritten, c.BytesRead);
        EXPECT_EQ(result.BytesNeeded, c.BytesNeeded);
    }
    // The filter was set to 0x01 and the lookahead to 256 above, yet the queries still return 0x2F
    // and 1500.
    EXPECT_EQ(bound.Query(OID_GEN_CURRENT_PACKET_FILTER, 4).Data, Long(0x2F)) << "whatever was set";
    EXPECT_EQ(bound.Query(OID_GEN_CURRENT_LOOKAHEAD, 4).Data, Long(1500));
    EXPECT_TRUE(x9trzvncm::NcmIsReady(&world.Record(handset))) << "D0 changed nothing";
}

TEST(NcmOid, AnswersThatFollowTheAdaptersState)
{
    NcmWorld world;
    // This handset starts with no link reported and an address whose first three bytes are zero.
    const std::size_t handset =
        world.Plug(NetworkOnlyProfile("N001", {{"reportLink", false}, {"macAddress", "000000000005"}}));
    auto& bound = world.Bound(handset);
    EXPECT_EQ(bound.Query(OID_GEN_VENDOR_ID, 4).Data, Long(0xFFFFFF)) << "no vendor part in the address";
    EXPECT_EQ(bound.Query(OID_GEN_MEDIA_CONNECT_STATUS, 4).Data, Long(NdisMediaStateDisconnected));
    // Until a rate arrives, the speed reads as all ones.
    EXPECT_EQ(As<NDIS_LINK_PARAMETERS>(bound.Query(OID_GEN_LINK_PARAMETERS, 64).Data).XmitLinkSpeed, ~ULONG64{0})
        << "no speed reported yet";

    auto& device = world.Device(handset);
    // The rates 100,000,000 and 50,000,000 add up to the 150,000,000 reported for each direction
    // below. The connection notice moves the media state to connected.
    device.NotifySpeed(100'000'000, 50'000'000);
    device.NotifyConnection(true);
    world.Box().Settle();
    EXPECT_EQ(bound.Query(OID_GEN_MEDIA_CONNECT_STATUS, 4).Data, Long(NdisMediaStateConnected));
    const auto link = As<NDIS_LINK_PARAMETERS>(bound.Query(OID_GEN_LINK_PARAMETERS, 64).Data);
    EXPECT_EQ(link.XmitLinkSpeed, 150'000'000u);
    EXPECT_EQ(link.RcvLinkSpeed, 150'000'000u);

    // Sends queued behind a held carrier count in the transmit queue length.
    device.Hold(world.BulkOut(handset));
    // Twelve sends of 11 full-size frames make 132 frames, all offered while the bulk OUT pipe is
    // held.
    for (int i = 0; i < 12; ++i) {
        bound.Send({ListOf({Frame(1514, 1), Frame(1514, 2), Frame(1514, 3), Frame(1514, 4), Frame(1514, 5),
                            Frame(1514, 6), Frame(1514, 7), Frame(1514, 8), Frame(1514, 9), Frame(1514, 10),
                            Frame(1514, 11)})});
    }
    world.Box().Settle();
    // The OID is answered from the adapter's own SendQueueCount, and it must be nonzero here
    // because the held carriers cannot take all 132 frames.
    const ULONG queued = As<ULONG>(bound.Query(OID_GEN_TRANSMIT_QUEUE_LENGTH, 4).Data);
    EXPECT_EQ(queued, world.Record(handset).SendQueueCount);
    EXPECT_GT(queued, 0u) << "8 carriers of 10 full frames each hold fewer than 132 frames";
    // Releasing the pipe lets the queue drain, after which the length reads zero.
    device.Release(world.BulkOut(handset));
    world.Box().Settle();
    EXPECT_EQ(bound.Query(OID_GEN_TRANSMIT_QUEUE_LENGTH, 4).Data, Long(0));
}

} // namespace
} // namespace x9tr::test
