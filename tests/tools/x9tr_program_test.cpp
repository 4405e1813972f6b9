// The x9tr program as a user runs it: handsets plugged one after another on
// one saved registry, a handset whose parent cannot start, and input the
// program refuses. Each case runs the built program and reads its exit
// status, its output and its one-line messages.
#include "tests/handset/temp_file.h"
#include "tests/support/command.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>


namespace x9tr::test {
namespace {

// Runs the program with these arguments, as a user's shell does.
CommandResult RunX9tr(const std::vector<std::string>& arguments)
{
    // Every piece, the program path included, goes through Quoted and is joined with single
    // spaces; the cases below that pass empty text rely on "" still arriving as an argument of its
    // own.
    std::string command = Quoted(X9TR_PROGRAM);
    for (const auto& argument : arguments) {
        command += ' ';
        command += Quoted(argument);
    }
    return Command(command);
}

// If the file cannot be opened, nothing is copied and the result is an empty string. Binary mode
// hands back the bytes exactly as saved.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A nonzero exit is recorded as a failure with stderr attached, but parsing still goes ahead. With
// exceptions turned off, bad JSON gives a discarded value rather than a throw, so callers check
// is_object before indexing.
nlohmann::json Json(const CommandResult& outcome)
{
    EXPECT_EQ(outcome.Exit, 0) << outcome.Err;
    return nlohmann::json::parse(outcome.Out, nullptr, false);
}

// A handset with a modem and a diagnostic port, told apart by its product and serial number.
std::string HandsetProfile(const std::string& product, const std::string& serial)
{
    // The vendor is fixed and only product and serial vary, so the twin below differs from the
    // first handset by serial alone. The functions acm then mdlm become the children at interfaces
    // 00 and 02.
    return R"({"vendor": "0x0abc", "product": ")" + product + R"(", "strings": {"serialNumber": ")" + serial +
           R"("}, "functions": [{"type": "acm"}, {"type": "mdlm"}]})";
}

// The interface numbers of the children the parent has.
std::vector<std::string> ChildInterfaces(const nlohmann::json& document)
{
    // Keeps the last two characters of each child's deviceId, so an id ending in "02" gives "02".
    // Every id must be at least two characters long, or substr throws.
    std::vector<std::string> interfaces;
    for (const auto& child : document["parent"]["children"]) {
        const std::string id = child["deviceId"].get<std::string>();
        interfaces.push_back(id.substr(id.size() - 2));
    }
    return interfaces;
}

TEST(X9trProgram, HandsetsOneAfterAnotherKeepTheirOwnKeysAndNumbers)
{
    // One registry file is shared by every run in this test. Because --save writes it back, each
    // plug sees every handset plugged before it.
    TempFile registry(".json");
    struct Handset {
        const char* Name;
        std::string Product;
        std::string Serial;
    };
    const Handset handsets[] = {{"first", "0x1111", "A1"}, {"second", "0x2222", "B2"}, {"third", "0x3333", "C3"},
                                {"twin of the first", "0x1111", "A2"}};
    // Each profile stays alive until the test ends, because every later run reads it again by
    // path.
    std::vector<std::unique_ptr<TempFile>> profiles;
    struct Seen {
        std::string SoftwareKey;
        unsigned InstanceNumber;
        std::string ComName;
        std::string DiagnosticComName;
    };
    // Maps each handset's name to what its first plug reported; the later rounds compare against
    // these.
    std::map<std::string, Seen> first;
    auto plug = [&](std::size_t index) {
        const std::string& profile = profiles[index]->Path();
        return Json(RunX9tr({"devices", "--handset", profile, "--registry", registry.Path(), "--save", "--json"}));
    };
    // When only one child comes back, the diagnostic name is left empty instead of indexing past
    // the end. The switch round below depends on this, because the second handset then has a
    // single child.
    auto seen = [](const nlohmann::json& document) {
        const auto& parent = document["parent"];
        const auto& children = parent["children"];
        return Seen{parent["softwareKey"].get<std::string>(), parent["instanceNumber"].get<unsigned>(),
                    children[0]["port"]["comName"].get<std::string>(),
                    children.size() > 1 ? children[1]["port"]["comName"].get<std::string>() : std::string()};
    };
    for (const Handset& handset : handsets) {
        profiles.push_back(std::make_unique<TempFile>(".json"));
        profiles.back()->Write(HandsetProfile(handset.Product, handset.Serial));
    }
    // Each new handset gets the next class key and instance number, and the
    // next two COM names: its modem's, then its diagnostic port's.
    for (std::size_t index = 0; index < std::size(handsets); ++index) {
        // Labels any failure in this iteration with the handset's name.
        SCOPED_TRACE(handsets[index].Name);
        const nlohmann::json document = plug(index);
        ASSERT_TRUE(document.is_object());
        const Seen got = seen(document);
        char key[8];
        // Builds a backslash followed by the index padded to four digits, so index 3 gives
        // "\0003". Eight bytes hold the backslash, the four digits and the terminator.
        std::snprintf(key, sizeof(key), "\\%04zu", index);
        EXPECT_TRUE(got.SoftwareKey.ends_with(key)) << got.SoftwareKey;
        EXPECT_EQ(got.InstanceNumber, index);
        // Two COM names per handset starting at COM3: index 0 gets COM3 and COM4, and the twin at
        // index 3 gets COM9 and COM10. Sharing the first handset's product does not make it reuse
        // the first handset's numbers.
        EXPECT_EQ(got.ComName, "COM" + std::to_string(3 + 2 * index));
        EXPECT_EQ(got.DiagnosticComName, "COM" + std::to_string(4 + 2 * index));
        first[handsets[index].Name] = got;
    }
    // Again, in another order: each keeps what it got.
    for (std::size_t index : {2u, 0u, 3u, 1u}) {
        SCOPED_TRACE(std::string("again: ") + handsets[index].Name);
        const Seen got = seen(plug(index));
        const Seen& before = first[handsets[index].Name];
        EXPECT_EQ(got.SoftwareKey, before.SoftwareKey);
        EXPECT_EQ(got.InstanceNumber, before.InstanceNumber);
        EXPECT_EQ(got.ComName, before.ComName);
        EXPECT_EQ(got.DiagnosticComName, before.DiagnosticComName);
    }
    // A switch under the second handset's key turns off its diagnostic port
    // (interface 2) and no other handset's.
    auto saved = nlohmann::json::parse(ReadFile(registry.Path()));
    saved[first["second"].SoftwareKey]["DisableIf_02"] = 1;
    registry.Write(saved.dump(2));
    for (std::size_t index = 0; index < std::size(handsets); ++index) {
        SCOPED_TRACE(std::string("with the switch: ") + handsets[index].Name);
        const nlohmann::json document = plug(index);
        // Only index 1, the second handset, loses interface 02. The key comparison after it shows
        // that the switch moved no handset to a different key.
        const std::vector<std::string> expected = index == 1 ? std::vector<std::string>{"00"}
                                                             : std::vector<std::string>{"00", "02"};
        EXPECT_EQ(ChildInterfaces(document), expected);
        EXPECT_EQ(seen(document).SoftwareKey, first[handsets[index].Name].SoftwareKey);
    }
}

TEST(X9trProgram, ParentWithoutSerialNumberSaysWhyItDidNotStart)
{
    TempFile profile(".json");
    // The strings carry a manufacturer and a product but no serialNumber, which is the only thing
    // the expected failure reason points at.
    profile.Write(R"({"vendor": "0x0abc", "product": "0x1d2f", "speed": "full",
                      "strings": {"manufacturer": "X9TR Devices", "product": "X9TR Modem Only"},
                      "functions": [{"type": "acm", "iad": false, "string": "Modem"}]})");
    const CommandResult text = RunX9tr({"devices", "--handset", profile.Path()});
    // The program still exits 0: a device that failed to start is reported as its state, not
    // treated as a program error.
    EXPECT_EQ(text.Exit, 0) << text.Err;
    // Each expected line is wrapped in newlines, so it must match a whole line, including its
    // two-space parent indentation.
    for (const char* line : {"\n  state           start failed\n",
                             "\n  start status    0xC0000001 STATUS_UNSUCCESSFUL\n",
                             "\n  failed in       EvtDevicePrepareHardware of X9TRbus\n",
                             "\n  why             serial number check: the device descriptor names no serial number "
                             "string (iSerialNumber is 0); the bus driver needs one: 0xC0000001 STATUS_UNSUCCESSFUL\n",
                             "\n  no children\n"}) {
        EXPECT_NE(text.Out.find(line), std::string::npos) << line << "\nin\n" << text.Out;
    }

    // The same profile with --json must report the same facts as structured fields. The failure's
    // status must equal the parent's status.
    const nlohmann::json parent = Json(RunX9tr({"devices", "--handset", profile.Path(), "--json"}))["parent"];
    EXPECT_EQ(parent["state"], "start failed");
    EXPECT_EQ(parent["status"], (nlohmann::json{{"value", "0xC0000001"}, {"name", "STATUS_UNSUCCESSFUL"}}));
    const auto& failure = parent["failure"];
    EXPECT_EQ(failure["driver"], "X9TRbus");
    EXPECT_EQ(failure["callback"], "EvtDevicePrepareHardware");
    EXPECT_EQ(failure["kind"], "check");
    EXPECT_TRUE(failure["what"].get<std::string>().starts_with("serial number check")) << failure["what"];
    EXPECT_EQ(failure["status"], parent["status"]);
}

TEST(X9trProgram, ChildWhoseDriverRefusedItSaysWhichDriverAndWhy)
{
    // The modem's call management capabilities lack "over the data interface".
    TempFile profile(".json");
    // The single acm function sets callManagementCapabilities. Per the comment above, the value
    // given lacks "over the data interface", so the modem driver's check rejects the child while
    // the parent still starts.
    profile.Write(R"({"vendor": "0x0abc", "product": "0x1d30", "strings": {"serialNumber": "CM1"},
                      "functions": [{"type": "acm", "callManagementCapabilities": 1}]})");
    const CommandResult text = RunX9tr({"devices", "--handset", profile.Path()});
    EXPECT_EQ(text.Exit, 0) << text.Err;
    // Child fields are indented four spaces. The last entry has no closing newline because only
    // the start of the reason is fixed.
    for (const char* line : {"\n    driver          X9TRmdm\n",
                             "\n    port state      start failed, 0xC0000001 STATUS_UNSUCCESSFUL\n",
                             "\n    failed in       EvtDevicePrepareHardware of X9TRmdm\n",
                             "\n    why             ACM interface check: "}) {
        EXPECT_NE(text.Out.find(line), std::string::npos) << line << "\nin\n" << text.Out;
    }

    const nlohmann::json child =
        Json(RunX9tr({"devices", "--handset", profile.Path(), "--json"}))["parent"]["children"][0];
    EXPECT_EQ(child["driver"], "X9TRmdm");
    EXPECT_EQ(child["port"]["state"], "start failed");
    EXPECT_EQ(child["failure"]["driver"], "X9TRmdm");
    EXPECT_EQ(child["failure"]["callback"], "EvtDevicePrepareHardware");
    EXPECT_EQ(child["failure"]["kind"], "check");
    EXPECT_TRUE(child["failure"]["what"].get<std::string>().starts_with("ACM interface check")) << child["failure"];
    EXPECT_EQ(child["failure"]["status"], child["port"]["status"]);
}

TEST(X9trProgram, BadInputIsRefusedInOneLineNamingTheInputAndTheFault)
{
    TempFile profile(".json");
    profile.Write(HandsetProfile("0x1111", "A1"));
    TempFile brokenProfile(".json");
    // Each broken file holds one syntax fault. The expected messages pin the line and column where
    // the parser stops, along with its reason.
    brokenProfile.Write("{\"vendor\": 1,}");
    TempFile brokenRegistry(".json");
    brokenRegistry.Write("{\n  \"\\\\Registry\": {\"a\": }\n}");
    TempFile brokenScenario(".json");
    brokenScenario.Write("{\"steps\": [\n  {\"do\": \"plug\"}\n  {\"do\": \"settle\"}\n]}");
    TempFile scenario(".json");
    scenario.Write(R"({"steps": [{"do": "settle"}]})");
    // The system temp directory surely exists and is a folder, so it serves every "is a folder"
    // case, whichever option names it.
    const std::string folder = std::filesystem::temp_directory_path().string();
    // 2^64 − 1, the largest 64-bit unsigned value. One past it, a negative number, hex and empty
    // text must all be refused with the same range message.
    const std::string maximum = "18446744073709551615";
    struct Case {
        const char* Name;
        std::vector<std::string> Arguments;
        std::string Message; // what the one line on stderr says, after "x9tr: "
    };
    const Case cases[] = {
        {"negative shuffle", {"scenario", scenario.Path(), "--shuffle", "-1"},
         "--shuffle -1: a whole number from 0 to " + maximum},
        {"shuffle past 64 bits", {"scenario", scenario.Path(), "--shuffle", "18446744073709551616"},
         "--shuffle 18446744073709551616: a whole number from 0 to " + maximum},
        {"shuffle that is no number", {"scenario", scenario.Path(), "--shuffle", "0x10"},
         "--shuffle 0x10: a whole number from 0 to " + maximum},
        {"shuffle given empty", {"scenario", scenario.Path(), "--shuffle", ""},
         "--shuffle \"\": a whole number from 0 to " + maximum},
        {"registry that is a folder", {"devices", "--registry", folder}, folder + ": is a folder, not a registry file"},
        {"registry saved into no folder", {"devices", "--registry", "/nonexistent/x9tr/machine.json", "--save"},
         "/nonexistent/x9tr/machine.json: cannot be saved: there is no folder /nonexistent/x9tr"},
        {"registry not JSON", {"devices", "--registry", brokenRegistry.Path()},
         brokenRegistry.Path() + ": not valid JSON: line 2, column 23: syntax error while parsing value"},
        {"scenario file missing", {"scenario", "/nonexistent/scenario.json"},
         "/nonexistent/scenario.json: cannot be read: No such file or directory"},
        {"scenario that is a folder", {"scenario", folder}, folder + ": is a folder, not a scenario file"},
        {"scenario not JSON", {"scenario", brokenScenario.Path()},
         brokenScenario.Path() + ": not valid JSON: line 3, column 3: syntax error while parsing array"},
        {"profile not JSON", {"devices", "--handset", brokenProfile.Path()},
         brokenProfile.Path() + ": not valid JSON: line 1, column 14: syntax error while parsing object key"},
        {"profile named by empty text", {"devices", "--handset", ""}, "--handset: a file name, not empty text"},
        {"registry named by empty text", {"devices", "--registry", "", "--save"},
         "--registry: a file name, not empty text"},
        {"profile that is a folder", {"devices", "--handset", folder}, folder + ": is a folder, not a handset file"},
        {"descriptors that are a folder", {"devices", "--descriptors", folder},
         folder + ": is a folder, not a handset file"},
        {"profile given as descriptors", {"devices", "--descriptors", profile.Path()},
         profile.Path() + ": a JSON handset profile, not raw descriptors; give it with --handset"},
        {"unknown option", {"devices", "--colour"}, "The following argument was not expected: --colour"},
        {"save without a registry", {"devices", "--save"}, "--save requires --registry"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const CommandResult run = RunX9tr(c.Arguments);
        // Exit status 2 marks refused input, as distinct from the 0 returned above even when a
        // device failed to start.
        EXPECT_EQ(run.Exit, 2);
        // Empty stdout shows that nothing ran before the refusal.
        EXPECT_TRUE(run.Out.empty()) << "nothing ran: " << run.Out;
        EXPECT_TRUE(run.Err.starts_with("x9tr: " + c.Message)) << run.Err;
        // The first newline must be the last character, so the message is exactly one line. An
        // empty stderr would also pass this check, but the starts_with check above already fails
        // in that case.
        EXPECT_EQ(run.Err.find('\n'), run.Err.size() - 1) << "one line: " << run.Err;
        // A raw nlohmann exception text leaking into the message would mean a parse error escaped
        // without being turned into the one-line form.
        EXPECT_EQ(run.Err.find("json.exception"), std::string::npos) << run.Err;
    }
}

} // namespace
} // namespace x9tr::test
