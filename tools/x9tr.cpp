// x9tr: runs the driver set on a simulated machine with a simulated handset
// and reports what it sees: the device tree, and what an application reads
// from the modem port. With no command it prints the summary of what the
// system does on the built-in default handset, whose modem greets when its
// port is opened. --registry keeps the machine's registry in a JSON file
// between runs (--save writes it back), as a real machine keeps instance
// numbers and port names. --pcap writes every USB transfer of the run to a
// capture file that Wireshark opens.
#include "handset/default_handset.h"
#include "handset/handset_file.h"
#include "handset/sysfs_descriptors.h"
#include "machine/machine.h"
#include "tools/devices.h"
#include "tools/diagnostic_exchange.h"
#include "tools/run/run_command.h"
#include "tools/network_exchange.h"
#include "tools/scenario.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

// One help text is shared by the --pcap option of every command that takes one, so they all read
// alike.
constexpr const char* kPcapHelp = "write every USB transfer of the run to this pcap file (usbmon, for Wireshark)";

// A file name given empty would silently mean no file (no registry, no
// capture, the default handset), or fail only after the run.
const CLI::Validator kFileName(
    [](const std::string& name) { return name.empty() ? std::string("a file name, not empty text") : std::string(); },
    "FILE");

// Root, summary and devices bind their like-named options to these same fields, so Devices and
// Summary read one struct whichever command set them.
struct CommonOptions {
    std::string Registry;
    bool Save = false;
    std::string Profile;
    std::string Descriptors;
    bool Json = false;
    std::string Pcap;
};

// Only the registry and capture file reach the machine. Save, the handset choice and Json are
// handled by the commands themselves.
x9tr::MachineOptions MachineOptionsOf(const CommonOptions& options)
{
    x9tr::MachineOptions machineOptions;
    machineOptions.RegistryFile = options.Registry;
    machineOptions.PcapFile = options.Pcap;
    return machineOptions;
}

// The machine's devices are removed so that the capture ends with the last
// transfer; a capture that could not be written all through fails the run.
int FinishMachine(x9tr::Machine& machine)
{
    // Finish runs first so the capture is complete before its fault is read. A failed capture
    // turns an otherwise good run into exit code 2, the same code main gives parse errors and
    // exceptions.
    machine.Finish();
    const std::string fault = machine.CaptureFault();
    if (!fault.empty()) {
        std::fprintf(stderr, "x9tr: %s\n", fault.c_str());
        return 2;
    }
    return 0;
}

// --descriptors is checked first (main also makes it exclusive with --handset). An empty or
// "default" profile gives the built-in handset with its greeting.
handset::Profile ChosenHandset(const CommonOptions& options)
{
    if (!options.Descriptors.empty()) {
        // A JSON profile passed as raw descriptors is caught before it is parsed as descriptors,
        // and the message points to --handset.
        if (handset::IsProfileText(handset::ReadWholeFile(options.Descriptors))) {
            throw std::runtime_error(options.Descriptors +
                                     ": a JSON handset profile, not raw descriptors; give it with --handset");
        }
        return handset::LoadSysfsDescriptors(options.Descriptors);
    }
    if (!options.Profile.empty() && options.Profile != "default") {
        return handset::LoadHandsetFile(options.Profile);
    }
    return handset::DefaultHandsetWithGreeting();
}

// The application closes the modem port (its close writes the port's
// counters to the registry), and the machine runs what the close started.
void CloseModemPort(x9tr::Machine& machine, std::optional<x9tr::ModemRead>& read)
{
    // There is nothing to close when the port could not be opened. The handle is dropped before
    // Settle so that the machine runs the close's work, and callers close ports before
    // SaveRegistry so the counters it writes are saved.
    if (read) {
        read->Handle.reset();
        machine.Settle();
    }
}

// The application closes the diagnostic port as well.
void CloseDiagnosticPort(x9tr::Machine& machine, std::optional<x9tr::DiagnosticExchange>& exchange)
{
    if (exchange) {
        // Same order as for the modem port: release the handle, then let the machine process the
        // close.
        exchange->Handle.reset();
        machine.Settle();
    }
}

// A registry file the run could not save is refused before the run.
void CheckRegistryFile(const CommonOptions& options)
{
    // Without --registry there is no file to check.
    if (options.Registry.empty()) {
        return;
    }
    // The error_code overloads make a path that cannot be examined count as not a folder, instead
    // of throwing.
    std::error_code ignored;
    if (std::filesystem::is_directory(options.Registry, ignored)) {
        throw std::runtime_error(options.Registry + ": is a folder, not a registry file");
    }
    const std::filesystem::path folder = std::filesystem::path(options.Registry).parent_path();
    // A missing folder matters only with --save. A bare file name has an empty parent, which means
    // the current folder and is accepted.
    if (options.Save && !folder.empty() && !std::filesystem::is_directory(folder, ignored)) {
        throw std::runtime_error(options.Registry + ": cannot be saved: there is no folder " + folder.string());
    }
}

void SaveRegistry(x9tr::Machine& machine, const CommonOptions& options)
{
    if (options.Save) {
        // This runs only with --save, which main accepts only together with a nonempty --registry,
        // so the path is set here.
        machine.World().Registry().SaveJson(options.Registry);
    }
}

// Checks the registry path and picks the handset before building the machine, so a bad path or
// profile fails without a run. It then plugs the handset, settles the machine, and runs the modem
// read, modem session and diagnostic exchange in that order before printing.
int Devices(const CommonOptions& options)
{
    CheckRegistryFile(options);
    handset::Profile profile = ChosenHandset(options);
    x9tr::Machine machine(MachineOptionsOf(options));
    platform::pnp::DeviceNode* node = machine.Plug(std::make_unique<handset::Handset>(std::move(profile)));
    machine.Settle();
    // The tree is taken while the read's handle is still open, so it shows the port open.
    std::optional<x9tr::ModemRead> read = x9tr::ReadModemPort(machine.World(), *node);
    // The session gets the open read or null, together with the first plugged handset.
    const std::optional<x9tr::ModemSession> session =
        x9tr::RunModemSession(machine.World(), read ? &*read : nullptr, machine.HandsetAt(0));
    std::optional<x9tr::DiagnosticExchange> diagnostic = x9tr::ExchangeWithDiagnosticPort(machine.World(), *node);
    // JSON adds the three exchanges as keys beside the device tree, while text prints the four
    // sections one after another.
    if (options.Json) {
        auto document = x9tr::DeviceTreeJson(machine.World(), *node);
        document["modemRead"] = x9tr::ModemReadJson(read);
        document["modemSession"] = x9tr::ModemSessionJson(session);
        document["diagnosticExchange"] = x9tr::DiagnosticExchangeJson(diagnostic);
        std::cout << document.dump(2) << "\n";
    } else {
        std::cout << x9tr::DeviceTreeText(machine.World(), *node) << x9tr::ModemReadText(read)
                  << x9tr::ModemSessionText(session) << x9tr::DiagnosticExchangeText(diagnostic);
    }
    // Ports are closed before saving so the registry holds what their close writes. FinishMachine
    // comes last so the capture ends after the close traffic.
    CloseModemPort(machine, read);
    CloseDiagnosticPort(machine, diagnostic);
    SaveRegistry(machine, options);
    return FinishMachine(machine);
}

int Summary(const CommonOptions& options)
{
    // Summary offers no --handset or --descriptors, so ChosenHandset in Devices falls back to the
    // default handset with its greeting.
    if (options.Json) {
        // The same document as "devices --json" on the default handset.
        return Devices(options);
    }
    CheckRegistryFile(options);
    x9tr::Machine machine(MachineOptionsOf(options));
    // Real time is measured from here, after the machine is built, to the end of the network
    // exchange.
    const auto realStart = std::chrono::steady_clock::now();
    handset::Profile profile = handset::DefaultHandsetWithGreeting();
    for (auto& [interface, settings] : profile.Network) {
        // Loopback on every network interface makes the handset send each frame back, which
        // ExchangeFrames below expects to receive.
        settings.Loopback = true; // the network exchange below gets its frames back
    }
    platform::pnp::DeviceNode* node = machine.Plug(std::make_unique<handset::Handset>(std::move(profile)));
    machine.Settle();
    // The dispatcher's clock counts ticks, and dividing by ticks per millisecond gives the virtual
    // time in milliseconds.
    const auto settledMs = machine.World().Dispatcher().Now() / platform::kTicksPerMillisecond;
    std::optional<x9tr::ModemRead> read = x9tr::ReadModemPort(machine.World(), *node);
    const std::optional<x9tr::ModemSession> session =
        x9tr::RunModemSession(machine.World(), read ? &*read : nullptr, machine.HandsetAt(0));
    std::optional<x9tr::DiagnosticExchange> diagnostic = x9tr::ExchangeWithDiagnosticPort(machine.World(), *node);
    // The network exchange runs last, after both serial ports, and is the one step Devices does
    // not do.
    const std::optional<x9tr::NetworkExchange> exchange = x9tr::ExchangeFrames(machine.World(), *node);
    const auto realMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - realStart).count();

    std::printf("X9TR: host-side drivers for a USB composite handset\n\n");
    std::printf("The default handset (VID 0x0abc, PID 0x1d2e) is plugged in; the composite bus driver\n"
                "splits its configuration into one child device per function:\n\n");
    std::cout << x9tr::DeviceTreeText(machine.World(), *node);
    std::printf("\nThe machine settled at %lld ms of virtual time. An application then opens the modem port\n"
                "by its COM name, sets read time-outs and reads what the handset's modem sends:\n\n",
                static_cast<long long>(settledMs));
    std::cout << x9tr::ModemReadText(read);
    std::printf("\nThen it does what a terminal program does: sets the line to 115200 8N1 (each setting\n"
                "reaches the handset as a CDC ACM class request), raises DTR and RTS, sends ATI to the\n"
                "handset's modem and reads its answer:\n\n");
    std::cout << x9tr::ModemSessionText(session);
    std::printf("\nThe handset's second port is its diagnostic port, which service tools use. The application\n"
                "opens it by its COM name too, writes a short request and reads what comes back (the\n"
                "default handset's diagnostic function sends back what it is sent):\n\n");
    std::cout << x9tr::DiagnosticExchangeText(diagnostic);
    std::printf("\nThe network stack then sends three frames through the network adapter, and the handset\n"
                "loops each frame it takes back to the host:\n\n");
    std::cout << x9tr::NetworkExchangeText(exchange);
    std::printf("\nAll of it took %lld ms of real time.\n", static_cast<long long>(realMs));
    // Same closing order as in Devices: ports first, then the registry, then the machine.
    CloseModemPort(machine, read);
    CloseDiagnosticPort(machine, diagnostic);
    SaveRegistry(machine, options);
    return FinishMachine(machine);
}

// A --shuffle value: a whole number that fits 64 bits, in decimal.
std::uint64_t ShuffleValue(const std::string& text)
{
    // from_chars accepts only plain decimal digits. A sign, spaces, trailing characters, or a
    // value above 2^64-1 (reported as out of range) are refused with the same message.
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        // An empty value is shown as "" so that the message does not show a blank.
        throw std::runtime_error("--shuffle " + (text.empty() ? std::string("\"\"") : text) +
                                 ": a whole number from 0 to " +
                                 std::to_string(std::numeric_limits<std::uint64_t>::max()));
    }
    return value;
}

} // namespace

// Builds the command line and parses it. It then runs scenario, run or devices if one was given,
// and the summary otherwise. Parse errors and escaping exceptions both end with exit code 2.
int main(int argc, char** argv)
{
    CLI::App app{"x9tr: the X9TR driver set on a simulated machine and handset"};
    CommonOptions options;
    // Adds --registry, --save and --pcap to a command. Every use binds to the same CommonOptions
    // fields, and --save is accepted only when --registry is also given.
    auto addMachineOptions = [&options](CLI::App* command) {
        auto* registry = command
                             ->add_option("--registry", options.Registry,
                                          "JSON file with the machine's registry (read when it exists)")
                             ->check(kFileName);
        command->add_flag("--save", options.Save, "write the registry back to the --registry file at the end")
            ->needs(registry);
        command->add_option("--pcap", options.Pcap, kPcapHelp)->check(kFileName);
    };
    addMachineOptions(&app);
    auto* summary = app.add_subcommand("summary", "what the system does on the default handset (the default)");
    addMachineOptions(summary);
    // Root and summary both bind --json to options.Json, so "x9tr --json" and "x9tr summary
    // --json" give the same document.
    app.add_flag("--json", options.Json, "the main job's tree, read and modem session as one JSON document");
    summary->add_flag("--json", options.Json, "the tree, read and modem session as one JSON document");
    auto* devices = app.add_subcommand("devices", "plug a handset, print the device tree and read the modem port");
    addMachineOptions(devices);
    auto* profile = devices->add_option("--handset", options.Profile, "a handset profile (JSON), or \"default\"")
                        ->check(kFileName);
    devices->add_option("--descriptors", options.Descriptors, "raw descriptors in the sysfs layout")
        ->check(kFileName)
        ->excludes(profile);
    devices->add_flag("--json", options.Json, "print the tree as one JSON document");
    // scenario and run keep their own option structs rather than CommonOptions, and each hands its
    // struct whole to its runner.
    auto* scenario = app.add_subcommand("scenario", "run a scenario file: a handset and an application step by step");
    std::string scenarioFile;
    x9tr::ScenarioOptions scenarioOptions;
    scenario->add_option("FILE", scenarioFile, "the scenario (JSON)")->required()->check(kFileName);
    scenario->add_flag("--json", scenarioOptions.Json, "print the transcript as one JSON document");
    scenario->add_flag("--wire", scenarioOptions.Wire, "show the handset's traffic in the transcript");
    // --shuffle is read as text and converted after parsing, so its error message is x9tr's own
    // and an absent option leaves the ScenarioOptions value as it was.
    std::string shuffle;
    auto* shuffleOption = scenario->add_option("--shuffle", shuffle,
                         "0 to 18446744073709551615; nonzero: events due at the same moment run in an order drawn "
                         "from this value");
    scenario->add_option("--pcap", scenarioOptions.PcapFile, kPcapHelp)->check(kFileName);
    auto* run = app.add_subcommand("run", "run the machine on the wall clock with its ports and adapter as Linux "
                                          "devices, until SIGINT or SIGTERM");
    x9tr::RunOptions runOptions;
    run->add_option("--handset", runOptions.Profile, "a handset profile (JSON), or \"default\"")->check(kFileName);
    auto* runRegistry = run->add_option("--registry", runOptions.RegistryFile,
                                        "JSON file with the machine's registry (read when it exists)")
                            ->check(kFileName);
    run->add_flag("--save", runOptions.Save, "write the registry back to the --registry file at the end")
        ->needs(runRegistry);
    run->add_option("--link-dir", runOptions.LinkDir, "the folder for the COMn links to the ports' terminals")
        ->check(kFileName);
    // capture_default_str shows the preset value in the help output.
    run->add_option("--tap", runOptions.Tap, "the adapter's TAP interface (%d: the next free number)")->capture_default_str();
    run->add_option("--peer-tap", runOptions.PeerTap, "a TAP interface behind the handset instead of its responder");
    run->add_option("--pcap", runOptions.PcapFile, kPcapHelp)->check(kFileName);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // CLI11 reports --help as a parse error with exit code 0, and app.exit prints the help and
        // returns that code.
        if (error.get_exit_code() == 0) {
            return app.exit(error); // --help
        }
        std::fprintf(stderr, "x9tr: %s (x9tr --help says what it takes)\n", error.what());
        return 2;
    }
    try {
        if (scenario->parsed()) {
            // count() tells a given --shuffle from an absent one, so "--shuffle 0" is converted
            // like any other value.
            if (shuffleOption->count() != 0) {
                scenarioOptions.Shuffle = ShuffleValue(shuffle);
            }
            return x9tr::RunScenario(scenarioFile, scenarioOptions, std::cout, std::cerr);
        }
        if (run->parsed()) {
            return x9tr::RunMachine(runOptions, std::cout, std::cerr);
        }
        // With no subcommand, or with summary, the summary runs.
        return devices->parsed() ? Devices(options) : Summary(options);
    } catch (const std::exception& error) {
        // Any exception from a command ends here with code 2, such as a refused registry path or a
        // handset file that cannot be loaded.
        std::fprintf(stderr, "x9tr: %s\n", error.what());
        return 2;
    }
}
