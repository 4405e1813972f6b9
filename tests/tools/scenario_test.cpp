// The scenario tool: files that cannot be used are refused before anything
// runs, naming the step and the fault; expectations that do not hold fail
// the run and say what was expected and what came; the handset's steps act
// on the pipes they name.
#include "tests/tools/scenario_outcome.h"
#include "tools/byte_text.h"
#include "tools/scenario.h"
#include "tools/serial_records.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

namespace x9tr::test {
namespace {

// A scenario of the default handset with the port open as "p" and these steps after.
std::string WithPort(const std::string& steps)
{
    // Plugs the default handset and opens the modem port as handle p, so the given steps start at
    // step 3, as the expected messages count.
    return R"({"handset": "default", "steps": [{"do": "plug"}, {"do": "open", "handle": "p", "path": "modem"},)" + steps +
           "]}";
}

TEST(ScenarioFile, UnusableFilesAreRefusedNamingTheStepBeforeAnythingRuns)
{
    struct Case {
        const char* Name;
        std::string Text;
        std::string Message;
    };
    // Each message is matched as a substring, so a case names only the part it checks; the cases
    // cover the file's shape, each step's fields and values, handles and requests used before they
    // exist, the handset profile and the limits of the virtual clock.
    const Case cases[] = {
        {"not json", "{\n  \"steps\": [}", "not valid JSON: line 2, column 13: syntax error"},
        {"no steps", R"({"handset": "default"})", "\"steps\" must be a list"},
        {"unknown top field", R"({"steps": [], "seconds": 3})", "unknown field \"seconds\""},
        {"unknown step", WithPort(R"({"do": "jump"})"), "step 3 (jump): unknown step \"jump\""},
        {"missing do", WithPort(R"({"handle": "p"})"), "step 3: missing field \"do\""},
        {"missing field", WithPort(R"({"do": "read", "handle": "p"})"), "step 3 (read): missing field \"length\""},
        {"bad hex", WithPort(R"({"do": "write", "handle": "p", "data": "0g"})"), "step 3 (write): \"data\": bad hex"},
        {"too much data", WithPort(R"({"do": "write", "handle": "p", "data": {"repeat": 0, "count": 1000000000000}})"),
         "step 3 (write): \"data\": at most"},
        {"unknown code", WithPort(R"({"do": "ioctl", "handle": "p", "code": "IOCTL_SERIAL_FLY"})"),
         "step 3 (ioctl): unknown control code \"IOCTL_SERIAL_FLY\""},
        {"field the record lacks",
         WithPort(R"({"do": "ioctl", "handle": "p", "code": "IOCTL_SERIAL_SET_TIMEOUTS", "in": {"Speed": 1}})"),
         "SERIAL_TIMEOUTS has no field \"Speed\""},
        {"value too big",
         WithPort(R"({"do": "ioctl", "handle": "p", "code": "IOCTL_SERIAL_SET_LINE_CONTROL", "in": {"Parity": 256}})"),
         "SERIAL_LINE_CONTROL.Parity does not hold 256"},
        {"handle never opened", WithPort(R"({"do": "read", "handle": "q", "length": 1})"),
         "step 3 (read): handle \"q\" is never opened before this step"},
        {"request never started", WithPort(R"({"do": "wait", "id": "r"})"),
         "step 3 (wait): request \"r\" is never started before this step"},
        {"unknown status", WithPort(R"({"do": "read", "handle": "p", "length": 1, "expect": {"status": "STATUS_FINE"}})"),
         "unknown status \"STATUS_FINE\""},
        {"expect on an overlapped start",
         WithPort(R"({"do": "read", "handle": "p", "length": 1, "id": "r", "expect": {"status": 0}})"),
         "checked on its \"wait\" step"},
        {"unknown function", WithPort(R"({"do": "handset.send", "function": "gps", "data": "00"})"),
         "\"function\" is \"acm\""},
        {"pipe the function lacks", WithPort(R"({"do": "handset.stall", "function": "mdlm", "pipe": "interrupt"})"),
         "the handset's mdlm function has no interrupt pipe"},
        {"stray field", WithPort(R"({"do": "advance", "ms": 5, "handle": "p"})"), "no field \"handle\" in this step"},
        {"serial state too big", WithPort(R"({"do": "handset.serial-state", "function": "acm", "state": 70000})"),
         "\"state\" must be a number from 0 to 0xFFFF"},
        {"line coding of 6 bytes", WithPort(R"({"do": "handset.expect", "function": "acm", "lineCoding": "00 01 02 03 04 05"})"),
         "\"lineCoding\" is 7 bytes"},
        {"the handset sends no class requests", WithPort(R"({"do": "handset.send", "function": "acm", "pipe": "control", "data": "00"})"),
         "\"pipe\" is \"bulk-in\""},
        {"handset file missing", R"({"handset": "/nonexistent/handset.json", "steps": []})", "/nonexistent/handset.json"},
        {"handset that is a folder", R"({"handset": "/", "steps": []})", "handset: /: is a folder, not a handset file"},
        {"time past the virtual clock", WithPort(R"({"do": "advance", "ms": 1e30})"),
         "step 3 (advance): \"ms\" must be a number of milliseconds from 0 to 1000000000000"},
        {"advances adding up past the virtual clock",
         WithPort(R"({"do": "advance", "ms": 1e12}, {"do": "advance", "ms": 1})"),
         "step 4 (advance): the advances up to this step add up to more than 1000000000000 ms"},
        {"expected time past the virtual clock",
         WithPort(R"({"do": "read", "handle": "p", "length": 1, "expect": {"withinMs": 1e16}})"),
         "step 3 (read): \"withinMs\" must be a number of milliseconds from 0 to 1000000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const Outcome run = RunText(c.Text);
        // Exit code 2 is a refusal, apart from 1 for a run whose expectations failed.
        EXPECT_EQ(run.Exit, 2);
        EXPECT_NE(run.Err.find(c.Message), std::string::npos) << run.Err;
        // The first newline being the last character means the refusal is exactly one line.
        EXPECT_EQ(run.Err.find('\n'), run.Err.size() - 1) << "one line";
        // An empty transcript shows the refusal came before the plug step ran.
        EXPECT_TRUE(run.Out.empty()) << "nothing ran: " << run.Out;
    }
}

TEST(ScenarioRun, AnExpectationThatFailsNamesTheStepExpectedAndActual)
{
    // With ReadIntervalTimeout 20 and no byte arriving, step 4's read ends at 20 ms with
    // STATUS_TIMEOUT and no data, and each of its four expectations fails on its own line.
    const Outcome run = RunText(WithPort(R"(
        {"do": "ioctl", "handle": "p", "code": "IOCTL_SERIAL_SET_TIMEOUTS", "in": {"ReadIntervalTimeout": 20}},
        {"do": "read", "handle": "p", "length": 4,
         "expect": {"status": "STATUS_SUCCESS", "information": 4, "data": {"text": "abcd"}, "atMs": 10}},
        {"do": "close", "handle": "p"})"));
    EXPECT_EQ(run.Exit, 1);
    EXPECT_NE(run.Out.find("FAILED: step 4: status expected 0x00000000 STATUS_SUCCESS, got 0x00000102 "
                           "STATUS_TIMEOUT"),
              std::string::npos)
        << run.Out;
    EXPECT_NE(run.Out.find("FAILED: step 4: data expected 61 62 63 64 \"abcd\", got nothing"), std::string::npos);
    EXPECT_NE(run.Out.find("FAILED: step 4: information expected 4, got 0"), std::string::npos);
    EXPECT_NE(run.Out.find("FAILED: step 4: completion expected at 10.000 ms, came at 20.000 ms"), std::string::npos);
    // Five steps are plug, open and the three given; all four failures belong to step 4.
    EXPECT_NE(run.Out.find("scenario FAILED: 5 steps, 4 failures"), std::string::npos);
}

TEST(ScenarioRun, JsonTranscriptHasEveryStepWithItsCompletion)
{
    ScenarioOptions options;
    options.Json = true;
    // A MAXULONG interval with zero totals makes a read return what is buffered at once, so the
    // read of 8 bytes gets the 2 bytes the handset sent.
    const Outcome run = RunText(WithPort(R"(
        {"do": "ioctl", "handle": "p", "code": "IOCTL_SERIAL_SET_TIMEOUTS", "in": {"ReadIntervalTimeout": "MAXULONG"}},
        {"do": "handset.send", "function": "acm", "data": {"text": "hi"}},
        {"do": "read", "handle": "p", "length": 8, "expect": {"data": "68 69"}},
        {"do": "ioctl", "handle": "p", "code": "IOCTL_SERIAL_GET_TIMEOUTS",
         "expect": {"out": {"ReadIntervalTimeout": 4294967295, "ReadTotalTimeoutConstant": 0}}})"),
                            options);
    ASSERT_EQ(run.Exit, 0) << run.Out;
    const auto document = nlohmann::json::parse(run.Out);
    EXPECT_TRUE(document["ok"].get<bool>());
    // Six steps are plug, open and the four given; the array is indexed from 0 while each step's
    // index field counts from 1.
    ASSERT_EQ(document["steps"].size(), 6u);
    const auto& read = document["steps"][4];
    EXPECT_EQ(read["index"], 5);
    EXPECT_EQ(read["do"], "read");
    EXPECT_EQ(read["status"], (nlohmann::json{{"value", "0x00000000"}, {"name", "STATUS_SUCCESS"}}));
    EXPECT_EQ(read["information"], 2);
    EXPECT_EQ(read["data"], "68 69");
    EXPECT_TRUE(read["failures"].empty());
    // The GET_TIMEOUTS output comes back as numbers, MAXULONG as 4294967295.
    EXPECT_EQ(document["steps"][5]["outFields"]["ReadIntervalTimeout"], 4294967295u);
}

TEST(ScenarioRun, HeldPipeAnswersNothingUntilReleased)
{
    // All-zero timeouts let the read wait with no limit, so it is still pending at 1000 ms; with
    // bulk-in held the sent bytes are not in the driver's queue, and the read completes only after
    // the release, at 1000 ms.
    const Outcome run = RunText(WithPort(R"(
        {"do": "ioctl", "handle": "p", "code": "IOCTL_SERIAL_SET_TIMEOUTS", "in": {}},
        {"do": "handset.hold", "function": "acm", "pipe": "bulk-in"},
        {"do": "handset.send", "function": "acm", "data": {"text": "late"}},
        {"do": "read", "handle": "p", "length": 4, "id": "r"},
        {"do": "advance", "ms": 1000},
        {"do": "ioctl", "handle": "p", "code": "IOCTL_SERIAL_GET_COMMSTATUS", "expect": {"out": {"AmountInInQueue": 0}}},
        {"do": "handset.release", "function": "acm", "pipe": "bulk-in"},
        {"do": "wait", "id": "r", "expect": {"data": {"text": "late"}, "atMs": 1000}})"));
    EXPECT_EQ(run.Exit, 0) << run.Out;
}

TEST(ScenarioRun, WireShowsTheHandsetsTraffic)
{
    ScenarioOptions options;
    options.Wire = true;
    // Three bytes of value 0 are sent, so the bulk-in transfer shows 3 of its requested length.
    const Outcome run = RunText(WithPort(R"(
        {"do": "handset.send", "function": "acm", "data": {"repeat": 0, "count": 3}})"),
                            options);
    EXPECT_EQ(run.Exit, 0) << run.Out;
    // Enumeration's standard requests, and the bulk-in transfer with its length.
    EXPECT_NE(run.Out.find("wire"), std::string::npos);
    // 80 06 is a device-to-host GET_DESCRIPTOR request, the standard request enumeration begins
    // with.
    EXPECT_NE(run.Out.find("control 80 06"), std::string::npos) << run.Out;
    EXPECT_NE(run.Out.find("IN  endpoint"), std::string::npos);
    EXPECT_NE(run.Out.find(", 3 of "), std::string::npos);
}

TEST(ScenarioRun, JsonWireLogHasAnObjectPerTransfer)
{
    ScenarioOptions options;
    options.Json = true;
    options.Wire = true;
    const Outcome run = RunText(WithPort(R"(
        {"do": "ioctl", "handle": "p", "code": "IOCTL_SERIAL_SET_TIMEOUTS", "in": {"ReadIntervalTimeout": "MAXULONG"}},
        {"do": "handset.send", "function": "acm", "data": {"text": "hi"}},
        {"do": "handset.stall", "function": "acm", "pipe": "interrupt"})"),
                            options);
    ASSERT_EQ(run.Exit, 0) << run.Out;
    const auto document = nlohmann::json::parse(run.Out);
    // Wire entries sit under the steps that made them; they are gathered in step order so find
    // meets them in that order.
    std::vector<nlohmann::json> entries;
    for (const auto& step : document["steps"]) {
        for (const auto& entry : step["wire"]) {
            entries.push_back(entry);
        }
    }
    // Returns the first entry of that kind and endpoint that moved data, skipping entries with
    // nothing transferred; with no match it returns a null JSON value.
    auto find = [&entries](const std::string& kind, unsigned endpoint) {
        for (const auto& entry : entries) {
            if (entry["kind"] == kind && entry["endpoint"] == endpoint && entry["transferred"] != 0) {
                return entry;
            }
        }
        return nlohmann::json();
    };
    // The hub's first request: the device descriptor, all five setup fields and what came back.
    ASSERT_FALSE(entries.empty());
    const auto& first = entries.front();
    EXPECT_EQ(first["kind"], "control");
    // bmRequestType 128 is device-to-host, bRequest 6 is GET_DESCRIPTOR, and wValue 256 asks for
    // descriptor type 1, the device descriptor, 18 bytes long; its reply starts with length 18 and
    // type 1.
    EXPECT_EQ(first["setup"], nlohmann::json::parse(
                                  R"({"bmRequestType": 128, "bRequest": 6, "wValue": 256, "wIndex": 0, "wLength": 18})"));
    EXPECT_EQ(first["data"].get<std::string>().substr(0, 5), "12 01");
    EXPECT_EQ(first["requested"], 18);
    EXPECT_EQ(first["transferred"], 18);
    EXPECT_EQ(first["atMs"], 0.0);
    // The bytes sent on the modem's bulk IN pipe, and the stalled interrupt pipe.
    const auto bulk = find("bulk", 0x82);
    EXPECT_EQ(bulk["data"], "68 69") << bulk.dump();
    EXPECT_EQ(bulk["status"], (nlohmann::json{{"value", "0x00000000"}, {"name", "USBD_STATUS_SUCCESS"}}));
    EXPECT_FALSE(bulk.contains("setup"));
    bool stalled = false;
    // One interrupt entry on 0x81 with a stall status is enough; once found, the OR keeps stalled
    // true.
    for (const auto& entry : entries) {
        stalled = stalled || (entry["kind"] == "interrupt" && entry["endpoint"] == 0x81 &&
                              entry["status"]["name"] == "USBD_STATUS_STALL_PID");
    }
    EXPECT_TRUE(stalled) << run.Out;
}

// The handset plugged again is a new one: handset.expect sees what it took from its first transfer on.
TEST(ScenarioRun, UnplugWithTheHandleOpenEndsItsRequestsAndReplugGivesThePortAgain)
{
    // Steps 4 and 5 write 5 and 7 bytes, one transfer each; step 7's read is pending at the unplug
    // and ends cancelled; after replug the new handset reports only step 13's 6-byte transfer,
    // nothing from before.
    const Outcome run = RunText(WithPort(R"(
        {"do": "ioctl", "handle": "p", "code": "IOCTL_SERIAL_SET_TIMEOUTS", "in": {}},
        {"do": "write", "handle": "p", "data": {"text": "first"}},
        {"do": "write", "handle": "p", "data": {"text": "handset"}},
        {"do": "handset.expect", "function": "acm", "out": {"text": "firsthandset"}, "transfers": [5, 7]},
        {"do": "read", "handle": "p", "length": 4, "id": "r"},
        {"do": "unplug"},
        {"do": "wait", "id": "r", "expect": {"status": "STATUS_CANCELLED"}},
        {"do": "close", "handle": "p"},
        {"do": "replug"},
        {"do": "open", "handle": "again", "path": "COM3", "expect": {"status": "STATUS_SUCCESS"}},
        {"do": "write", "handle": "again", "data": {"text": "second"}},
        {"do": "handset.expect", "function": "acm", "out": {"text": "second"}, "transfers": [6]},
        {"do": "close", "handle": "again"})"));
    EXPECT_EQ(run.Exit, 0) << run.Out;
}

// A request the driver keeps across the unplug (the diagnostic port's device
// notification, held until its tool cancels it or closes its handle) ends
// when the handle is closed, before the device goes: as on a real machine,
// the last close of a removed device waits for the requests it cancelled.
TEST(ScenarioRun, ClosingAfterAnUnplugEndsTheRequestsTheDriverKeptBeforeTheDeviceGoes)
{
    // The driver key of the handset's interface 2 instance holds EnableExtraIO 1; the diagnostic
    // port's ioctl starts overlapped, and its wait comes after both the unplug and the close.
    const Outcome run = RunText(R"({
        "handset": "default",
        "registry": {
            "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\Vid_0abc&Pid_1d2e&Mi_02\\X9TR0001_02":
                {"Driver": "{4d36e978-e325-11ce-bfc1-08002be10318}\\0001"},
            "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4d36e978-e325-11ce-bfc1-08002be10318}\\0001":
                {"EnableExtraIO": 1}},
        "steps": [
            {"do": "plug"},
            {"do": "open", "handle": "tool", "path": "diagnostic"},
            {"do": "ioctl", "handle": "tool", "code": "0x00222058", "outSize": 4, "id": "notify"},
            {"do": "unplug"},
            {"do": "close", "handle": "tool"},
            {"do": "wait", "id": "notify", "expect": {"status": "STATUS_CANCELLED", "information": 0}}
        ]})");
    // Printing Err as well shows why the file was refused, if it was.
    EXPECT_EQ(run.Exit, 0) << run.Out << run.Err;
}

// The handset's side: what it took since the last check, its settings, and
// faults of its class requests; a check that fails says what it held.
TEST(ScenarioRun, HandsetChecksSayWhatTheHandsetHeld)
{
    // Step 6 expects 42 in two transfers where 41 came in one; with control held, step 8's SET_RTS
    // stays pending and step 10 sees the line state still 0; after the release it completes at 50
    // ms, step 13 sees RTS as value 2 and a rate of 9600, and step 14 sends serial state to the
    // ncm function.
    const Outcome run = RunText(WithPort(R"(
        {"do": "write", "handle": "p", "data": {"text": "AT\r"}},
        {"do": "handset.expect", "function": "acm", "out": {"text": "AT\r"}, "transfers": [3]},
        {"do": "write", "handle": "p", "data": "41"},
        {"do": "handset.expect", "function": "acm", "out": "42", "transfers": [1, 0]},
        {"do": "handset.hold", "function": "acm", "pipe": "control"},
        {"do": "ioctl", "handle": "p", "code": "IOCTL_SERIAL_SET_RTS", "id": "rts"},
        {"do": "advance", "ms": 50},
        {"do": "handset.expect", "function": "acm", "controlLineState": 0},
        {"do": "handset.release", "function": "acm", "pipe": "control"},
        {"do": "wait", "id": "rts", "expect": {"status": "STATUS_SUCCESS", "atMs": 50}},
        {"do": "handset.expect", "function": 0, "controlLineState": 2, "lineCoding": {"dwDTERate": 9600}},
        {"do": "handset.serial-state", "function": "ncm", "state": 1})"));
    // Fourteen steps are plug, open and the twelve given; the three failures are two from step 6
    // and one from step 14.
    EXPECT_EQ(run.Exit, 1);
    EXPECT_NE(run.Out.find("FAILED: step 6: bulk OUT expected 42 \"B\", got 41 \"A\""), std::string::npos) << run.Out;
    EXPECT_NE(run.Out.find("FAILED: step 6: bulk OUT transfers expected [1, 0], got [1]"), std::string::npos);
    EXPECT_NE(run.Out.find("FAILED: step 14: the handset has no ACM function on interface 3"), std::string::npos);
    EXPECT_NE(run.Out.find("scenario FAILED: 14 steps, 3 failures"), std::string::npos);
}

TEST(ScenarioRun, RegistryAndHandsetProfileFromTheFile)
{
    // The port driver's next instance number is 3, and the handset runs at
    // full speed: the port is \Device\X9TRmdm3 and buffers 1216-byte transfers.
    const Outcome run = RunText(R"({
        "registry": {"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\X9TRmdm\\Parameters":
                     {"NextInstanceNumber": 3}},
        "handset": {"vendor": "0x0abc", "product": "0x1d2e", "speed": "full",
                    "deviceClass": ["0xEF", "0x02", "0x01"],
                    "strings": {"serialNumber": "X9TR0001"},
                    "functions": [{"type": "acm", "iad": true}]},
        "steps": [
            {"do": "plug"},
            {"do": "open", "handle": "p", "path": "\\Device\\X9TRmdm3", "expect": {"status": "STATUS_SUCCESS"}},
            {"do": "ioctl", "handle": "p", "code": "IOCTL_SERIAL_GET_PROPERTIES",
             "expect": {"out": {"CurrentRxQueue": 1245184}}}
        ]})");
    EXPECT_EQ(run.Exit, 0) << run.Out << run.Err;
}

TEST(ScenarioRun, LongDataIsCutForTheReaderAndKeptWholeInJson)
{
    // 200 bytes come; the read's expectation wants 199 of them.
    const std::string steps = WithPort(R"(
        {"do": "ioctl", "handle": "p", "code": "IOCTL_SERIAL_SET_TIMEOUTS", "in": {"ReadIntervalTimeout": "MAXULONG"}},
        {"do": "handset.send", "function": "acm", "data": {"repeat": 65, "count": 200}},
        {"do": "settle"},
        {"do": "read", "handle": "p", "length": 300, "expect": {"data": {"repeat": 65, "count": 199}}})");
    // The text transcript cuts the data to kShownBytes bytes, then gives the total and the same
    // number of characters followed by an ellipsis.
    const Outcome text = RunText(steps);
    EXPECT_EQ(text.Exit, 1);
    std::string hex;
    for (std::size_t i = 0; i < kShownBytes; ++i) {
        // Builds the expected hex: kShownBytes pairs of 41 with single spaces between them and
        // none in front.
        hex += i == 0 ? "41" : " 41";
    }
    EXPECT_NE(text.Out.find("data: " + hex + " ... (200 bytes in all)  \"" + std::string(kShownBytes, 'A') + "...\""),
              std::string::npos)
        << text.Out;
    // The mismatch is given by length and by the first differing position, byte 199, one past what
    // the expectation holds.
    EXPECT_NE(text.Out.find("FAILED: step 6: data expected 199 bytes, got 200 bytes; from byte 199 expected nothing, "
                            "got 41"),
              std::string::npos)
        << text.Out;

    ScenarioOptions options;
    options.Json = true;
    const Outcome json = RunText(steps, options);
    const auto document = nlohmann::json::parse(json.Out);
    // JSON keeps all 200 bytes as hex pairs with single spaces, 200 × 3 − 1 = 599 characters;
    // index 5 is the read, step 6.
    EXPECT_EQ(document["steps"][5]["data"].get<std::string>().size(), 200u * 3 - 1);
}

TEST(ScenarioRun, WithinIsMeasuredFromTheRequestsStart)
{
    // The read starts at 0 ms and times out at 50 ms; its wait step starts at 30 ms.
    struct Case {
        int WithinMs;
        bool Holds;
    };
    // withinMs counts from step 4, where the read starts at 0 ms, not from the wait at 30 ms: 50
    // holds, and 40 fails although only 20 ms pass after the wait starts.
    for (const Case c : {Case{50, true}, Case{40, false}}) {
        SCOPED_TRACE(c.WithinMs);
        const Outcome run = RunText(WithPort(R"(
            {"do": "ioctl", "handle": "p", "code": "IOCTL_SERIAL_SET_TIMEOUTS", "in": {"ReadIntervalTimeout": 50}},
            {"do": "read", "handle": "p", "length": 1, "id": "r"},
            {"do": "advance", "ms": 30},
            {"do": "wait", "id": "r", "expect": {"status": "STATUS_TIMEOUT", "withinMs": )" +
                                             std::to_string(c.WithinMs) + "}}"));
        EXPECT_EQ(run.Exit, c.Holds ? 0 : 1) << run.Out;
        if (!c.Holds) {
            EXPECT_NE(run.Out.find("FAILED: step 6: completion expected within 40.000 ms of the request's start "
                                   "(step 4, at 0.000 ms), took 50.000 ms"),
                      std::string::npos)
                << run.Out;
        }
    }
}

TEST(ScenarioRun, TheMachinesShutdownIsInTheTranscriptBeforeTheVerdict)
{
    ScenarioOptions options;
    options.Wire = true;
    const std::string steps = WithPort(R"({"do": "read", "handle": "p", "length": 1, "id": "r"})");
    const Outcome text = RunText(steps, options);
    EXPECT_EQ(text.Exit, 0) << text.Out;
    // The checks below fix the order: the end section, then the device-gone status it brings, then
    // the verdict, and no wire output after the verdict.
    const std::size_t end = text.Out.find("end: the handles close and the machine shuts down");
    const std::size_t gone = text.Out.find("0xC0007000 USBD_STATUS_DEVICE_GONE");
    const std::size_t verdict = text.Out.find("scenario passed: 4 steps, 0 failures");
    ASSERT_NE(end, std::string::npos) << text.Out;
    EXPECT_LT(end, gone);
    EXPECT_LT(gone, verdict);
    EXPECT_EQ(text.Out.find("wire", verdict), std::string::npos) << "nothing after the verdict";
    // The pending read and the bulk reads end when the handle closes: cancelled, by name.
    EXPECT_NE(text.Out.find("0xC0010000 USBD_STATUS_CANCELED", end), std::string::npos) << text.Out;

    options.Json = true;
    const Outcome json = RunText(steps, options);
    const auto document = nlohmann::json::parse(json.Out); // one document, nothing after it
    // In JSON the shutdown is an end field of the same document, with its own wire entries.
    ASSERT_TRUE(document.contains("end"));
    EXPECT_FALSE(document["end"]["wire"].empty());
}

TEST(ScenarioRun, CountsOfOneReadRight)
{
    // No handset field is given, yet plug and open run; the checks below look for the singular
    // forms of byte, failure and step.
    const Outcome run = RunText(R"({"steps": [{"do": "plug"}, {"do": "open", "handle": "p", "path": "modem"},
        {"do": "ioctl", "handle": "p", "code": "IOCTL_SERIAL_SET_TIMEOUTS", "in": {"ReadIntervalTimeout": "MAXULONG"}},
        {"do": "read", "handle": "p", "length": 1, "expect": {"information": 1}},
        {"do": "handset.fail", "function": "acm", "pipe": "bulk-in", "status": "USBD_STATUS_CRC"}]})");
    EXPECT_EQ(run.Exit, 1) << run.Err;
    EXPECT_NE(run.Out.find("step 4: read 1 byte on p\n"), std::string::npos) << run.Out;
    EXPECT_NE(run.Out.find("handset fails the next transfer on acm bulk-in with 0xC0000001 USBD_STATUS_CRC"),
              std::string::npos);
    EXPECT_NE(run.Out.find("scenario FAILED: 5 steps, 1 failure\n"), std::string::npos);
    EXPECT_NE(RunText(R"({"steps": [{"do": "settle"}]})").Out.find("scenario passed: 1 step, 0 failures\n"),
              std::string::npos);
}

TEST(SerialRecords, FlagFieldsByName)
{
    // Takes the output layout of GET_COMMSTATUS; both dereferences rely on the code being found
    // and having an output record.
    const RecordLayout& status = *FindControlCode("IOCTL_SERIAL_GET_COMMSTATUS")->Output;
    struct Case {
        nlohmann::ordered_json Fields;
        std::string Names;
    };
    // 0x13 is 0x10 | 0x02 | 0x01, named lowest bit first; a bit with no name, as 0x80000000, is
    // shown in hex; fields with no bits set and fields that are not flags, as AmountInInQueue, add
    // nothing, and named fields are joined by a semicolon.
    const Case cases[] = {
        {{{"Errors", 0}, {"HoldReasons", 0}, {"AmountInInQueue", 5}}, ""},
        {{{"Errors", 8}, {"HoldReasons", 0}}, "Errors: SERIAL_ERROR_QUEUEOVERRUN"},
        {{{"Errors", 0x13}, {"HoldReasons", 0x10}},
         "Errors: SERIAL_ERROR_BREAK | SERIAL_ERROR_FRAMING | SERIAL_ERROR_PARITY; "
         "HoldReasons: SERIAL_TX_WAITING_XOFF_SENT"},
        {{{"Errors", 0x80000004u}}, "Errors: SERIAL_ERROR_OVERRUN | 0x80000000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NamedBits(status, c.Fields), c.Names) << c.Fields.dump();
    }
}

} // namespace
} // namespace x9tr::test
