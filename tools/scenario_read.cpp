// Reading a scenario: the whole file is read and checked first, so that a
// fault in step 12 is reported before step 1 runs. Pipes are named by
// function and kind and found in the handset's configuration here.
#include "tools/scenario_model.h"

#include "handset/configuration_layout.h"
#include "handset/default_handset.h"
#include "handset/handset_file.h"
#include "handset/hex_bytes.h"
#include "platform/json_syntax.h"
#include "platform/net/network_stack.h"
#include "platform/usb/usbd_status.h"
#include "handset/network_function.h"
#include "platform/usb/usbdi.h"
#include "tools/byte_text.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace x9tr::scenario {

namespace {

// Maps each "do" text to its Kind. Every one of the 32 kinds has exactly one name here, and a "do"
// that is not found fails the step.
const std::map<std::string, Kind, std::less<>> kKinds = {
    {"plug", Kind::Plug},
    {"unplug", Kind::Unplug},
    {"replug", Kind::Replug},
    {"open", Kind::Open},
    {"close", Kind::Close},
    {"ioctl", Kind::Ioctl},
    {"internal-ioctl", Kind::InternalIoctl},
    {"read", Kind::Read},
    {"write", Kind::Write},
    {"cancel", Kind::Cancel},
    {"wait", Kind::Wait},
    {"handset.send", Kind::HandsetSend},
    {"handset.stall", Kind::HandsetStall},
    {"handset.fail", Kind::HandsetFail},
    {"handset.hold", Kind::HandsetHold},
    {"handset.release", Kind::HandsetRelease},
    {"handset.serial-state", Kind::HandsetSerialState},
    {"handset.expect", Kind::HandsetExpect},
    {"port.lock", Kind::PortLock},
    {"port.unlock", Kind::PortUnlock},
    {"handset.link", Kind::HandsetLink},
    {"handset.speed", Kind::HandsetSpeed},
    {"advance", Kind::Advance},
    {"settle", Kind::Settle},
    {"net.send", Kind::NetSend},
    {"net.received", Kind::NetReceived},
    {"net.oid", Kind::NetOid},
    {"net.pause", Kind::NetPause},
    {"net.restart", Kind::NetRestart},
    {"net.set-power", Kind::NetSetPower},
    {"net.hold", Kind::NetHold},
    {"net.return", Kind::NetReturn},
};

// Longest frame a network step gives: one frame must fit a transfer block
// with 16-bit offsets and lengths.
constexpr std::size_t kLongestFrame = 65000;
// An OID query's buffer unless the step gives its size.
constexpr std::size_t kOidBufferSize = 256;

// The longest time a scenario gives, in milliseconds (about 31 years): far
// more than any run needs, and far less than the virtual clock's 64-bit
// count of 100 ns ticks holds, so that no time given overflows it.
constexpr double kLongestMs = 1e12;

// One Reader reads one file. The layout, the sum of advances and the names of handles and requests
// carry from each step to the next, so steps are read strictly in file order.
class Reader {
public:
    Reader(std::string fileName) : fileName_(std::move(fileName)) {}

    // Each stage may throw ScenarioError, so nothing of a bad file is returned. The handset is
    // read before the steps because the layout built from its configuration is what the pipe,
    // interface and network-function checks use.
    Scenario Read()
    {
        std::error_code ignored;
        // Passing an error code keeps a missing file from throwing here; the open below reports
        // it.
        if (std::filesystem::is_directory(fileName_, ignored)) {
            throw ScenarioError("is a folder, not a scenario file");
        }
        std::ifstream in(fileName_, std::ios::binary);
        if (!in) {
            // errno from the failed open supplies the system's reason.
            throw ScenarioError(std::string("cannot be read: ") + std::strerror(errno));
        }
        std::ostringstream text;
        text << in.rdbuf();
        json document;
        try {
            document = json::parse(text.str());
        } catch (const json::parse_error& error) {
            throw ScenarioError("not valid JSON: " + platform::JsonErrorText(error));
        }
        if (!document.is_object()) {
            throw ScenarioError("a scenario is an object with \"handset\" and \"steps\"");
        }
        // "description" is accepted and not used. Any other unknown top-level field stops the
        // read.
        for (const auto& [key, value] : document.items()) {
            if (key != "handset" && key != "registry" && key != "steps" && key != "description") {
                throw ScenarioError("unknown field \"" + key + "\"");
            }
        }
        Scenario scenario;
        // A scenario without "handset" uses the default handset.
        ReadHandset(document.value("handset", json("default")), &scenario);
        if (document.contains("registry")) {
            ReadRegistry(document["registry"], &scenario);
        }
        if (!document.contains("steps") || !document["steps"].is_array()) {
            throw ScenarioError("\"steps\" must be a list of steps");
        }
        // This must be set before the first ReadStep, which resolves endpoints and interfaces
        // through it.
        layout_ = handset::ConfigurationLayout(scenario.Profile.Configuration);
        std::size_t number = 0;
        // Steps are numbered from 1 in file order, and that number appears in every fault message.
        for (const auto& entry : document["steps"]) {
            ++number;
            try {
                scenario.Steps.push_back(ReadStep(entry, number));
            } catch (const json::exception& error) {
                // A value of a kind no check above expected.
                throw ScenarioError("step " + std::to_string(number) + ": " + platform::JsonErrorText(error));
            }
            // Names and advances are checked after the step is read, against earlier steps only.
            // So a handle used before its open fails, even if it is opened later.
            CheckNames(scenario.Steps.back());
            CheckAdvances(scenario.Steps.back());
        }
        return scenario;
    }

private:
    std::filesystem::path Beside(const std::string& path) const
    {
        // A relative path is taken from the scenario file's folder, not from the working
        // directory. "h.json" named in "tests/a.json" becomes "tests/h.json".
        const std::filesystem::path given(path);
        return given.is_absolute() ? given : std::filesystem::path(fileName_).parent_path() / given;
    }

    void ReadHandset(const json& value, Scenario* scenario)
    {
        // Faults from loading or parsing a profile get a "handset: " prefix. A ScenarioError
        // raised in this function is rethrown unchanged, so it gets no second prefix.
        try {
            if (value.is_string() && value.get<std::string>() == "default") {
                scenario->Profile = handset::DefaultHandsetProfile();
                // A scenario's handset sends only what the steps ask for: no
                // modem answers and no diagnostic function echoes.
                for (auto& acm : scenario->Profile.Acm) {
                    // Each ACM function loses its modem, and each MDLM function its responder, in
                    // the default profile only. A profile from a file or object is kept as given.
                    acm.Modem = false;
                }
                for (auto& mdlm : scenario->Profile.Mdlm) {
                    mdlm.Responder = handset::MdlmResponder::None;
                }
                scenario->HandsetName = "the default handset";
            } else if (value.is_string()) {
                // The transcript uses the name as given in the file, not the resolved path.
                scenario->Profile = handset::LoadHandsetFile(Beside(value.get<std::string>()).string());
                scenario->HandsetName = value.get<std::string>();
            } else if (value.is_object()) {
                // An inline profile is dumped to JSON text and goes through the same parser as a
                // profile file.
                scenario->Profile = handset::ParseProfile(value.dump(), "the scenario's handset");
                scenario->HandsetName = "the scenario's handset";
            } else {
                throw ScenarioError("\"handset\" is \"default\", a profile object or a profile file");
            }
        } catch (const ScenarioError&) {
            throw;
        } catch (const std::exception& error) {
            throw ScenarioError(std::string("handset: ") + error.what());
        }
    }

    void ReadRegistry(const json& value, Scenario* scenario)
    {
        if (value.is_object()) {
            // Both forms are kept as text, along with an origin used in messages.
            scenario->RegistryText = value.dump();
            scenario->RegistryOrigin = "the scenario's registry";
        } else if (value.is_string()) {
            const std::filesystem::path path = Beside(value.get<std::string>());
            std::error_code ignored;
            // A folder is reported as such before any attempt to open it.
            if (std::filesystem::is_directory(path, ignored)) {
                throw ScenarioError("registry: " + value.get<std::string>() + " is a folder, not a registry file");
            }
            std::ifstream in(path, std::ios::binary);
            if (!in) {
                throw ScenarioError("registry: " + value.get<std::string>() + " cannot be read: " +
                                    std::strerror(errno));
            }
            std::ostringstream text;
            text << in.rdbuf();
            scenario->RegistryText = text.str();
            scenario->RegistryOrigin = value.get<std::string>();
        } else {
            throw ScenarioError("\"registry\" is a registry object or a registry file");
        }
        // Checked now, on a registry of its own, so that a bad one stops the run before it starts.
        platform::Registry check;
        // The registry is parsed in full into a throwaway Registry. Any fault gets a "registry: "
        // prefix.
        try {
            check.LoadJsonText(*scenario->RegistryText, scenario->RegistryOrigin);
        } catch (const std::exception& error) {
            throw ScenarioError(std::string("registry: ") + error.what());
        }
    }

    // The message reads "step 3 (read): ...". Before "do" is known, Do is empty and the message
    // reads "step 3: ...". Because it is [[noreturn]], readers that return values can end on a
    // Fail without a return statement.
    [[noreturn]] void Fail(const Step& step, const std::string& fault) const
    {
        throw ScenarioError("step " + std::to_string(step.Number) + (step.Do.empty() ? "" : " (" + step.Do + ")") +
                            ": " + fault);
    }

    const json& Field(const Step& step, const json& entry, const char* name) const
    {
        // The returned reference points into entry and lives as long as entry does.
        if (!entry.contains(name)) {
            Fail(step, std::string("missing field \"") + name + "\"");
        }
        return entry[name];
    }

    std::string Text(const Step& step, const json& entry, const char* name) const
    {
        const json& value = Field(step, entry, name);
        // An empty string is refused, just like a value that is not a string.
        if (!value.is_string() || value.get<std::string>().empty()) {
            Fail(step, std::string("\"") + name + "\" must be a name");
        }
        return value.get<std::string>();
    }

    std::size_t Count(const Step& step, const json& value, const char* name) const
    {
        // Integers of either JSON integer type are taken when not negative. Fractions such as 2.5,
        // and negative numbers, fail.
        if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<long long>() >= 0)) {
            Fail(step, std::string("\"") + name + "\" must be a whole number");
        }
        return value.get<std::size_t>();
    }

    // A buffer's size in bytes.
    std::size_t Size(const Step& step, const json& value, const char* name) const
    {
        // Sizes above kMostBytes, which is 64 MiB (67108864 bytes), fail.
        const std::size_t size = Count(step, value, name);
        if (size > kMostBytes) {
            Fail(step, std::string("\"") + name + "\": at most " + std::to_string(kMostBytes) + " bytes");
        }
        return size;
    }

    double Milliseconds(const Step& step, const json& value, const char* name) const
    {
        // Fractions are allowed. The range of 0 to 1e12 keeps any conversion to ticks within a
        // LONGLONG.
        if (!value.is_number() || value.get<double>() < 0 || value.get<double>() > kLongestMs) {
            Fail(step, std::string("\"") + name + "\" must be a number of milliseconds from 0 to " +
                           std::to_string(static_cast<long long>(kLongestMs)));
        }
        return value.get<double>();
    }

    Bytes DataOf(const Step& step, const json& value, const char* name) const
    {
        if (value.is_string()) {
            // Hex text goes through ParseHexBytes, and its fault text is passed on.
            auto parsed = handset::ParseHexBytes(value.get<std::string>());
            if (!parsed.Ok()) {
                Fail(step, std::string("\"") + name + "\": bad hex: " + parsed.Fault);
            }
            return parsed.Bytes;
        }
        // The object must have exactly one key, "text". The string's bytes are copied as they are,
        // with no terminator, so {"text": "AT"} gives 41 54.
        if (value.is_object() && value.size() == 1 && value.contains("text") && value["text"].is_string()) {
            const std::string text = value["text"].get<std::string>();
            Bytes bytes(text.size());
            std::memcpy(bytes.data(), text.data(), text.size());
            return bytes;
        }
        // The object must have exactly the keys "repeat" and "count": {"repeat": 255, "count": 3}
        // gives ff ff ff. An object with any other keys falls through to the failure below.
        if (value.is_object() && value.size() == 2 && value.contains("repeat") && value.contains("count")) {
            const std::size_t byte = Count(step, value["repeat"], "repeat");
            if (byte > 0xFF) {
                Fail(step, std::string("\"") + name + "\": repeat is one byte, 0 to 255");
            }
            const std::size_t count = Count(step, value["count"], "count");
            if (count > kMostBytes) {
                Fail(step, std::string("\"") + name + "\": at most " + std::to_string(kMostBytes) + " bytes");
            }
            return Bytes(count, static_cast<std::byte>(byte));
        }
        Fail(step, std::string("\"") + name + "\" is hex text, {\"text\": ...} or {\"repeat\": byte, \"count\": n}");
    }

    NTSTATUS StatusOf(const Step& step, const json& value) const
    {
        NTSTATUS status = STATUS_SUCCESS;
        // A number up to 0xFFFFFFFF is taken as the status bits. Negative numbers fail the
        // unsigned test.
        if (value.is_number_unsigned() && value.get<unsigned long long>() <= 0xFFFFFFFFull) {
            return static_cast<NTSTATUS>(value.get<ULONG>());
        }
        // NDIS status names are tried before NT status names, so for any name both tables know,
        // the NDIS value wins.
        if (value.is_string() && platform::net::NdisStatusFromName(value.get<std::string>(), &status)) {
            return status;
        }
        if (!value.is_string() || !NtStatusFromName(value.get<std::string>(), &status)) {
            Fail(step, "unknown status " + value.dump());
        }
        return status;
    }

    USBD_STATUS UsbdStatusOf(const Step& step, const json& value) const
    {
        // Text is tried first as a USBD status name and then as a number in C notation. Base 0
        // reads "0x" as hex and a leading 0 as octal.
        if (value.is_string()) {
            USBD_STATUS status = USBD_STATUS_SUCCESS;
            if (platform::usb::UsbdStatusFromName(value.get<std::string>(), &status)) {
                return status;
            }
            char* end = nullptr;
            const std::string text = value.get<std::string>();
            const unsigned long long number = std::strtoull(text.c_str(), &end, 0);
            // The whole text must be consumed and must fit 32 bits; otherwise it falls to the
            // failure below.
            if (!text.empty() && end != nullptr && *end == '\0' && number <= 0xFFFFFFFFull) {
                return static_cast<USBD_STATUS>(number);
            }
        } else if (value.is_number_unsigned() && value.get<unsigned long long>() <= 0xFFFFFFFFull) {
            return static_cast<USBD_STATUS>(value.get<ULONG>());
        }
        Fail(step, "unknown USB status " + value.dump());
    }

    // A 16-bit value: a number, or hex or decimal text.
    USHORT Word(const Step& step, const json& value, const char* name) const
    {
        // Starting above the range means that a wrong type, or text that does not parse, fails the
        // single check below, just as a number over 0xFFFF does. The text "0x3" gives 3.
        unsigned long long number = 0x10000;
        if (value.is_number_unsigned()) {
            number = value.get<unsigned long long>();
        } else if (value.is_string()) {
            char* end = nullptr;
            const std::string text = value.get<std::string>();
            number = std::strtoull(text.c_str(), &end, 0);
            if (text.empty() || end == nullptr || *end != '\0') {
                number = 0x10000;
            }
        }
        if (number > 0xFFFF) {
            Fail(step, std::string("\"") + name + "\" must be a number from 0 to 0xFFFF");
        }
        return static_cast<USHORT>(number);
    }

    // The communication interface of the step's function: the first of its interfaces.
    UCHAR CommInterfaceOf(const Step& step) const
    {
        // A function given as a number was turned into decimal text. So a leading digit marks an
        // interface number, and that interface must exist in the layout.
        if (!step.Function.empty() && std::isdigit(static_cast<unsigned char>(step.Function.front()))) {
            const unsigned long number = std::strtoul(step.Function.c_str(), nullptr, 10);
            if (number > 0xFF || !layout_.HasInterface(static_cast<UCHAR>(number))) {
                Fail(step, "the handset has no interface " + step.Function);
            }
            return static_cast<UCHAR>(number);
        }
        // For a named function, the communication interface is the first of its interfaces.
        return FunctionInterfaces(step).front();
    }

    // A line coding as its 7 bytes, or by its fields (CDC PSTN 6.3.11).
    Bytes LineCodingOf(const Step& step, const json& value) const
    {
        // Hex text and the {"text"} and {"repeat"} forms give the 7 bytes directly. Any other
        // object is read as named fields.
        if (!value.is_object() || value.contains("text") || value.contains("repeat")) {
            Bytes bytes = DataOf(step, value, "lineCoding");
            if (bytes.size() != 7) {
                Fail(step, "\"lineCoding\" is 7 bytes");
            }
            return bytes;
        }
        ULONG rate = 0;
        // Fields that are not given default to rate 0, format 0, parity 0 and 8 data bits.
        UCHAR charFormat = 0, parity = 0, dataBits = 8;
        for (const auto& [key, field] : value.items()) {
            // Every field must be a whole number. dwDTERate may use 32 bits and the others one
            // byte each; any other key fails.
            const std::size_t number = Count(step, field, key.c_str());
            const std::size_t most = key == "dwDTERate" ? 0xFFFFFFFFu : 0xFFu;
            if (number > most || (key != "dwDTERate" && key != "bCharFormat" && key != "bParityType" &&
                                  key != "bDataBits")) {
                Fail(step, "\"lineCoding\" has dwDTERate, bCharFormat, bParityType and bDataBits, each in its range");
            }
            if (key == "dwDTERate") {
                rate = static_cast<ULONG>(number);
            } else if (key == "bCharFormat") {
                charFormat = static_cast<UCHAR>(number);
            } else if (key == "bParityType") {
                parity = static_cast<UCHAR>(number);
            } else {
                dataBits = static_cast<UCHAR>(number);
            }
        }
        // The rate comes first, little-endian, so {"dwDTERate": 115200} gives 00 c2 01 00 00 00
        // 08.
        return Bytes{std::byte(rate & 0xFF), std::byte((rate >> 8) & 0xFF), std::byte((rate >> 16) & 0xFF),
                     std::byte(rate >> 24), std::byte{charFormat}, std::byte{parity}, std::byte{dataBits}};
    }

    void ReadCode(Step& step, const json& entry) const
    {
        const json& value = Field(step, entry, "code");
        if (value.is_string()) {
            // A known name sets both the code and its record of input and output.
            if (const ControlCode* known = FindControlCode(value.get<std::string>())) {
                step.KnownCode = known;
                step.Code = known->Code;
                return;
            }
            char* end = nullptr;
            const std::string text = value.get<std::string>();
            // Numeric text uses base 0, so hex with "0x" works. The whole text must parse and must
            // fit 32 bits.
            const unsigned long long number = std::strtoull(text.c_str(), &end, 0);
            if (text.empty() || end == nullptr || *end != '\0' || number > 0xFFFFFFFFull) {
                Fail(step, "unknown control code " + value.dump());
            }
            step.Code = static_cast<ULONG>(number);
        } else if (value.is_number_unsigned() && value.get<unsigned long long>() <= 0xFFFFFFFFull) {
            step.Code = value.get<ULONG>();
        } else {
            Fail(step, "unknown control code " + value.dump());
        }
        // A code given by number still finds its known record, so "in" and "out" given as fields
        // work for it too.
        step.KnownCode = FindControlCode(step.Code);
    }

    // Which endpoint of the handset a function and pipe name.
    UCHAR EndpointOf(const Step& step) const
    {
        std::vector<UCHAR> interfaces;
        // As in CommInterfaceOf, a leading digit names a single interface. Otherwise every
        // interface of the named function is searched.
        if (!step.Function.empty() && std::isdigit(static_cast<unsigned char>(step.Function.front()))) {
            const unsigned long number = std::strtoul(step.Function.c_str(), nullptr, 10);
            if (number > 0xFF || !layout_.HasInterface(static_cast<UCHAR>(number))) {
                Fail(step, "the handset has no interface " + step.Function);
            }
            interfaces.push_back(static_cast<UCHAR>(number));
        } else {
            interfaces = FunctionInterfaces(step);
        }
        // type is the USB transfer type held in the low two bits of bmAttributes (2 for bulk, 3
        // for interrupt). The direction is the IN bit of the endpoint address.
        UCHAR type = 0;
        bool in = true;
        if (step.Pipe == "bulk-in") {
            type = 2;
        } else if (step.Pipe == "bulk-out") {
            type = 2;
            in = false;
        } else if (step.Pipe == "interrupt") {
            type = 3;
        } else {
            // "control" is not matched here. The other handset steps deal with it before calling
            // this, so only a handset.send on it reaches this failure.
            Fail(step, "\"pipe\" is \"bulk-in\", \"bulk-out\", \"interrupt\" or \"control\"");
        }
        // The first endpoint of the right type and direction, in the layout's settings order, is
        // chosen.
        for (const auto& setting : layout_.Settings()) {
            if (std::find(interfaces.begin(), interfaces.end(), setting.Number) == interfaces.end()) {
                continue;
            }
            for (const auto& endpoint : setting.Endpoints) {
                if ((endpoint.Attributes & 0x3) == type && USB_ENDPOINT_DIRECTION_IN(endpoint.Address) == in) {
                    return endpoint.Address;
                }
            }
        }
        Fail(step, "the handset's " + step.Function + " function has no " + step.Pipe + " pipe");
    }

    // The interfaces of the first function of that kind: an association's
    // interfaces, or a lone interface.
    std::vector<UCHAR> FunctionInterfaces(const Step& step) const
    {
        struct FunctionKind {
            const char* Name;
            UCHAR SubClass;
        };
        // These are the CDC subclass codes of ACM, MDLM and NCM. Only communication-class (0x02)
        // settings are considered.
        const FunctionKind kinds[] = {{"acm", 0x02}, {"mdlm", 0x0A}, {"ncm", 0x0D}};
        const FunctionKind* kind = nullptr;
        // The names differ, so at most one kind matches.
        for (const auto& candidate : kinds) {
            if (step.Function == candidate.Name) {
                kind = &candidate;
            }
        }
        if (kind == nullptr) {
            Fail(step, "\"function\" is \"acm\", \"mdlm\", \"ncm\" or an interface number");
        }
        // Only the first setting of that subclass is taken. A second function of the same kind is
        // therefore reached only by its interface number.
        for (const auto& setting : layout_.Settings()) {
            if (setting.Class != 0x02 || setting.SubClass != kind->SubClass) {
                continue;
            }
            std::vector<UCHAR> interfaces{setting.Number};
            // An association that starts at the communication interface adds the interfaces it
            // counts, numbered consecutively. FirstInterface 2 with InterfaceCount 2 gives {2, 3}.
            for (const auto& association : layout_.Associations()) {
                if (association.FirstInterface == setting.Number) {
                    for (UCHAR i = 1; i < association.InterfaceCount; ++i) {
                        interfaces.push_back(static_cast<UCHAR>(setting.Number + i));
                    }
                }
            }
            // Without an association, a data interface right after belongs to the function.
            if (interfaces.size() == 1) {
                for (const auto& data : layout_.Settings()) {
                    if (data.Number == setting.Number + 1 && data.Class == 0x0A) {
                        interfaces.push_back(data.Number);
                        break;
                    }
                }
            }
            return interfaces;
        }
        Fail(step, "the handset has no " + step.Function + " function");
    }

    Expectation ReadExpectation(Step& step, const json& value) const
    {
        if (!value.is_object()) {
            Fail(step, "\"expect\" is an object");
        }
        Expectation expect;
        // ExpectationFits first filters keys by the step's kind. The chain below then reads each
        // key, and a key that passed but matches no branch, such as "value" on an OID set, fails
        // at the end.
        for (const auto& [key, field] : value.items()) {
            if (!ExpectationFits(step.What, key)) {
                Fail(step, "\"expect\" has no field \"" + key + "\" for this step");
            }
            if (key == "status") {
                expect.Status = StatusOf(step, field);
            } else if (key == "information") {
                expect.Information = Count(step, field, "information");
            } else if (key == "data") {
                expect.Data = DataOf(step, field, "data");
            } else if (key == "out") {
                json out = field;
                // As with "in", a bare number or boolean becomes the single field of the output
                // record.
                if (step.KnownCode != nullptr && step.KnownCode->Output != nullptr &&
                    step.KnownCode->Output->Fields.size() == 1 && (out.is_number() || out.is_boolean())) {
                    out = json{{step.KnownCode->Output->Fields[0].Name, out}};
                }
                if (out.is_object() && !out.contains("text") && !out.contains("repeat")) {
                    if (step.KnownCode == nullptr || step.KnownCode->Output == nullptr) {
                        Fail(step, "\"out\" as fields needs a control code whose output is a record");
                    }
                    std::string fault;
                    // The fields are encoded only to check them. The fields are kept and the
                    // encoded bytes are dropped.
                    if (EncodeRecord(*step.KnownCode->Output, out, &fault).empty()) {
                        Fail(step, "\"out\": " + fault);
                    }
                    expect.OutFields = out;
                } else {
                    expect.OutBytes = DataOf(step, out, "out");
                }
            } else if (key == "atMs") {
                // Milliseconds become ticks, and the cast drops any fraction of a tick.
                expect.AtTicks = static_cast<LONGLONG>(Milliseconds(step, field, "atMs") * platform::kTicksPerMillisecond);
            } else if (key == "withinMs") {
                expect.WithinTicks =
                    static_cast<LONGLONG>(Milliseconds(step, field, "withinMs") * platform::kTicksPerMillisecond);
            } else if (key == "frames" && step.What == Kind::NetReceived) {
                expect.Frames = FramesOf(step, field, "frames");
            } else if (key == "value" && step.What == Kind::NetOid && !step.OidSet) {
                // An unsigned number is compared as a number, which needs an answer of 1 to 8
                // bytes. Anything else is read as bytes and compared exactly.
                if (field.is_number_unsigned()) {
                    expect.ValueNumber = field.get<ULONG64>();
                } else {
                    expect.Value = DataOf(step, field, "value");
                }
            } else if (key == "statistics" && step.What == Kind::NetOid && !step.OidSet) {
                if (!field.is_object()) {
                    Fail(step, "\"statistics\" is an object of counters by name");
                }
                for (const auto& [name, count] : field.items()) {
                    // Each name must be one of kStatistics, and its count must be unsigned.
                    if (!IsStatisticsField(name) || !count.is_number_unsigned()) {
                        Fail(step, "\"statistics\": no counter \"" + name + "\" of a whole number");
                    }
                }
                expect.Statistics = field;
            } else if (key == "bytesNeeded" && step.What == Kind::NetOid) {
                const std::size_t needed = Count(step, field, "bytesNeeded");
                // Count yields a size_t, so the 32-bit limit is checked here.
                if (needed > 0xFFFFFFFFu) {
                    Fail(step, "\"bytesNeeded\" is a 32-bit count");
                }
                expect.BytesNeeded = static_cast<ULONG>(needed);
            } else {
                Fail(step, "\"expect\" has no field \"" + key + "\"");
            }
        }
        return expect;
    }

    Step ReadStep(const json& entry, std::size_t number) const
    {
        Step step;
        // The number is set first so that any Fail below names the step.
        step.Number = number;
        if (!entry.is_object()) {
            Fail(step, "a step is an object with \"do\"");
        }
        if (!entry.contains("do") || !entry["do"].is_string()) {
            Fail(step, "missing field \"do\"");
        }
        step.Do = entry["do"].get<std::string>();
        const auto kind = kKinds.find(step.Do);
        if (kind == kKinds.end()) {
            Fail(step, "unknown step \"" + step.Do + "\"");
        }
        step.What = kind->second;
        // Each kind appends the fields it takes. "do" and "comment" are allowed in every step, and
        // any key not collected fails after the switch.
        std::vector<std::string> allowed = {"do", "comment"};
        auto allow = [&allowed](std::initializer_list<const char*> names) { allowed.insert(allowed.end(), names.begin(), names.end()); };
        // These are the kinds that start a request, which may be made overlapped by giving an
        // "id".
        const bool request = step.What == Kind::Ioctl || step.What == Kind::InternalIoctl || step.What == Kind::Read ||
                             step.What == Kind::Write || step.What == Kind::NetSend;
        switch (step.What) {
        case Kind::Plug:
        case Kind::Unplug:
        case Kind::Replug:
        // These steps take no fields.
        case Kind::Settle:
            break;
        case Kind::Open:
            step.Handle = Text(step, entry, "handle");
            step.Path = Text(step, entry, "path");
            allow({"handle", "path", "expect"});
            break;
        case Kind::Close:
            step.Handle = Text(step, entry, "handle");
            allow({"handle"});
            break;
        case Kind::Ioctl:
        case Kind::InternalIoctl:
            step.Handle = Text(step, entry, "handle");
            ReadCode(step, entry);
            if (entry.contains("in")) {
                json in = entry["in"];
                // A one-value record may be given as the value itself.
                if (step.KnownCode != nullptr && step.KnownCode->Input != nullptr &&
                    step.KnownCode->Input->Fields.size() == 1 && (in.is_number() || in.is_boolean())) {
                    in = json{{step.KnownCode->Input->Fields[0].Name, in}};
                }
                // An object without "text" or "repeat" is a record of fields, encoded by the known
                // code's input layout. Anything else is data.
                if (in.is_object() && !in.contains("text") && !in.contains("repeat")) {
                    if (step.KnownCode == nullptr || step.KnownCode->Input == nullptr) {
                        Fail(step, "\"in\" as fields needs a control code whose input is a record");
                    }
                    std::string fault;
                    step.In = EncodeRecord(*step.KnownCode->Input, in, &fault);
                    // An empty encoding is taken as failure, with the fault that EncodeRecord
                    // reported.
                    if (step.In.empty()) {
                        Fail(step, "\"in\": " + fault);
                    }
                } else {
                    step.In = DataOf(step, in, "in");
                }
            }
            // Without "outSize", the size of the known output record is used, or 0 when there is
            // none.
            if (entry.contains("outSize")) {
                step.OutSize = Size(step, entry["outSize"], "outSize");
            } else if (step.KnownCode != nullptr && step.KnownCode->Output != nullptr) {
                step.OutSize = step.KnownCode->Output->Size;
            }
            allow({"handle", "code", "in", "outSize", "id", "expect"});
            break;
        case Kind::Read:
            step.Handle = Text(step, entry, "handle");
            step.Length = Size(step, Field(step, entry, "length"), "length");
            allow({"handle", "length", "id", "expect"});
            break;
        case Kind::Write:
            step.Handle = Text(step, entry, "handle");
            step.Data = DataOf(step, Field(step, entry, "data"), "data");
            allow({"handle", "data", "id", "expect"});
            break;
        case Kind::Cancel:
            // When both are given, only "id" is read, and the handle goes unchecked.
            if (entry.contains("id")) {
                step.Id = Text(step, entry, "id");
            } else {
                step.Handle = Text(step, entry, "handle");
            }
            allow({"id", "handle"});
            break;
        case Kind::Wait:
            step.Id = Text(step, entry, "id");
            allow({"id", "expect"});
            break;
        case Kind::HandsetSend:
        case Kind::HandsetStall:
        case Kind::HandsetFail:
        case Kind::HandsetHold:
        case Kind::HandsetRelease:
            // A numeric function becomes decimal text, which the later lookups treat as an
            // interface number.
            step.Function = Field(step, entry, "function").is_number_unsigned()
                                ? std::to_string(entry["function"].get<unsigned>())
                                : Text(step, entry, "function");
            // Only handset.send has a default pipe, "bulk-in"; every other handset step must name
            // one.
            step.Pipe = step.What == Kind::HandsetSend && !entry.contains("pipe") ? "bulk-in" : Text(step, entry, "pipe");
            // A control pipe on handset.send is left to EndpointOf, which refuses it.
            if (step.Pipe == "control" && step.What != Kind::HandsetSend) {
                // The function's class requests, on its communication interface.
                step.Interface = CommInterfaceOf(step);
            } else {
                step.Endpoint = EndpointOf(step);
            }
            allow({"function", "pipe"});
            if (step.What == Kind::HandsetSend) {
                // The endpoint found must be IN, so "bulk-out" fails here.
                if (!USB_ENDPOINT_DIRECTION_IN(step.Endpoint)) {
                    Fail(step, "the handset sends on IN pipes only");
                }
                if (entry.contains("frames")) {
                    // Frames need the function named "ncm" (not an interface number) on its
                    // bulk-in pipe, and they replace "data" and "transferSize".
                    if (step.Function != "ncm" || step.Pipe != "bulk-in" || entry.contains("data") ||
                        entry.contains("transferSize")) {
                        Fail(step, "\"frames\" go on the ncm function's bulk-in pipe, instead of \"data\" and \"transferSize\"");
                    }
                    step.Frames = FramesOf(step, entry["frames"], "frames");
                    if (step.Frames.empty()) {
                        Fail(step, "\"frames\" has no frame");
                    }
                    allow({"frames"});
                } else {
                    step.Data = DataOf(step, Field(step, entry, "data"), "data");
                }
                if (entry.contains("transferSize")) {
                    // TransferSize stays 0 when the step does not give it.
                    step.TransferSize = Count(step, entry["transferSize"], "transferSize");
                }
                allow({"data", "transferSize"});
            }
            if (step.What == Kind::HandsetFail) {
                // A fail step needs a status, and its count defaults to 1.
                step.UsbdStatus = UsbdStatusOf(step, Field(step, entry, "status"));
                if (entry.contains("count")) {
                    step.Count = Count(step, entry["count"], "count");
                }
                allow({"status", "count"});
            }
            break;
        case Kind::HandsetSerialState:
            step.Function = Field(step, entry, "function").is_number_unsigned()
                                ? std::to_string(entry["function"].get<unsigned>())
                                : Text(step, entry, "function");
            // Serial states go on the function's communication interface.
            step.Interface = CommInterfaceOf(step);
            step.SerialState = Word(step, Field(step, entry, "state"), "state");
            allow({"function", "state"});
            break;
        case Kind::HandsetExpect:
            step.Function = Field(step, entry, "function").is_number_unsigned()
                                ? std::to_string(entry["function"].get<unsigned>())
                                : Text(step, entry, "function");
            step.Interface = CommInterfaceOf(step);
            if (entry.contains("out") || entry.contains("transfers")) {
                // The bulk-out endpoint is looked up only when the step checks the bytes or
                // transfers taken on it.
                step.Pipe = "bulk-out";
                step.Endpoint = EndpointOf(step);
            }
            if (entry.contains("out")) {
                step.ExpectOut = DataOf(step, entry["out"], "out");
            }
            if (entry.contains("transfers")) {
                if (!entry["transfers"].is_array()) {
                    Fail(step, "\"transfers\" is a list of transfer lengths");
                }
                step.ExpectTransfers.emplace();
                for (const auto& length : entry["transfers"]) {
                    // Each length is capped at kMostBytes, like a buffer size.
                    step.ExpectTransfers->push_back(Size(step, length, "transfers"));
                }
            }
            if (entry.contains("lineCoding")) {
                step.ExpectLineCoding = LineCodingOf(step, entry["lineCoding"]);
            }
            if (entry.contains("controlLineState")) {
                step.ExpectControlLineState = Word(step, entry["controlLineState"], "controlLineState");
            }
            allow({"function", "out", "transfers", "lineCoding", "controlLineState"});
            break;
        case Kind::PortLock:
        case Kind::PortUnlock:
            step.Path = Text(step, entry, "path");
            allow({"path"});
            break;
        case Kind::HandsetLink:
        case Kind::HandsetSpeed:
            // The handset's network function reports a change on its interrupt pipe.
            if (handset::FindNetworkFunctions(layout_, {}).empty()) {
                Fail(step, "the handset has no network function");
            }
            if (step.What == Kind::HandsetLink) {
                if (!Field(step, entry, "connected").is_boolean()) {
                    Fail(step, "\"connected\" is true or false");
                }
                step.Connected = entry["connected"].get<bool>();
                allow({"connected"});
            } else {
                // Both rates are required, and each must fit 32 bits.
                for (const char* key : {"downlink", "uplink"}) {
                    const json& rate = Field(step, entry, key);
                    if (!rate.is_number_unsigned() || rate.get<unsigned long long>() > 0xFFFFFFFFull) {
                        Fail(step, std::string("\"") + key + "\" is a rate in bits per second, 0 to 4294967295");
                    }
                }
                step.Downlink = entry["downlink"].get<ULONG>();
                step.Uplink = entry["uplink"].get<ULONG>();
                allow({"downlink", "uplink"});
            }
            break;
        case Kind::Advance:
            // The milliseconds become ticks here; CheckAdvances bounds their sum afterwards.
            step.Ticks = static_cast<LONGLONG>(Milliseconds(step, Field(step, entry, "ms"), "ms") *
                                               platform::kTicksPerMillisecond);
            allow({"ms"});
            break;
        default:
            // The steps that drive the network stack.
            ReadNetworkStep(step, entry, allowed);
            break;
        }
        // The id is read here for the starting kinds; cancel and wait read theirs in the switch.
        if (request && entry.contains("id")) {
            step.Id = Text(step, entry, "id");
        }
        // Keys are checked only after the kind has added all of its fields.
        for (const auto& [key, value] : entry.items()) {
            if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
                Fail(step, "no field \"" + key + "\" in this step");
            }
        }
        if (entry.contains("expect")) {
            // An overlapped request's expectations belong on its wait step, so an "expect" given
            // together with an "id" fails.
            if (request && !step.Id.empty()) {
                Fail(step, "an overlapped request is checked on its \"wait\" step");
            }
            // Expectations are read last because which ones fit depends on the kind, the control
            // code and whether an OID step is a set.
            step.Expect = ReadExpectation(step, entry["expect"]);
        }
        return step;
    }

    // A frame: bytes (hex, text or repeat) or a length.
    NetFrame FrameOf(const Step& step, const json& value, const char* name) const
    {
        NetFrame frame;
        // A bare number is a length, for the tool to fill or to check. Anything else is bytes, and
        // their count becomes the length.
        if (value.is_number()) {
            frame.Length = Count(step, value, name);
        } else {
            frame.Data = DataOf(step, value, name);
            frame.Length = frame.Data->size();
        }
        // Either form allows at most 65000 bytes.
        if (frame.Length > kLongestFrame) {
            Fail(step, std::string("\"") + name + "\": a frame has at most " + std::to_string(kLongestFrame) + " bytes");
        }
        return frame;
    }

    std::vector<NetFrame> FramesOf(const Step& step, const json& value, const char* name) const
    {
        if (!value.is_array()) {
            Fail(step, std::string("\"") + name + "\" is a list of frames");
        }
        std::vector<NetFrame> frames;
        // The running total of a list is checked as each frame is added. An empty list passes
        // here, and callers refuse it where needed.
        std::size_t bytes = 0;
        for (const auto& frame : value) {
            frames.push_back(FrameOf(step, frame, name));
            bytes += frames.back().Length;
            if (bytes > kMostBytes) {
                Fail(step, std::string("\"") + name + "\": at most " + std::to_string(kMostBytes) + " bytes");
            }
        }
        return frames;
    }

    // Which expectations a step's completion has.
    static bool ExpectationFits(Kind kind, const std::string& key)
    {
        // Network kinds take only their own keys. The other kinds take any key except the four
        // network-only ones, and leave the rest to ReadExpectation.
        switch (kind) {
        case Kind::NetReceived: return key == "frames";
        case Kind::NetPause:
        case Kind::NetRestart: return key == "status";
        case Kind::NetSend:
        case Kind::NetSetPower: return key == "status" || key == "atMs" || key == "withinMs";
        case Kind::NetOid:
            return key == "status" || key == "information" || key == "value" || key == "bytesNeeded" ||
                   key == "statistics" || key == "atMs" || key == "withinMs";
        default: return key != "frames" && key != "value" && key != "bytesNeeded" && key != "statistics";
        }
    }

    // The steps that drive the network stack bound to the handset's adapter.
    void ReadNetworkStep(Step& step, const json& entry, std::vector<std::string>& allowed) const
    {
        auto allow = [&allowed](std::initializer_list<const char*> names) { allowed.insert(allowed.end(), names.begin(), names.end()); };
        // Every net step needs a network function in the handset's layout.
        if (handset::FindNetworkFunctions(layout_, {}).empty()) {
            Fail(step, "the handset has no network function");
        }
        switch (step.What) {
        case Kind::NetSend: {
            const json& lists = Field(step, entry, "lists");
            // There must be at least one list, each with at least one frame. The total across all
            // lists is capped at kMostBytes.
            if (!lists.is_array() || lists.empty()) {
                Fail(step, "\"lists\" is a list of net buffer lists, each a list of frames");
            }
            std::size_t bytes = 0;
            for (const auto& list : lists) {
                step.Lists.push_back(FramesOf(step, list, "lists"));
                if (step.Lists.back().empty()) {
                    Fail(step, "a net buffer list in \"lists\" has no frame");
                }
                for (const auto& frame : step.Lists.back()) {
                    bytes += frame.Length;
                }
                if (bytes > kMostBytes) {
                    Fail(step, "\"lists\": at most " + std::to_string(kMostBytes) + " bytes");
                }
            }
            allow({"lists", "id", "expect"});
            break;
        }
        case Kind::NetReceived:
            // A check step without expectations would check nothing, so "expect" is required.
            if (!entry.contains("expect")) {
                Fail(step, "missing field \"expect\" (the frames received)");
            }
            allow({"expect"});
            break;
        case Kind::NetOid: {
            // Exactly one of "query" and "set" must be given; both, or neither, fail.
            if (entry.contains("query") == entry.contains("set")) {
                Fail(step, "an OID step has \"query\" or \"set\", with the OID's name or number");
            }
            step.OidSet = entry.contains("set");
            const json& oid = entry[step.OidSet ? "set" : "query"];
            // An OID is a known name or a 32-bit number.
            if (oid.is_string() && platform::net::OidByName(oid.get<std::string>())) {
                step.Oid = *platform::net::OidByName(oid.get<std::string>());
            } else if (oid.is_number_unsigned() && oid.get<unsigned long long>() <= 0xFFFFFFFFull) {
                step.Oid = oid.get<ULONG>();
            } else {
                Fail(step, "unknown OID " + oid.dump());
            }
            if (step.OidSet) {
                const json& value = Field(step, entry, "value");
                if (value.is_number_unsigned()) {
                    // A number goes as a little-endian value of "size" bytes (4 unless given).
                    const std::size_t size = entry.contains("size") ? Count(step, entry["size"], "size") : 4;
                    if (size < 1 || size > 8 || (size < 8 && value.get<ULONG64>() >> (8 * size) != 0)) {
                        Fail(step, "\"value\" does not fit " + Counted(size, "byte", "bytes"));
                    }
                    for (std::size_t i = 0; i < size; ++i) {
                        step.Data.push_back(static_cast<std::byte>(value.get<ULONG64>() >> (8 * i)));
                    }
                } else {
                    step.Data = DataOf(step, value, "value");
                    // "size" is refused when the value is given as bytes.
                    if (entry.contains("size")) {
                        Fail(step, "\"size\" is for a value given as a number");
                    }
                }
                allow({"set", "value", "size", "expect"});
            } else {
                // A query's buffer is 256 bytes unless "size" is given, and it is capped like
                // other buffers.
                step.OutSize = entry.contains("size") ? Size(step, entry["size"], "size") : kOidBufferSize;
                allow({"query", "size", "expect"});
            }
            break;
        }
        case Kind::NetPause:
        case Kind::NetRestart:
            allow({"expect"});
            break;
        case Kind::NetSetPower: {
            const json& state = Field(step, entry, "state");
            const char* names[] = {"D0", "D1", "D2", "D3"};
            // D0 to D3 are stored as 1 to 4. If 0 is left, nothing matched, which includes a state
            // that is not a string.
            for (ULONG i = 0; i < 4; ++i) {
                if (state.is_string() && state.get<std::string>() == names[i]) {
                    step.PowerState = i + 1;
                }
            }
            if (step.PowerState == 0) {
                Fail(step, "\"state\" is \"D0\", \"D1\", \"D2\" or \"D3\"");
            }
            allow({"state", "expect"});
            break;
        }
        case Kind::NetHold:
            if (entry.contains("hold")) {
                if (!entry["hold"].is_boolean()) {
                    Fail(step, "\"hold\" is true or false");
                }
                // Without "hold", the step holds (true).
                step.Hold = entry["hold"].get<bool>();
            }
            allow({"hold"});
            break;
        case Kind::NetReturn:
            // No count gives SIZE_MAX, which means every held frame.
            step.Count = entry.contains("count") ? Count(step, entry["count"], "count") : static_cast<std::size_t>(-1);
            allow({"count"});
            break;
        default:
            break;
        }
    }

    // Handles and overlapped requests are named by earlier steps.
    void CheckNames(const Step& step)
    {
        // Opening adds a name, and closing removes none. So a handle is accepted after any earlier
        // open of it, including one that was later closed.
        if (step.What == Kind::Open) {
            handles_.insert(step.Handle);
        } else if (!step.Handle.empty() && handles_.count(step.Handle) == 0) {
            Fail(step, "handle \"" + step.Handle + "\" is never opened before this step");
        }
        const bool starts = step.What == Kind::Ioctl || step.What == Kind::InternalIoctl || step.What == Kind::Read ||
                            step.What == Kind::Write || step.What == Kind::NetSend;
        // The starting kinds add their id. Any other step with an id (cancel, wait) needs an
        // earlier start, and the same id may be started more than once.
        if (starts && !step.Id.empty()) {
            ids_.insert(step.Id);
        } else if (!step.Id.empty() && ids_.count(step.Id) == 0) {
            Fail(step, "request \"" + step.Id + "\" is never started before this step");
        }
    }

    // The advances add up on the virtual clock, which must be able to count their sum.
    void CheckAdvances(const Step& step)
    {
        if (step.What != Kind::Advance) {
            return;
        }
        // The limit is 1e12 ms expressed in ticks. Comparing against longest - advanced_ checks
        // the sum without computing one that could overflow. Settle steps are not counted.
        const auto longest = static_cast<LONGLONG>(kLongestMs) * platform::kTicksPerMillisecond;
        if (step.Ticks > longest - advanced_) {
            Fail(step, "the advances up to this step add up to more than " +
                           std::to_string(static_cast<long long>(kLongestMs)) + " ms");
        }
        advanced_ += step.Ticks;
    }

    std::string fileName_;
    // Built from the profile before any step is read.
    handset::ConfigurationLayout layout_;
    LONGLONG advanced_ = 0; // the sum of the advance steps read so far, in ticks
    // The handles opened and request ids started by the steps read so far.
    std::set<std::string> handles_;
    std::set<std::string> ids_;
};

} // namespace

Scenario ReadScenario(const std::string& fileName)
{
    // Each call makes a fresh Reader, so names and advances from one file never carry into
    // another.
    return Reader(fileName).Read();
}

} // namespace x9tr::scenario
