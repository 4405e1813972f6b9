// A COM port as a pseudo-terminal: the master side on the machine thread,
// opens and closes seen by POLLHUP, settings by a tick, data both ways.
#include "tools/run/pty_port.h"

#include "platform/kernel/ntddser.h"
#include "tools/byte_text.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace x9tr::run {

namespace {

struct Speed {
    speed_t Code;
    ULONG Rate;
};
constexpr Speed kSpeeds[] = {
    {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},         {B150, 150},
    {B200, 200},         {B300, 300},         {B600, 600},         {B1200, 1200},       {B1800, 1800},
    {B2400, 2400},       {B4800, 4800},       {B9600, 9600},       {B19200, 19200},     {B38400, 38400},
    {B57600, 57600},     {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
    {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000}, {B1500000, 1500000},
    {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000},
};

// Reads end at once with what is there, or after up to a second with the
// first byte that comes (the serial time-outs' "return what is there" form).
constexpr ULONG kReadWaitMs = 1000;
constexpr std::size_t kReadSize = 4096;
// The port is not read further while the terminal holds this much unread.
constexpr std::size_t kTerminalBacklog = 64 * 1024;
// At a close, the reads that take what the program left in the master (a
// pseudo-terminal holds far less than this many reads' worth).
constexpr std::size_t kDrainReads = 1024;

// A speed outside the B-codes (pyserial's 250000, say): the code says only
// "other", and the rate itself is in the kernel's termios2 record, which
// TCGETS2 reads (glibc's termios has no field for it).
constexpr speed_t kOtherSpeed = 0010000; // the kernel's BOTHER
struct KernelTermios2 {
    tcflag_t c_iflag;
    tcflag_t c_oflag;
    tcflag_t c_cflag;
    tcflag_t c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed;
    speed_t c_ospeed;
};
static_assert(sizeof(KernelTermios2) == 44);
constexpr unsigned long kGetTermios2 = _IOR('T', 0x2A, KernelTermios2);

std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

} // namespace

SerialSettings SettingsOf(const termios& terminal)
{
    SerialSettings settings;
    const speed_t speed = cfgetospeed(&terminal);
    for (const Speed& known : kSpeeds) {
        if (known.Code == speed) {
            settings.BaudRate = known.Rate;
        }
    }
    switch (terminal.c_cflag & CSIZE) {
    case CS5: settings.WordLength = 5; break;
    case CS6: settings.WordLength = 6; break;
    case CS7: settings.WordLength = 7; break;
    default: settings.WordLength = 8; break;
    }
    if ((terminal.c_cflag & PARENB) != 0) {
        const bool odd = (terminal.c_cflag & PARODD) != 0;
        if ((terminal.c_cflag & CMSPAR) != 0) {
            settings.Parity = odd ? MARK_PARITY : SPACE_PARITY;
        } else {
            settings.Parity = odd ? ODD_PARITY : EVEN_PARITY;
        }
    }
    settings.StopBits = (terminal.c_cflag & CSTOPB) != 0 ? STOP_BITS_2 : STOP_BIT_1;
    settings.CtsRts = (terminal.c_cflag & CRTSCTS) != 0;
    settings.XonXoffOut = (terminal.c_iflag & IXON) != 0;
    settings.XonXoffIn = (terminal.c_iflag & IXOFF) != 0;
    settings.XonChar = terminal.c_cc[VSTART];
    settings.XoffChar = terminal.c_cc[VSTOP];
    return settings;
}

std::optional<SerialSettings> TerminalSettings(int fd)
{
    termios terminal{};
    if (tcgetattr(fd, &terminal) != 0) {
        return std::nullopt;
    }
    SerialSettings settings = SettingsOf(terminal);
    KernelTermios2 exact{};
    if (cfgetospeed(&terminal) == kOtherSpeed && ioctl(fd, kGetTermios2, &exact) == 0) {
        settings.BaudRate = exact.c_ospeed;
    }
    return settings;
}

SERIAL_LINE_CONTROL LineControlOf(const SerialSettings& settings)
{
    return {settings.StopBits, settings.Parity, settings.WordLength};
}

SERIAL_HANDFLOW HandflowOf(const SerialSettings& settings, SERIAL_HANDFLOW kept)
{
    kept.ControlHandShake = SERIAL_DTR_CONTROL | (settings.CtsRts ? SERIAL_CTS_HANDSHAKE : 0);
    kept.FlowReplace = (settings.CtsRts ? SERIAL_RTS_HANDSHAKE : SERIAL_RTS_CONTROL) |
                       (settings.XonXoffOut ? SERIAL_AUTO_TRANSMIT : 0) |
                       (settings.XonXoffIn ? SERIAL_AUTO_RECEIVE : 0);
    return kept;
}

PtyPort::PtyPort(platform::RealTimeDispatcher& dispatcher, std::u16string comName, std::string linkPath, Log log,
                 Log fault)
    : dispatcher_(dispatcher),
      comName_(std::move(comName)),
      comNameText_(Narrow(comName_)),
      linkPath_(std::move(linkPath)),
      log_(std::move(log)),
      fault_(std::move(fault))
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        throw std::runtime_error(ErrnoText(comNameText_ + ": a pseudo-terminal"));
    }
    int packet = 1;
    ioctl(master_, TIOCPKT, &packet);
    slavePath_ = ptsname(master_);
    // The slave starts as a serial port does for a program that sets nothing
    // but its speed: raw bytes, 9600 8N1, no echo (an echo would send the
    // port's own input back to it).
    const int slave = open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        close(master_);
        throw std::runtime_error(ErrnoText(slavePath_));
    }
    termios terminal{};
    tcgetattr(slave, &terminal);
    cfmakeraw(&terminal);
    cfsetspeed(&terminal, B9600);
    terminal.c_cflag |= CLOCAL | CREAD;
    tcsetattr(slave, TCSANOW, &terminal);
    close(slave); // from here POLLHUP on the master says that no program has the slave open
    std::error_code error;
    if (std::filesystem::is_symlink(linkPath_, error)) {
        std::filesystem::remove(linkPath_, error);
    }
    std::filesystem::create_symlink(slavePath_, linkPath_, error);
    if (error) {
        close(master_);
        throw std::runtime_error(linkPath_ + ": " + error.message());
    }
    watch_ = dispatcher_.Watch(master_, 0, [this](short revents) { MasterReady(revents); }, "pseudo-terminal");
    tick_ = dispatcher_.PostBackgroundAt(dispatcher_.Now() + kTick, [this] { Tick(); }, "pseudo-terminal tick");
}

PtyPort::~PtyPort()
{
    *alive_ = false;
    dispatcher_.Cancel(tick_);
    dispatcher_.Unwatch(watch_);
    ClosePort();
    std::error_code ignored;
    std::filesystem::remove(linkPath_, ignored);
    close(master_);
}

void PtyPort::Tick()
{
    if (handle_ == nullptr) {
        pollfd master{master_, POLLIN, 0};
        if (poll(&master, 1, 0) >= 0 && (master.revents & POLLHUP) == 0) {
            OpenPort();
        }
    } else if (const auto settings = TerminalSettings(master_)) {
        ApplySettings(*settings);
    }
    tick_ = dispatcher_.PostBackgroundAt(dispatcher_.Now() + kTick, [this] { Tick(); }, "pseudo-terminal tick");
}

bool PtyPort::Control(ULONG code, const void* input, std::size_t length, const char* what)
{
    const auto result = handle_->DeviceControl(
        code, std::span(static_cast<const std::byte*>(input), length), 0);
    if (!NT_SUCCESS(result.Status)) {
        fault_(comNameText_ + ": " + what + " refused by the port: " + x9tr::StatusText(result.Status) +
               "; the terminal keeps its setting");
        return false;
    }
    return true;
}

void PtyPort::OpenPort()
{
    NTSTATUS status = STATUS_SUCCESS;
    handle_ = platform::pnp::FileHandle::Open(comName_, &status);
    if (handle_ == nullptr) {
        fault_(comNameText_ + ": open failed: " + x9tr::StatusText(status));
        return; // tried again at the next tick while the program holds the terminal
    }
    ++counts_.Opens;
    readStopped_ = false;
    log_(comNameText_ + ": opened by a program on " + linkPath_);
    const SERIAL_TIMEOUTS timeouts{MAXULONG, MAXULONG, kReadWaitMs, 0, 0};
    Control(IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof(timeouts), "the read time-outs");
    // A Linux serial driver raises DTR and RTS when its port is opened.
    Control(IOCTL_SERIAL_SET_DTR, nullptr, 0, "DTR");
    Control(IOCTL_SERIAL_SET_RTS, nullptr, 0, "RTS");
    applied_.reset();
    if (const auto settings = TerminalSettings(master_)) {
        ApplySettings(*settings);
    }
    dispatcher_.SetWatchEvents(watch_, POLLIN);
    StartRead();
}

void PtyPort::ClosePort()
{
    if (handle_ == nullptr) {
        return;
    }
    read_.reset(); // cancelled, and waited for
    handle_.reset();
    toTerminal_.clear();
    applied_.reset();
    dispatcher_.SetWatchEvents(watch_, 0);
    log_(comNameText_ + ": closed");
}

void PtyPort::ApplySettings(const SerialSettings& wanted)
{
    const SerialSettings before = applied_.value_or(SerialSettings{});
    const bool first = !applied_;
    applied_ = wanted;
    if (first || wanted.BaudRate != before.BaudRate) {
        const SERIAL_BAUD_RATE rate{wanted.BaudRate};
        Control(IOCTL_SERIAL_SET_BAUD_RATE, &rate, sizeof(rate), "the speed");
    }
    if (first || wanted.WordLength != before.WordLength || wanted.Parity != before.Parity ||
        wanted.StopBits != before.StopBits) {
        const SERIAL_LINE_CONTROL line = LineControlOf(wanted);
        Control(IOCTL_SERIAL_SET_LINE_CONTROL, &line, sizeof(line), "the character size, parity or stop bits");
    }
    if (first || wanted.XonChar != before.XonChar || wanted.XoffChar != before.XoffChar) {
        const auto got = handle_->DeviceControl(IOCTL_SERIAL_GET_CHARS, {}, sizeof(SERIAL_CHARS));
        SERIAL_CHARS chars{};
        std::memcpy(&chars, got.Data.data(), std::min(got.Data.size(), sizeof(chars)));
        chars.XonChar = wanted.XonChar;
        chars.XoffChar = wanted.XoffChar;
        Control(IOCTL_SERIAL_SET_CHARS, &chars, sizeof(chars), "VSTART and VSTOP");
    }
    if (first || wanted.CtsRts != before.CtsRts || wanted.XonXoffOut != before.XonXoffOut ||
        wanted.XonXoffIn != before.XonXoffIn) {
        const auto got = handle_->DeviceControl(IOCTL_SERIAL_GET_HANDFLOW, {}, sizeof(SERIAL_HANDFLOW));
        SERIAL_HANDFLOW kept{};
        std::memcpy(&kept, got.Data.data(), std::min(got.Data.size(), sizeof(kept)));
        const SERIAL_HANDFLOW flow = HandflowOf(wanted, kept);
        Control(IOCTL_SERIAL_SET_HANDFLOW, &flow, sizeof(flow), "the flow control");
    }
}

void PtyPort::MasterReady(short revents)
{
    if (handle_ == nullptr) {
        return;
    }
    if ((revents & POLLOUT) != 0) {
        WriteToTerminal();
    }
    if ((revents & POLLIN) != 0) {
        FromTerminal();
    }
    if ((revents & POLLHUP) != 0) {
        // The program's last close: what it wrote before it is still in the
        // master, and goes to the port before the port closes, as a serial
        // port's close waits for its output to drain.
        for (std::size_t count = 0; count < kDrainReads && handle_ != nullptr && FromTerminal(); ++count) {
        }
        ClosePort();
    }
}

bool PtyPort::FromTerminal()
{
    std::byte buffer[kReadSize + 1];
    const auto got = read(master_, buffer, sizeof(buffer));
    if (got <= 0) {
        return false;
    }
    // Packet mode: a first byte of 0 is data; anything else is the
    // terminal's news (a flush) with no data.
    const auto news = std::to_integer<int>(buffer[0]);
    if (news == TIOCPKT_DATA && got > 1) {
        const std::span<const std::byte> data(buffer + 1, static_cast<std::size_t>(got - 1));
        const auto written = handle_->Write(data);
        counts_.BytesToPort += written.Information;
    } else if ((news & (TIOCPKT_FLUSHREAD | TIOCPKT_FLUSHWRITE)) != 0) {
        // The program's input queue is what the port read; its output, what the port sends.
        const ULONG purge = ((news & TIOCPKT_FLUSHREAD) != 0 ? SERIAL_PURGE_RXCLEAR : 0) |
                            ((news & TIOCPKT_FLUSHWRITE) != 0 ? SERIAL_PURGE_TXCLEAR : 0);
        if (handle_ != nullptr) {
            Control(IOCTL_SERIAL_PURGE, &purge, sizeof(purge), "the purge");
        }
    }
    return true;
}

void PtyPort::StartRead()
{
    if (handle_ == nullptr || read_ != nullptr || readStopped_ || toTerminal_.size() >= kTerminalBacklog) {
        return;
    }
    read_ = handle_->StartRead(kReadSize);
    read_->SetOnDone([this, alive = alive_] {
        if (*alive) {
            ReadDone();
        }
    });
}

void PtyPort::ReadDone()
{
    if (read_ == nullptr || !read_->Done()) {
        return; // a close took the read while this was on its way
    }
    const auto result = read_->Wait();
    read_.reset();
    toTerminal_.insert(toTerminal_.end(), result.Data.begin(), result.Data.end());
    counts_.BytesFromPort += result.Data.size();
    WriteToTerminal();
    if (NT_SUCCESS(result.Status) || result.Status == STATUS_TIMEOUT) {
        StartRead();
    } else if (handle_ != nullptr) {
        readStopped_ = true;
        fault_(comNameText_ + ": a read failed: " + x9tr::StatusText(result.Status) + "; the port reads no more");
    }
}

void PtyPort::WriteToTerminal()
{
    if (!toTerminal_.empty()) {
        const auto written = write(master_, toTerminal_.data(), toTerminal_.size());
        if (written > 0) {
            toTerminal_.erase(toTerminal_.begin(), toTerminal_.begin() + written);
        }
    }
    if (handle_ != nullptr) {
        dispatcher_.SetWatchEvents(watch_, toTerminal_.empty() ? POLLIN : POLLIN | POLLOUT);
        StartRead();
    }
}

} // namespace x9tr::run
