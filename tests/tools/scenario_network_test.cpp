// Scenarios that drive the network stack: network steps that cannot be used
// are refused before anything runs; the transcript lists the blocks the
// handset took (each datagram's offset and length) and the frames the stack
// received; expectations on frames, OID answers and send statuses say what
// came when they do not hold; an overlapped send waits while the adapter
// holds it.
#include "tests/tools/scenario_outcome.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace x9tr::test {
namespace {

// Puts a plug step before the given steps, so the first of them is step 2, as the expected
// messages count; the steps must be comma-separated step objects with no trailing comma, since the
// closing bracket follows directly.
std::string WithDefaultHandset(const std::string& steps)
{
    return R"({"handset": "default", "steps": [{"do": "plug"},)" + steps + "]}";
}

TEST(ScenarioNetworkFile, NetworkStepsThatCannotBeUsedAreRefusedBeforeAnythingRuns)
{
    struct Case {
        const char* Name;
        std::string Text;
        std::string Message;
    };
    const Case cases[] = {
        {"frames on a serial function", WithDefaultHandset(R"({"do": "handset.send", "function": "acm", "frames": [60]})"),
         "step 2 (handset.send): \"frames\" go on the ncm function's bulk-in pipe"},
        {"frames and data", WithDefaultHandset(R"({"do": "handset.send", "function": "ncm", "frames": [60], "data": "00"})"),
         "\"frames\" go on the ncm function's bulk-in pipe, instead of \"data\""},
        {"no frames", WithDefaultHandset(R"({"do": "handset.send", "function": "ncm", "frames": []})"),
         "\"frames\" has no frame"},
        {"frame longer than a block holds", WithDefaultHandset(R"({"do": "net.send", "lists": [[60, 65001]]})"),
         "step 2 (net.send): \"lists\": a frame has at most 65000 bytes"},
        {"list without frames", WithDefaultHandset(R"({"do": "net.send", "lists": [[60], []]})"),
         "a net buffer list in \"lists\" has no frame"},
        {"no lists", WithDefaultHandset(R"({"do": "net.send", "lists": []})"), "\"lists\" is a list of net buffer lists"},
        {"expectation on an overlapped send",
         WithDefaultHandset(R"({"do": "net.send", "lists": [[60]], "id": "s", "expect": {"status": 0}})"),
         "checked on its \"wait\" step"},
        {"unknown OID", WithDefaultHandset(R"({"do": "net.oid", "query": "OID_GEN_FLY"})"), "unknown OID \"OID_GEN_FLY\""},
        {"query and set", WithDefaultHandset(R"({"do": "net.oid", "query": 1, "set": 2, "value": 0})"),
         "an OID step has \"query\" or \"set\""},
        {"value wider than its size",
         WithDefaultHandset(R"({"do": "net.oid", "set": "OID_GEN_CURRENT_PACKET_FILTER", "value": 256, "size": 1})"),
         "\"value\" does not fit 1 byte"},
        {"expected value of a set",
         WithDefaultHandset(R"({"do": "net.oid", "set": "OID_GEN_CURRENT_PACKET_FILTER", "value": 1, "expect": {"value": 1}})"),
         "\"expect\" has no field \"value\""},
        {"unknown counter",
         WithDefaultHandset(R"({"do": "net.oid", "query": "OID_GEN_STATISTICS", "expect": {"statistics": {"ifFlyPkts": 1}}})"),
         "no counter \"ifFlyPkts\""},
        {"unknown NDIS status", WithDefaultHandset(R"({"do": "net.pause", "expect": {"status": "NDIS_STATUS_FINE"}})"),
         "unknown status \"NDIS_STATUS_FINE\""},
        {"power state", WithDefaultHandset(R"({"do": "net.set-power", "state": "D4"})"), "\"state\" is \"D0\", \"D1\""},
        {"check without frames", WithDefaultHandset(R"({"do": "net.received"})"), "missing field \"expect\""},
        {"expectation the step has not", WithDefaultHandset(R"({"do": "net.received", "expect": {"status": 0}})"),
         "\"expect\" has no field \"status\" for this step"},
        {"frames expected of a read",
         WithDefaultHandset(R"({"do": "open", "handle": "p", "path": "modem"},
                               {"do": "read", "handle": "p", "length": 1, "expect": {"frames": []}})"),
         "step 3 (read): \"expect\" has no field \"frames\" for this step"},
        {"handset without a network function",
         R"({"handset": {"vendor": "0x0abc", "product": "0x1d2f", "strings": {"serialNumber": "1"},
                         "functions": [{"type": "acm"}]},
             "steps": [{"do": "plug"}, {"do": "net.pause"}]})",
         "step 2 (net.pause): the handset has no network function"},
    };
    // Exit code 2 means the file was refused: the message must be in the error stream and the
    // transcript empty, showing the checks ran before the plug step.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const Outcome run = RunText(c.Text);
        EXPECT_EQ(run.Exit, 2);
        EXPECT_NE(run.Err.find(c.Message), std::string::npos) << run.Err;
        EXPECT_TRUE(run.Out.empty()) << "nothing ran: " << run.Out;
    }
}

TEST(ScenarioNetwork, JsonTranscriptListsTheHandsetsBlocksAndTheFramesTheStackReceived)
{
    // Json makes the transcript a single JSON document, read below by step index, where index 0 is
    // the plug step.
    ScenarioOptions options;
    options.Json = true;
    const Outcome run = RunText(WithDefaultHandset(R"(
        {"do": "net.send", "lists": [[60, 98], [{"text": "fourteen bytes and a few more"}]],
         "expect": {"status": "NDIS_STATUS_SUCCESS"}},
        {"do": "handset.send", "function": "ncm", "frames": ["01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f", 60]},
        {"do": "settle"},
        {"do": "net.received", "expect": {"frames": ["01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f", 60]}},
        {"do": "net.oid", "query": "OID_GEN_MAXIMUM_FRAME_SIZE", "expect": {"value": 1500, "information": 4}},
        {"do": "net.oid", "query": "OID_GEN_STATISTICS",
         "expect": {"statistics": {"ifHCOutUcastPkts": 3, "ifHCInUcastPkts": 2, "ifHCInOctets": 75}}})"),
                                options);
    ASSERT_EQ(run.Exit, 0) << run.Out;
    const auto document = nlohmann::json::parse(run.Out);
    // Index 1 is the net.send step; its lists hold one completion status per net buffer list, in
    // the order the lists were given.
    const auto& send = document["steps"][1];
    EXPECT_EQ(send["lists"], nlohmann::json::parse(R"([{"value": "0x00000000", "name": "NDIS_STATUS_SUCCESS"},
                                                       {"value": "0x00000000", "name": "NDIS_STATUS_SUCCESS"}])"));
    // One block: datagrams at the divisor 4 plus the pad that puts their payload at 2.
    ASSERT_EQ(send["blocks"].size(), 1u) << send.dump();
    const auto& block = send["blocks"][0];
    EXPECT_EQ(block["sequence"], 0);
    // Traced: the 60-byte frame sits at 12 and ends at 72, already a multiple of 4; the 98-byte
    // one ends at 170, so the next starts at 172 after 2 bytes of pad; the text frame is 29 bytes,
    // its character count.
    EXPECT_EQ(block["datagrams"], nlohmann::json::parse(R"([{"offset": 12, "length": 60},
        {"offset": 72, "length": 98}, {"offset": 172, "length": 29}])"));
    EXPECT_TRUE(block["violations"].empty());
    // Index 2 is the handset.send step, which lists the frames the stack got in the order the
    // handset sent them.
    const auto& received = document["steps"][2]["received"];
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0]["data"], "01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f");
    EXPECT_EQ(received[1]["length"], 60);
    // A frame made from a length: to everyone, from the handset's side, EtherType 88B5, bytes counting up.
    EXPECT_EQ(received[1]["data"].get<std::string>().substr(0, 50), "ff ff ff ff ff ff 02 00 00 00 00 02 88 b5 0e 0f 10");
    EXPECT_EQ(document["steps"][5]["value"], 1500);
    // Out octets add the three frames the stack sent: 60 + 98 + 29 = 187; the expected in octets
    // of 75 are the 15-byte and 60-byte frames the handset sent.
    EXPECT_EQ(document["steps"][6]["statistics"]["ifHCOutOctets"], 60 + 98 + 29);
}

TEST(ScenarioNetwork, ExpectationsThatFailSayWhatCame)
{
    const Outcome run = RunText(WithDefaultHandset(R"(
        {"do": "handset.send", "function": "ncm", "frames": [98]},
        {"do": "settle"},
        {"do": "net.received", "expect": {"frames": [60]}},
        {"do": "handset.send", "function": "ncm", "frames": [{"text": "abcdefghijklmnop"}]},
        {"do": "net.received", "expect": {"frames": [{"text": "abcdefghijklmnoq"}, 60]}},
        {"do": "net.oid", "query": "OID_GEN_RCV_OK", "expect": {"value": 3}},
        {"do": "net.oid", "query": "OID_GEN_CURRENT_PACKET_FILTER", "size": 2,
         "expect": {"status": "NDIS_STATUS_SUCCESS", "bytesNeeded": 8}},
        {"do": "net.pause"},
        {"do": "net.send", "lists": [[60], [60]], "expect": {"status": "NDIS_STATUS_SUCCESS"}},
        {"do": "net.oid", "query": "OID_GEN_STATISTICS", "expect": {"statistics": {"ifInErrors": 1}}},
        {"do": "unplug"},
        {"do": "net.oid", "query": "OID_GEN_RCV_OK"})"));
    // Exit code 1 means the file ran and expectations failed; every failure gets its own line, not
    // only the first.
    EXPECT_EQ(run.Exit, 1);
    // Step 4 gets the 98-byte frame of step 2; step 6 expects two frames but only the 16-byte text
    // frame came, and its last byte differs; step 8's two-byte buffer is too short, 4 being
    // needed; both lists of step 10 fail after step 9 paused the adapter; step 13 runs after the
    // unplug; these ten lines make the ten failures of the verdict.
    for (const char* line : {
             "FAILED: step 4: frame 1 expected 60 bytes, got 98 bytes",
             "FAILED: step 6: frames received expected 2, got 1 (16 bytes)",
             "FAILED: step 6: frame 1 expected 61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 71 \"abcdefghijklmnoq\", "
             "got 61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 70 \"abcdefghijklmnop\"",
             "FAILED: step 7: value expected 3, got 2",
             "FAILED: step 8: status expected 0x00000000 NDIS_STATUS_SUCCESS, got 0xC0010016 "
             "NDIS_STATUS_BUFFER_TOO_SHORT",
             "FAILED: step 8: bytesNeeded expected 8, got 4",
             "FAILED: step 10: list 1: status expected 0x00000000 NDIS_STATUS_SUCCESS, got 0xC023002A NDIS_STATUS_PAUSED",
             "FAILED: step 10: list 2: status expected",
             "FAILED: step 11: statistics.ifInErrors expected 1, got 0",
             "FAILED: step 13: no network adapter of the handset is running",
             "scenario FAILED: 13 steps, 10 failures",
         }) {
        EXPECT_NE(run.Out.find(line), std::string::npos) << line << "\n" << run.Out;
    }
}

TEST(ScenarioNetwork, AnOverlappedSendWaitsWhileEveryWriteCarrierIsWithTheHandset)
{
    // A send completes once its frames are in a block. With bulk OUT held,
    // eight sends take the eight write carriers; the ninth waits in the
    // adapter's queue until the handset takes the blocks.
    std::string steps = R"({"do": "handset.hold", "function": "ncm", "pipe": "bulk-out"},)";
    // Eight sends, steps 3 to 10, each expected done at 0 ms, while a free write carrier still
    // takes its block.
    for (int i = 0; i < 8; ++i) {
        steps += R"({"do": "net.send", "lists": [[60]], "expect": {"status": "NDIS_STATUS_SUCCESS", "atMs": 0}},)";
    }
    // Step 11's two lists wait in the queue while every carrier is held, so the queue length is 1
    // at 100 ms; after the release, step 15 expects the send done at 100 ms, the time the clock
    // reached at step 12.
    steps += R"(
        {"do": "net.send", "lists": [[1514], [60]], "id": "s"},
        {"do": "advance", "ms": 100},
        {"do": "net.oid", "query": "OID_GEN_TRANSMIT_QUEUE_LENGTH", "expect": {"value": 1}},
        {"do": "handset.release", "function": "ncm", "pipe": "bulk-out"},
        {"do": "wait", "id": "s", "expect": {"status": "NDIS_STATUS_SUCCESS", "atMs": 100, "withinMs": 100}},
        {"do": "settle"},
        {"do": "net.oid", "query": "OID_GEN_XMIT_OK", "expect": {"value": 10}})";
    // XMIT_OK of 10 counts the eight one-frame sends and the two frames of the ninth.
    const Outcome run = RunText(WithDefaultHandset(steps));
    EXPECT_EQ(run.Exit, 0) << run.Out;
    // Blocks 0 to 7 hold the eight early sends and block 8 the ninth, whose second datagram is at
    // 1528 because 12 + 1514 = 1526 rounds up to the next multiple of 4.
    EXPECT_NE(run.Out.find("the stack sends 2 frames in 2 net buffer lists, overlapped as s\n"), std::string::npos);
    // The held blocks reach the handset at the release, the ninth after them.
    EXPECT_NE(run.Out.find("the handset took a block of 88 bytes, sequence 7: 1 datagram at 12 (60 bytes)\n"
                           "                the handset took a block of 1608 bytes, sequence 8: 2 datagrams at 12 "
                           "(1514 bytes), 1528 (60 bytes)\n"),
              std::string::npos)
        << run.Out;
}

} // namespace
} // namespace x9tr::test
