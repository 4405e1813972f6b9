// x9tr run: start-up (the machine on the wall clock, the handset plugged,
// its ports and adapter made into Linux devices), the loop with its status
// line, and the clean end on a signal.
#include "tools/run/run_command.h"

#include "handset/default_handset.h"
#include "handset/handset_file.h"
#include "machine/machine.h"
#include "platform/kernel/unicode.h"
#include "platform/verifier/verifier.h"
#include "tools/run/pty_port.h"
#include "tools/run/tap_links.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <stdexcept>

namespace x9tr {

namespace {

using platform::kTicksPerMillisecond;
using platform::kTicksPerSecond;

// After the handset is plugged, Go waits at most this long for the dispatcher's pending work to
// drain before it makes the Linux devices. The wait ends as soon as nothing is pending.
constexpr platform::Ticks kSettleLimit = 10 * kTicksPerSecond;
// Status runs this often. On a terminal the status line is rewritten in place each time, so twice
// a second.
constexpr platform::Ticks kStatusEvery = 500 * kTicksPerMillisecond;
// Without a terminal, only every 20th period may print, which is every 10 s at 500 ms. Even then a
// line is printed only if its text differs from the last one printed.
constexpr int kPlainStatusEvery = 20; // status periods between plain status lines

// SIGINT and SIGTERM as input of the machine thread, for the run's life.
class StopSignals {
public:
    // The two signals are blocked before signalfd so that they queue for the descriptor instead of
    // taking their default action of ending the process. The old mask is kept for the destructor.
    StopSignals()
    {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        sigprocmask(SIG_BLOCK, &set_, &previous_);
        fd_ = signalfd(-1, &set_, SFD_NONBLOCK | SFD_CLOEXEC);
        if (fd_ < 0) {
            throw std::runtime_error("signalfd for SIGINT and SIGTERM failed");
        }
    }
    // Restoring the saved mask after closing the descriptor makes SIGINT and SIGTERM behave after
    // the run as they did before it.
    ~StopSignals()
    {
        close(fd_);
        sigprocmask(SIG_SETMASK, &previous_, nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    int Fd() const { return fd_; }
    // The signal that came, 0 for none.
    int Take() const
    {
        // The descriptor is non-blocking, so a read with nothing queued fails at once and gives 0.
        // Only a whole signalfd_siginfo counts as a signal, and each call takes at most one.
        signalfd_siginfo info{};
        return read(fd_, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info)) ? static_cast<int>(info.ssi_signo) : 0;
    }

private:
    sigset_t set_{};
    sigset_t previous_{};
    int fd_ = -1;
};

// Decimal units, switched by size: 9999 gives "9999 B", 12345 gives "12.3 kB", 25000000 gives
// "25.0 MB".
std::string Bytes(std::uint64_t count)
{
    char text[32];
    if (count >= 10'000'000) {
        std::snprintf(text, sizeof(text), "%.1f MB", static_cast<double>(count) / 1e6);
    } else if (count >= 10'000) {
        std::snprintf(text, sizeof(text), "%.1f kB", static_cast<double>(count) / 1e3);
    } else {
        std::snprintf(text, sizeof(text), "%llu B", static_cast<unsigned long long>(count));
    }
    return text;
}

// A given folder is made if it is missing and is used as it is. An empty name gets a new, uniquely
// named folder under the temp directory: mkdtemp rewrites the XXXXXX in the buffer itself, which
// is why pattern is returned.
std::string LinkFolder(const std::string& given)
{
    if (!given.empty()) {
        std::error_code error;
        std::filesystem::create_directories(given, error);
        if (error || !std::filesystem::is_directory(given)) {
            throw std::runtime_error(given + ": not a folder the links can go in");
        }
        return given;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "x9tr-run-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("a folder for the port links under " + std::filesystem::temp_directory_path().string());
    }
    return pattern;
}

// An empty name or "default" gives the built-in handset with greeting. Any other name is loaded as
// a handset file.
handset::Profile ChosenProfile(const std::string& profile)
{
    if (!profile.empty() && profile != "default") {
        return handset::LoadHandsetFile(profile);
    }
    return handset::DefaultHandsetWithGreeting();
}

// The machine and the devices it shows to Linux, for one run.
class Run {
public:
    // Whether stdout is a terminal is decided once. A terminal gets a status line rewritten in
    // place; anything else gets occasional plain lines.
    Run(const RunOptions& options, std::ostream& out, std::ostream& err)
        : options_(options), out_(out), err_(err), terminal_(isatty(STDOUT_FILENO) == 1)
    {
    }

    int Go();

private:
    // The status line is cleared first, so a log line does not land after the status text on the
    // same terminal line.
    void Log(const std::string& line)
    {
        ClearStatus();
        out_ << line << std::endl;
    }
    void Fault(const std::string& line)
    {
        ClearStatus();
        err_ << "x9tr: " << line << std::endl;
    }
    // "\r\033[K" returns to the start of the line and erases to its end. It is written only while
    // a status line is shown.
    void ClearStatus()
    {
        if (statusShown_) {
            out_ << "\r\033[K" << std::flush;
            statusShown_ = false;
        }
    }
    std::string StatusText() const;
    void Status();
    void Start(platform::pnp::DeviceNode& node);
    void Stop();
    // The links folder, when the run made it.
    void RemoveLinkFolder();

    const RunOptions& options_;
    std::ostream& out_;
    std::ostream& err_;
    bool terminal_;
    bool statusShown_ = false;
    int statusCount_ = 0;
    std::string lastPlain_;
    std::unique_ptr<Machine> machine_;
    platform::RealTimeDispatcher* dispatcher_ = nullptr;
    handset::Handset* handset_ = nullptr;
    std::string linkDir_;
    std::vector<std::unique_ptr<run::PtyPort>> ports_;
    std::unique_ptr<run::TapInterface> tap_;
    std::unique_ptr<run::AdapterTap> adapterTap_;
    std::unique_ptr<run::TapInterface> peerTapInterface_;
    std::unique_ptr<run::PeerTap> peerTap_;
    platform::Dispatcher::EventId statusEvent_ = 0;
    std::uint64_t verifierReports_ = 0;
};

// One segment per port, then the adapter TAP's counts or "no adapter"; the peer TAP's counts are
// not included. Example: "COM3 open in 12.3 kB out 420 B | x9tr0 tx 5 fr 2100 B rx 7 fr 3000 B".
std::string Run::StatusText() const
{
    std::ostringstream text;
    for (const auto& port : ports_) {
        text << port->ComName() << (port->IsOpen() ? " open" : " closed") << " in " << Bytes(port->Counts().BytesToPort)
             << " out " << Bytes(port->Counts().BytesFromPort) << " | ";
    }
    if (adapterTap_) {
        const auto& counts = adapterTap_->Counts();
        text << tap_->Name() << " tx " << counts.FramesOut << " fr " << Bytes(counts.BytesOut) << " rx "
             << counts.FramesIn << " fr " << Bytes(counts.BytesIn);
    } else {
        text << "no adapter";
    }
    return text.str();
}

// Each call posts the next one, so statusEvent_ always holds the latest post. That is the one Stop
// cancels.
void Run::Status()
{
    const std::string text = StatusText();
    if (terminal_) {
        out_ << "\r\033[K" << text << std::flush;
        statusShown_ = true;
    } else if (++statusCount_ % kPlainStatusEvery == 0 && text != lastPlain_) {
        out_ << "status: " << text << std::endl;
        lastPlain_ = text;
    }
    statusEvent_ = dispatcher_->PostBackgroundAt(dispatcher_->Now() + kStatusEvery, [this] { Status(); }, "status");
}

// Only children that have a port name and reached Started get a pseudo-terminal, linked under the
// port's name in the link folder. Only a bound adapter that is not halted gets the adapter TAP,
// using the MAC it reports.
void Run::Start(platform::pnp::DeviceNode& node)
{
    auto& world = machine_->World();
    linkDir_ = LinkFolder(options_.LinkDir);
    out_ << "x9tr run: the machine is on the wall clock; SIGINT (Ctrl-C) or SIGTERM ends the run\n";
    out_ << "handset        " << platform::Utf16ToUtf8(node.InstancePath) << "\n";
    const auto log = [this](const std::string& line) { Log(line); };
    const auto fault = [this](const std::string& line) { Fault(line); };
    for (const auto& child : node.Children) {
        if (!child->PortName.empty() && child->NodeState == platform::pnp::DeviceNode::State::Started) {
            const std::string link = (std::filesystem::path(linkDir_) / platform::Utf16ToUtf8(child->PortName)).string();
            ports_.push_back(std::make_unique<run::PtyPort>(*dispatcher_, child->PortName, link, log, fault));
            out_ << "port           " << ports_.back()->ComName() << " at " << link << " -> "
                 << ports_.back()->SlavePath() << "\n";
        }
        if (child->Adapter == nullptr) {
            continue;
        }
        platform::net::BoundAdapter* adapter = world.Network().For(child->Adapter);
        if (adapter == nullptr || adapter->Halted()) {
            continue;
        }
        const auto address = adapter->Query(OID_802_3_CURRENT_ADDRESS, 6);
        std::array<std::byte, 6> mac{};
        // At most 6 bytes of the answer are copied; a shorter answer leaves the remaining bytes
        // zero.
        std::copy_n(address.Data.begin(), std::min<std::size_t>(address.Data.size(), 6), mac.begin());
        tap_ = std::make_unique<run::TapInterface>(options_.Tap, mac, 1500);
        adapterTap_ = std::make_unique<run::AdapterTap>(*dispatcher_, *adapter, *tap_, log);
        out_ << "adapter        " << tap_->Name() << ", MAC " << handset::MacText(mac) << ", MTU 1500, carrier "
             << (tap_->Carrier() ? "on" : "off") << "\n";
    }
    // The first network function's responder supplies the addresses, and its MAC is also given to
    // the peer TAP interface.
    if (!handset_->NetworkFunctions().empty()) {
        handset_->SetNetworkRecording(false); // a long run keeps counts, not every frame
        const handset::ResponderAddresses& responder = handset_->NetworkFunctions().front().Responder().Addresses();
        if (!options_.PeerTap.empty()) {
            peerTapInterface_ = std::make_unique<run::TapInterface>(options_.PeerTap, responder.Mac, 1500);
            peerTap_ = std::make_unique<run::PeerTap>(*dispatcher_, *handset_, *peerTapInterface_);
            out_ << "behind handset " << peerTapInterface_->Name() << " (peer TAP), the handset's MAC "
                 << handset::MacText(responder.Mac) << "\n";
        } else {
            out_ << "behind handset responder at " << handset::Ipv4Text(responder.Ipv4) << " and "
                 << handset::Ipv6Text(responder.Ipv6) << ", MAC " << handset::MacText(responder.Mac)
                 << " (ARP, ping, IPv6 neighbour discovery, ping6)\n";
        }
    }
    if (!options_.PcapFile.empty()) {
        out_ << "capture        " << options_.PcapFile << "\n";
    }
    out_ << std::flush;
}

// Only the folder the run made is removed, and errors are ignored. filesystem::remove deletes only
// an empty folder, so this must come after the ports have removed their links.
void Run::RemoveLinkFolder()
{
    if (options_.LinkDir.empty() && !linkDir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(linkDir_, ignored);
    }
}

// The summary text is taken before the ports and TAP bridges are destroyed, since their counts go
// with them.
void Run::Stop()
{
    dispatcher_->Cancel(statusEvent_);
    ClearStatus();
    const std::string summary = StatusText();
    // Ports closed first, as programs would close them; then the links go.
    ports_.clear();
    // The bridges detach from the adapter and the handset in their destructors, so they go before
    // Finish removes those. The TapInterfaces they write to go after.
    adapterTap_.reset();
    peerTap_.reset();
    machine_->Finish(); // the handset unplugged, everything removed
    tap_.reset();
    peerTapInterface_.reset();
    RemoveLinkFolder();
    out_ << "summary: " << summary << "\n";
    out_ << "verifier: " << (verifierReports_ == 0 ? std::string("silent") : std::to_string(verifierReports_) + " report(s)")
         << std::endl;
}

// StopSignals lives for the whole of Go, so the two signals stay blocked until Go returns. The
// verifier handler counts every report for the exit status.
int Run::Go()
{
    StopSignals signals;
    platform::GetVerifier().SetHandler([this](const platform::VerifierReport& report) {
        ++verifierReports_;
        Fault(std::string("verifier: ") + platform::VerifierRuleName(report.Rule) + ": " + report.Message);
    });
    MachineOptions machineOptions;
    machineOptions.RealTime = true;
    machineOptions.RegistryFile = options_.RegistryFile;
    machineOptions.PcapFile = options_.PcapFile;
    handset::Profile profile = ChosenProfile(options_.Profile);
    machine_ = std::make_unique<Machine>(machineOptions);
    dispatcher_ = machine_->World().RealTime();
    platform::Platform::Scope scope(machine_->World());
    auto device = std::make_unique<handset::Handset>(std::move(profile));
    handset_ = device.get();
    platform::pnp::DeviceNode* node = machine_->Plug(std::move(device));
    // Returns once nothing is pending, or after kSettleLimit at the latest.
    dispatcher_->WaitUntil([this] { return dispatcher_->Pending() == 0; }, dispatcher_->Now() + kSettleLimit);
    // If Start throws partway, what exists is torn down in the same order as in Stop, and the
    // error passes on to RunMachine's caller.
    try {
        Start(*node);
    } catch (const std::exception& error) {
        ports_.clear();
        adapterTap_.reset();
        peerTap_.reset();
        machine_->Finish();
        RemoveLinkFolder(); // the one the run made; the ports' links went with them
        throw;
    }
    int signal = 0;
    // The watch only records which signal came; the loop below notices it.
    const auto signalWatch = dispatcher_->Watch(signals.Fd(), POLLIN, [&](short) { signal = signals.Take(); }, "signals");
    Status();
    // Each wait lasts at most a second, and the loop ends once a signal has been taken.
    while (signal == 0) {
        dispatcher_->WaitUntil([&] { return signal != 0; }, dispatcher_->Now() + kTicksPerSecond);
    }
    dispatcher_->Unwatch(signalWatch);
    Log(std::string("x9tr run: ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") + ": ending the run");
    Stop();
    // The registry is saved after Stop, so it holds what Finish left.
    if (options_.Save) {
        machine_->World().Registry().SaveJson(options_.RegistryFile);
    }
    // A capture fault gives 2 even if the verifier reported. Otherwise the result is 1 if the
    // verifier reported and 0 if not.
    const std::string captureFault = machine_->CaptureFault();
    if (!captureFault.empty()) {
        Fault(captureFault);
        return 2;
    }
    return verifierReports_ == 0 ? 0 : 1;
}

} // namespace

// Exceptions from Go, such as a failure in Start, reach the caller.
int RunMachine(const RunOptions& options, std::ostream& out, std::ostream& err)
{
    Run run(options, out, err);
    return run.Go();
}

} // namespace x9tr
