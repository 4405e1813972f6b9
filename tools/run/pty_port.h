// A COM port of the machine as a Linux pseudo-terminal, for real programs
// (a terminal program, pyserial) on the wall clock. A link names the
// terminal's slave (DIR/COM3). A program opening the slave opens the port
// and raises DTR and RTS, as a Linux serial driver does on open; its last
// close closes the port. What it writes becomes writes on the port; what the
// port reads goes back to it. Its terminal settings become the control codes
// an application on the port would send: speed, stop bits, parity and
// character size (SET_BAUD_RATE, SET_LINE_CONTROL), CRTSCTS and IXON/IXOFF
// with VSTART/VSTOP (SET_HANDFLOW, SET_CHARS); a flush becomes a purge.
//
// The master side tells opens and closes by POLLHUP (set while no slave is
// open) and runs in packet mode (TIOCPKT) to hear flushes. Settings are read
// from the master (the slave's termios) on a 20 ms tick while the port is
// open, since a pseudo-terminal tells its master of no other change.
#pragma once

#include "platform/dispatch/real_time_dispatcher.h"
#include "platform/kernel/ntddser.h"
#include "platform/pnp/application.h"

#include <termios.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace x9tr::run {

// The control codes a terminal's settings stand for.
struct SerialSettings {
    ULONG BaudRate = 0;
    UCHAR WordLength = 8;
    UCHAR Parity = NO_PARITY;
    UCHAR StopBits = STOP_BIT_1;
    bool CtsRts = false;   // CRTSCTS
    bool XonXoffOut = false; // IXON: the port stops sending on XOFF
    bool XonXoffIn = false;  // IXOFF: the port sends XOFF when it fills
    UCHAR XonChar = 0x11;
    UCHAR XoffChar = 0x13;
    friend bool operator==(const SerialSettings&, const SerialSettings&) = default;
};
SerialSettings SettingsOf(const termios& terminal);
// The settings of the terminal Fd (a pseudo-terminal's master reads its
// slave's), speeds outside the B-codes included; none when they cannot be read.
std::optional<SerialSettings> TerminalSettings(int fd);
// The port's line control for the settings.
SERIAL_LINE_CONTROL LineControlOf(const SerialSettings& settings);
// The port's flow control for the settings: DTR on, CTS handshake and RTS
// handshake with CRTSCTS (RTS on without), automatic XON/XOFF each way with
// IXON and IXOFF; the limits of Kept (the port's own) stay.
SERIAL_HANDFLOW HandflowOf(const SerialSettings& settings, SERIAL_HANDFLOW kept);

struct PortCounts {
    std::uint64_t BytesToPort = 0;   // what programs wrote
    std::uint64_t BytesFromPort = 0; // what the port read for them
    std::uint64_t Opens = 0;
};

class PtyPort {
public:
    using Log = std::function<void(const std::string& line)>;

    // A pseudo-terminal for the port named ComName ("COM3"), linked as
    // LinkPath. Throws std::runtime_error when the terminal or the link cannot be made.
    PtyPort(platform::RealTimeDispatcher& dispatcher, std::u16string comName, std::string linkPath, Log log,
            Log fault);
    // Closes the port if a program holds it, removes the link.
    ~PtyPort();
    PtyPort(const PtyPort&) = delete;
    PtyPort& operator=(const PtyPort&) = delete;

    const std::string& SlavePath() const { return slavePath_; }
    const std::string& LinkPath() const { return linkPath_; }
    const std::string& ComName() const { return comNameText_; }
    bool IsOpen() const { return handle_ != nullptr; }
    const PortCounts& Counts() const { return counts_; }

    static constexpr platform::Ticks kTick = 20 * platform::kTicksPerMillisecond;

private:
    void Tick();
    void OpenPort();
    void ClosePort();
    void ApplySettings(const SerialSettings& wanted);
    void MasterReady(short revents);
    // Takes one packet the program wrote (data for the port, or news of a
    // flush); false when the master had none.
    bool FromTerminal();
    void StartRead();
    void ReadDone();
    void WriteToTerminal();
    bool Control(ULONG code, const void* input, std::size_t length, const char* what);

    platform::RealTimeDispatcher& dispatcher_;
    std::u16string comName_;
    std::string comNameText_;
    std::string linkPath_;
    Log log_;
    Log fault_;
    int master_ = -1;
    std::string slavePath_;
    platform::RealTimeDispatcher::WatchId watch_ = 0;
    platform::Dispatcher::EventId tick_ = 0;
    std::unique_ptr<platform::pnp::FileHandle> handle_;
    std::unique_ptr<platform::pnp::PendingIo> read_;
    std::optional<SerialSettings> applied_;
    std::vector<std::byte> toTerminal_; // read from the port, not yet taken by the terminal
    bool readStopped_ = false;          // a read failed: the port reads no more until it opens again
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    PortCounts counts_;
};

} // namespace x9tr::run
