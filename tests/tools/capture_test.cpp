// USB captures as a Wireshark user reads them: tshark over the pcap files
// that x9tr and the machine write. Every capture read here is checked for
// what any capture must hold: tshark reads it without a warning, every
// submission has its completion and time never goes back.
#include "handset/default_handset.h"
#include "handset/handset.h"
#include "machine/function_driver.h"
#include "machine/machine.h"
#include "platform/usb/capture.h"
#include "tests/handset/temp_file.h"
#include "tests/support/command.h"
#include "tools/scenario.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>
#include <unistd.h>

namespace x9tr::test {
namespace {

std::string X9tr(const std::string& arguments) { return Quoted(X9TR_PROGRAM) + " " + arguments; }

// The tests that read captures need tshark; without it they are skipped, saying so.
class Capture : public testing::Test {
protected:
    void SetUp() override
    {
        if (Command("command -v tshark").Exit != 0) {
            GTEST_SKIP() << "tshark is not installed (scripts/setup.sh installs it)";
        }
    }
};

// What tshark writes on its error stream besides its notice about running as root.
std::string Complaints(const std::string& err)
{
    std::istringstream lines(err);
    std::string line;
    std::string complaints;
    while (std::getline(lines, line)) {
        if (line.find("Running as user \"root\"") == std::string::npos && !line.empty()) {
            complaints += line + "\n";
        }
    }
    return complaints;
}

// tshark's fields of the records the display filter keeps, one row each.
std::vector<std::vector<std::string>> Fields(const std::string& file, const std::string& filter,
                                             const std::vector<std::string>& fields, const std::string& more = "")
{
    std::string command = "tshark -r " + Quoted(file) + " " + more + " -T fields -E separator=/t";
    if (!filter.empty()) {
        command += " -Y " + Quoted(filter);
    }
    for (const auto& field : fields) {
        command += " -e " + field;
    }
    const CommandResult run = Command(command);
    EXPECT_EQ(run.Exit, 0) << command << "\n" << run.Err;
    EXPECT_EQ(Complaints(run.Err), "") << command;
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(run.Out);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> row;
        std::size_t start = 0;
        while (true) {
            const std::size_t tab = line.find('\t', start);
            row.push_back(line.substr(start, tab - start));
            if (tab == std::string::npos) {
                break;
            }
            start = tab + 1;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::size_t Count(const std::string& file, const std::string& filter) { return Fields(file, filter, {"frame.number"}).size(); }

// The header of one kind of record, as Linux's usbmon fills it in: where the
// data go (the data flag, and whether the captured data are the whole URB
// length or nothing), and for an error record, no length, transfer flags or
// interval at all.
struct RecordRule {
    const char* Type;
    bool In;
    const char* DataFlag;
    bool CarriesData;
};
const RecordRule kRecordRules[] = {
    {"'S'", true, "'<'", false},  // IN data come with the completion
    {"'S'", false, "'\\0'", true}, // OUT data go with the submission
    {"'C'", true, "'\\0'", true},
    {"'C'", false, "'>'", false},
    {"'E'", true, "'E'", false},
    {"'E'", false, "'E'", false},
};

// The warnings of tshark's expert summary, but for those whose summary is
// one of Expected.
std::string WarningsBut(const std::string& summary, const std::vector<std::string>& expected)
{
    std::string kept;
    std::istringstream lines(summary);
    for (std::string line; std::getline(lines, line);) {
        const bool entry = line.find_first_not_of(' ') != std::string::npos &&
                           std::isdigit(static_cast<unsigned char>(line[line.find_first_not_of(' ')])) != 0;
        bool allowed = false;
        for (const auto& text : expected) {
            allowed = allowed || line.find(text) != std::string::npos;
        }
        if (entry && !allowed) {
            kept += line + "\n";
        }
    }
    return kept;
}

// What every capture holds: no warning from tshark (but the Expected ones),
// each URB submitted once and ended once ('C' or 'E') after it, with the same
// transfer type, endpoint and device, records in time order, and each header
// as usbmon fills it in.
void ExpectSoundCapture(const std::string& file, const std::vector<std::string>& expected = {})
{
    const CommandResult expert = Command("tshark -r " + Quoted(file) + " -q -z expert,warn");
    EXPECT_EQ(expert.Exit, 0) << expert.Err;
    EXPECT_EQ(Complaints(expert.Err), "");
    EXPECT_EQ(WarningsBut(expert.Out, expected), "") << "expert infos of warning level or worse:\n" << expert.Out;

    const auto rows = Fields(file, "",
                             {"frame.number", "usb.urb_id", "usb.urb_type", "usb.urb_ts_sec", "usb.urb_ts_usec",
                              "usb.transfer_type", "usb.endpoint_address", "usb.device_address", "usb.setup_flag",
                              "usb.data_flag", "usb.urb_status", "usb.urb_len", "usb.data_len",
                              "usb.copy_of_transfer_flags", "usb.interval"});
    ASSERT_FALSE(rows.empty()) << file << " holds no records";
    std::map<std::string, std::string> open; // URB id: transfer type, endpoint and device
    std::pair<unsigned long long, unsigned long long> last{0, 0};
    for (const auto& row : rows) {
        ASSERT_EQ(row.size(), 15u);
        const std::string& frame = row[0];
        const std::string& id = row[1];
        const std::string& type = row[2];
        const std::string where = row[5] + " " + row[6] + " " + row[7];
        SCOPED_TRACE("frame " + frame + ", URB " + id + " " + type + " " + where);
        if (type == "'S'") {
            EXPECT_TRUE(open.emplace(id, where).second) << "submitted twice";
            EXPECT_EQ(row[10], "-115") << "a submission is in progress";
        } else {
            EXPECT_TRUE(type == "'C'" || type == "'E'") << "unknown type";
            const auto found = open.find(id);
            if (found == open.end()) {
                ADD_FAILURE() << "ends without its submission";
            } else {
                EXPECT_EQ(found->second, where) << "ends elsewhere than it was submitted";
                open.erase(found);
            }
        }
        const std::pair<unsigned long long, unsigned long long> at{std::stoull(row[3]), std::stoull(row[4])};
        EXPECT_LE(last, at) << "goes back in time";
        last = at;

        const bool control = row[5] == "0x02";
        const bool in = (std::stoul(row[6], nullptr, 16) & 0x80) != 0;
        EXPECT_EQ(row[8], control && type == "'S'" ? "'\\0'" : "'-'") << "the setup packet only on control submissions";
        const RecordRule* rule = nullptr;
        for (const RecordRule& candidate : kRecordRules) {
            rule = candidate.Type == type && candidate.In == in ? &candidate : rule;
        }
        ASSERT_NE(rule, nullptr);
        const unsigned long length = std::stoul(row[11]);
        const unsigned long captured = std::stoul(row[12]);
        EXPECT_EQ(row[9], rule->DataFlag);
        EXPECT_EQ(captured, rule->CarriesData ? length : 0) << "data captured of the URB's length";
        if (type == "'E'") {
            EXPECT_EQ(length, 0u);
            EXPECT_EQ(row[13], "0x00000000") << "an error record has no transfer flags";
            EXPECT_EQ(row[14], "0") << "an error record has no interval";
        } else {
            EXPECT_EQ(row[13], in ? "0x00000200" : "0x00000000") << "URB_DIR_IN as the transfer's direction";
        }
    }
    EXPECT_TRUE(open.empty()) << open.size() << " URB(s) submitted and never ended, first " << open.begin()->first;
}

std::string ExamplePath(const std::string& name) { return std::string(X9TR_EXAMPLES_DIR) + "/" + name; }

TEST_F(Capture, MainJobShowsTheDescriptorsTheModemReadAndTheModemSession)
{
    TempFile pcap(".pcap");
    const CommandResult run = Command(X9tr("--pcap " + Quoted(pcap.Path())));
    ASSERT_EQ(run.Exit, 0) << run.Err;
    // The modem echoes the command line it is sent (V.250 echo, on by
    // default); the AT dissector takes the echo for a command in the modem's role.
    ExpectSoundCapture(pcap.Path(), {"Non mandatory type or command in this role"});

    // The device descriptor, from the hub's first request on.
    const auto devices = Fields(pcap.Path(), "usb.idVendor", {"frame.number", "usb.idVendor", "usb.idProduct"});
    ASSERT_FALSE(devices.empty());
    EXPECT_EQ(devices[0][0], "2");
    EXPECT_EQ(devices[0][1], "0x0abc");
    EXPECT_EQ(devices[0][2], "0x1d2e");
    // The whole configuration, every interface with its class: CDC control and data among them.
    const auto configurations = Fields(pcap.Path(), "usb.bNumInterfaces && usb.bInterfaceClass",
                                       {"usb.bNumInterfaces", "usb.bInterfaceClass", "usbcom.descriptor.subtype"});
    ASSERT_FALSE(configurations.empty());
    EXPECT_EQ(configurations[0][0], "7");
    EXPECT_NE(configurations[0][1].find("0x02"), std::string::npos) << configurations[0][1];
    EXPECT_NE(configurations[0][1].find("0x0a"), std::string::npos) << configurations[0][1];
    EXPECT_FALSE(configurations[0][2].empty()) << "CDC functional descriptors not dissected";
    // The greeting the read brought, on the modem's bulk IN pipe: as the
    // modem's AT stream, and as the bytes themselves.
    const std::string greeting = "usb.endpoint_address == 0x82 && usb.urb_type == 'C' && usb.data_len > 0";
    const auto stream = Fields(pcap.Path(), greeting, {"at.cmd"});
    ASSERT_GE(stream.size(), 1u);
    EXPECT_EQ(stream[0][0], "X9TR Handset modem ready");
    const auto bytes = Fields(pcap.Path(), greeting, {"usb.capdata"}, "--disable-protocol at");
    ASSERT_GE(bytes.size(), 1u);
    EXPECT_EQ(bytes[0][0], "0d0a583954522048616e64736574206d6f64656d2072656164790d0a");
    // Then the modem session: the line set to 115200 8N1 (each setting read
    // from the handset, then written back changed) and DTR, then RTS, raised,
    // as CDC ACM class requests on the modem's communication interface.
    const auto classRequests =
        Fields(pcap.Path(), "usbcom.control.request_code && usb.urb_type == 'S' && usbcom.control.index == 0",
               {"usbcom.control.request_code", "usbcom.control.value", "usbcom.control.payload",
                "usbcom.control.subclass"});
    const std::vector<std::vector<std::string>> expectedRequests = {
        {"0x21", "0", "", "0x02"}, {"0x20", "0", "00c20100000008", "0x02"}, // baud rate
        {"0x21", "0", "", "0x02"}, {"0x20", "0", "00c20100000008", "0x02"}, // line control
        {"0x22", "1", "", "0x02"},                                          // DTR
        {"0x22", "3", "", "0x02"},                                          // RTS
    };
    EXPECT_EQ(classRequests, expectedRequests);
    // ATI on the bulk OUT pipe, and the modem's answer after its echo.
    const auto sent = Fields(pcap.Path(), "usb.endpoint_address == 0x02 && usb.urb_type == 'S' && usb.data_len > 0",
                             {"usb.capdata"}, "--disable-protocol at");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][0], "4154490d");
    ASSERT_EQ(stream.size(), 4u);
    EXPECT_EQ(stream[2][0], "X9TR Devices X9TR Handset");
    EXPECT_EQ(stream[3][0], "OK");
}

TEST_F(Capture, EveryKindOfRecordIsLaidOutAsUsbmonDoes)
{
    // Each kind of transfer submitted and completed, and submitted and refused,
    // straight through the writer.
    using platform::usb::CapturedTransfer;
    using platform::usb::TransferType;
    const USB_DEFAULT_PIPE_SETUP_PACKET getStatus{0x80, 0x00, 0, 0, 2};
    const USB_DEFAULT_PIPE_SETUP_PACKET setLineCoding{0x21, 0x20, 0, 0, 7};
    const std::byte bytes[7] = {std::byte{0x00}, std::byte{0xC2}, std::byte{0x01}};
    struct Case {
        CapturedTransfer Transfer;
        std::uint32_t Length;
    };
    const Case cases[] = {
        {{TransferType::Control, 0x80, 1, &getStatus, 0}, 2},
        {{TransferType::Control, 0x00, 1, &setLineCoding, 0}, 7},
        {{TransferType::Bulk, 0x82, 1, nullptr, 0}, 7},
        {{TransferType::Bulk, 0x02, 1, nullptr, 0}, 7},
        {{TransferType::Interrupt, 0x81, 1, nullptr, 256}, 7},
    };
    TempFile pcap(".pcap");
    {
        LONGLONG now = 0;
        platform::usb::Capture capture(pcap.Path(), [&now] { return now += 10; });
        for (const Case& c : cases) {
            const bool in = (c.Transfer.Endpoint & 0x80) != 0;
            const std::span<const std::byte> data(bytes, c.Length);
            const std::uint64_t done = capture.Submit(c.Transfer, c.Length, in ? std::span<const std::byte>() : data);
            capture.Complete(done, c.Transfer, USBD_STATUS_SUCCESS, false, c.Length,
                             in ? data : std::span<const std::byte>());
            const std::uint64_t refused = capture.Submit(c.Transfer, c.Length, in ? std::span<const std::byte>() : data);
            capture.Refuse(refused, c.Transfer, USBD_STATUS_DEVICE_GONE);
        }
        ASSERT_EQ(capture.Fault(), "");
    }
    ExpectSoundCapture(pcap.Path());
    EXPECT_EQ(Count(pcap.Path(), "usb.urb_type == 'E' && usb.urb_status == -19"), std::size(cases));
    EXPECT_EQ(Count(pcap.Path(), "usb.urb_type != 'E' && usb.interval == 256"), 3u)
        << "the interrupt transfers' two submissions and one completion";
}

TEST_F(Capture, ClassRequestsOnTheModemInterfaceAreDissectedAsCdc)
{
    TempFile pcap(".pcap");
    {
        MachineOptions options;
        options.PcapFile = pcap.Path();
        options.ExtraImages = {FunctionDriverImage()};
        options.ExtraManifests = {FunctionDriverManifest({u"USB\\Vid_0abc&Pid_1d2e&Mi_00"})};
        Machine machine(options);
        platform::Platform::Scope scope(machine.World());
        auto* parent = machine.Plug(std::make_unique<handset::Handset>(handset::DefaultHandsetProfile()));
        machine.Settle();
        ASSERT_FALSE(parent->Children.empty());
        ASSERT_NE(parent->Children[0]->Fdo, nullptr);
        const WDFUSBDEVICE usb = GetFunctionContext(parent->Children[0]->Fdo)->UsbDevice;
        // SET_LINE_CODING 115200 8N1, GET_LINE_CODING, SET_CONTROL_LINE_STATE DTR and RTS.
        UCHAR coding[7] = {0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x08};
        struct Request {
            WDF_USB_BMREQUEST_DIRECTION Direction;
            BYTE Code;
            USHORT Value;
            ULONG Length;
        };
        for (const Request& request : {Request{BmRequestHostToDevice, 0x20, 0, 7},
                                       Request{BmRequestDeviceToHost, 0x21, 0, 7},
                                       Request{BmRequestHostToDevice, 0x22, 3, 0}}) {
            WDF_USB_CONTROL_SETUP_PACKET setup;
            WDF_USB_CONTROL_SETUP_PACKET_INIT_CLASS(&setup, request.Direction, BmRequestToInterface, request.Code,
                                                    request.Value, 0);
            WDF_MEMORY_DESCRIPTOR memory;
            WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&memory, coding, request.Length);
            EXPECT_EQ(WdfUsbTargetDeviceSendControlTransferSynchronously(usb, nullptr, nullptr, &setup,
                                                                         request.Length != 0 ? &memory : nullptr,
                                                                         nullptr),
                      STATUS_SUCCESS);
        }
        machine.Finish();
        ASSERT_EQ(machine.CaptureFault(), "");
    }
    ExpectSoundCapture(pcap.Path());
    // The modem interface's requests (the network function has its own, GET_NTB_PARAMETERS on interface 3).
    const auto requests = Fields(pcap.Path(), "usbcom.control.request_code && usb.urb_type == 'S' && usbcom.control.index == 0",
                                 {"usbcom.control.request_code", "usbcom.control.index", "usbcom.control.subclass"});
    ASSERT_EQ(requests.size(), 3u);
    const char* codes[] = {"0x20", "0x21", "0x22"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(requests[i][0], codes[i]);
        EXPECT_EQ(requests[i][1], "0");
        EXPECT_EQ(requests[i][2], "0x02") << "the interface's subclass: abstract control model";
    }
    // SET_LINE_CODING's data stage goes with its submission.
    const auto coding = Fields(pcap.Path(), "usbcom.control.request_code == 0x20 && usb.urb_type == 'S'",
                               {"usb.data_len", "usbcom.control.payload"});
    ASSERT_EQ(coding.size(), 1u);
    EXPECT_EQ(coding[0][0], "7");
    EXPECT_EQ(coding[0][1], "00c20100000008");
}

TEST_F(Capture, AScenarioGivesTheSameBytesOnEveryRun)
{
    TempFile first(".pcap");
    TempFile second(".pcap");
    for (const auto* file : {&first, &second}) {
        const CommandResult run =
            Command(X9tr("scenario " + Quoted(ExamplePath("stalled-pipe-recovers.json")) + " --shuffle 7 --pcap " +
                         Quoted(file->Path())));
        ASSERT_EQ(run.Exit, 0) << run.Out << run.Err;
    }
    ExpectSoundCapture(first.Path());
    std::ifstream a(first.Path(), std::ios::binary);
    std::ifstream b(second.Path(), std::ios::binary);
    const std::string bytesA((std::istreambuf_iterator<char>(a)), std::istreambuf_iterator<char>());
    const std::string bytesB((std::istreambuf_iterator<char>(b)), std::istreambuf_iterator<char>());
    EXPECT_GT(bytesA.size(), 24u);
    EXPECT_TRUE(bytesA == bytesB) << "the two captures differ";
}

// A scenario of the default handset with the modem port open and reading
// (its bulk IN reads pending), then these steps.
std::string OpenModemThen(const std::string& steps)
{
    return R"({"handset": "default", "steps": [{"do": "plug"}, {"do": "open", "handle": "p", "path": "modem"},
        {"do": "settle"},)" +
           steps + "]}";
}

TEST_F(Capture, FailedTransfersEndWithTheStatusLinuxGives)
{
    struct Case {
        const char* Name;
        std::string Scenario;
        const char* Filter; // the record that must be there
    };
    const Case cases[] = {
        {"stalled bulk IN", OpenModemThen(R"({"do": "handset.stall", "function": "acm", "pipe": "bulk-in"})"),
         "usb.urb_type == 'C' && usb.endpoint_address == 0x82 && usb.urb_status == -32"}, // -EPIPE
        {"stalled interrupt", OpenModemThen(R"({"do": "handset.stall", "function": "acm", "pipe": "interrupt"})"),
         "usb.urb_type == 'C' && usb.endpoint_address == 0x81 && usb.urb_status == -32 && usb.transfer_type == 0x01"},
        {"CRC error",
         OpenModemThen(R"({"do": "handset.fail", "function": "acm", "pipe": "bulk-in", "status": "USBD_STATUS_CRC"})"),
         "usb.urb_type == 'C' && usb.endpoint_address == 0x82 && usb.urb_status == -84"}, // -EILSEQ
        {"device not responding",
         OpenModemThen(R"({"do": "handset.fail", "function": "acm", "pipe": "bulk-in",
                           "status": "USBD_STATUS_DEV_NOT_RESPONDING"})"),
         "usb.urb_type == 'C' && usb.endpoint_address == 0x82 && usb.urb_status == -71"}, // -EPROTO
        {"reads cancelled at close", OpenModemThen(R"({"do": "close", "handle": "p"}, {"do": "settle"})"),
         "usb.urb_type == 'C' && usb.endpoint_address == 0x82 && usb.urb_status == -104"}, // -ECONNRESET
        {"pending when unplugged", OpenModemThen(R"({"do": "unplug"})"),
         "usb.urb_type == 'C' && usb.endpoint_address == 0x81 && usb.urb_status == -108"}, // -ESHUTDOWN
        {"sent after the unplug", OpenModemThen(R"({"do": "unplug"})"),
         "usb.urb_type == 'E' && usb.urb_status == -19"}, // -ENODEV
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TempFile scenario(".json");
        scenario.Write(c.Scenario);
        TempFile pcap(".pcap");
        ScenarioOptions options;
        options.PcapFile = pcap.Path();
        std::ostringstream out;
        std::ostringstream err;
        ASSERT_EQ(RunScenario(scenario.Path(), options, out, err), 0) << out.str() << err.str();
        ExpectSoundCapture(pcap.Path());
        EXPECT_GE(Count(pcap.Path(), c.Filter), 1u) << c.Filter;
    }
}

TEST_F(Capture, EachHandsetHasAnAddressOfItsOwn)
{
    TempFile pcap(".pcap");
    {
        MachineOptions options;
        options.PcapFile = pcap.Path();
        Machine machine(options);
        platform::Platform::Scope scope(machine.World());
        auto* first = machine.Plug(std::make_unique<handset::Handset>(handset::DefaultHandsetProfile()));
        machine.Plug(std::make_unique<handset::Handset>(handset::DefaultHandsetProfile()));
        machine.Settle();
        // The first leaves and comes back: a new address, the second's kept.
        machine.Pnp().Unplug(first);
        machine.Plug(std::make_unique<handset::Handset>(handset::DefaultHandsetProfile()));
        machine.Settle();
        machine.Finish();
    }
    ExpectSoundCapture(pcap.Path());
    // Each device's configuration read by its bus driver, under its own address.
    const auto configurations =
        Fields(pcap.Path(), "usb.bNumInterfaces && usb.urb_type == 'C' && usb.data_len > 9", {"usb.device_address"});
    std::vector<std::string> addresses;
    for (const auto& row : configurations) {
        if (addresses.empty() || addresses.back() != row[0]) {
            addresses.push_back(row[0]);
        }
    }
    EXPECT_EQ(addresses, (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(Capture, IsWholeAfterEveryRecordWhileTheRunGoesOn)
{
    // As if the run were killed now: the file so far reads to its last record.
    TempFile pcap(".pcap");
    MachineOptions options;
    options.PcapFile = pcap.Path();
    Machine machine(options);
    platform::Platform::Scope scope(machine.World());
    machine.Plug(std::make_unique<handset::Handset>(handset::DefaultHandsetProfile()));
    machine.Settle();
    const std::size_t records = Count(pcap.Path(), "");
    EXPECT_GT(records, 20u);
    EXPECT_EQ(Count(pcap.Path(), "usb.bNumInterfaces && usb.data_len > 9"), 2u) << "the USB target's read and the selection's";
    machine.Settle();
    EXPECT_EQ(Count(pcap.Path(), ""), records) << "an idle machine writes nothing";
}

TEST(CaptureFile, OneThatCannotBeWrittenStopsTheRunNamingIt)
{
    const std::string bad = "/nonexistent/x9tr/capture.pcap";
    for (const std::string& arguments :
         {"--pcap " + bad, "devices --pcap " + bad, "scenario " + Quoted(ExamplePath("read-a-line.json")) + " --pcap " + bad}) {
        SCOPED_TRACE(arguments);
        const CommandResult run = Command(X9tr(arguments));
        EXPECT_EQ(run.Exit, 2);
        EXPECT_NE(run.Err.find(bad), std::string::npos) << run.Err;
        EXPECT_EQ(run.Out, "") << "nothing runs";
    }
}

TEST(CaptureFile, ADashNamesAFileAndStandardOutputKeepsTheTranscript)
{
    char directory[] = "/tmp/x9tr-capture-XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    const std::string dash = std::string(directory) + "/-";
    const CommandResult run = Command("cd " + Quoted(directory) + " && " +
                                      X9tr("scenario " + Quoted(ExamplePath("read-a-line.json")) + " --pcap -"));
    std::ifstream in(dash, std::ios::binary);
    const std::string capture((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(dash.c_str());
    ::rmdir(directory);
    EXPECT_EQ(run.Exit, 0) << run.Err;
    EXPECT_EQ(run.Out.rfind("[", 0), 0u) << "the transcript, and nothing before it";
    EXPECT_EQ(run.Out.find('\0'), std::string::npos) << "capture records on standard output";
    ASSERT_GT(capture.size(), 24u) << "no capture in the file named -";
    EXPECT_EQ(capture.substr(0, 4), std::string("\xd4\xc3\xb2\xa1", 4)) << "the pcap file header";
}

} // namespace
} // namespace x9tr::test
