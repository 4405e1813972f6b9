// A terminal's settings as the control codes the port gets for them: speed,
// character size, parity and stop bits, hardware and software flow control
// with their characters. The termios records are built here rather than set
// on a pseudo-terminal, since Linux keeps every pty at 8 bits, no parity.
#include "tools/run/pty_port.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

namespace x9tr::test {
namespace {

using run::SerialSettings;

// A raw terminal at Speed, changed by Change.
termios Terminal(speed_t speed, const std::function<void(termios&)>& change = {})
{
    // Starts from zero so every flag not set below is clear; cfmakeraw then gives 8-bit characters
    // with no parity and no echo or line editing, the 8N1 base that each case changes.
    termios terminal{};
    cfmakeraw(&terminal);
    cfsetspeed(&terminal, speed);
    terminal.c_cflag |= CLOCAL | CREAD;
    // These are the usual XON and XOFF characters and match the Case defaults, so only the case
    // that sets other VSTART and VSTOP characters gives its own.
    terminal.c_cc[VSTART] = 0x11;
    terminal.c_cc[VSTOP] = 0x13;
    if (change) {
        change(terminal);
    }
    return terminal;
}

// The CSIZE bits are cleared first because CS5 is zero: OR-ing CS5 into a raw terminal's CS8 would
// leave it at 8 bits.
void Size(termios& terminal, tcflag_t size) { terminal.c_cflag = (terminal.c_cflag & ~CSIZE) | size; }

TEST(PtySettings, TerminalSettingsBecomeThePortsControlCodes)
{
    // Without CRTSCTS the expected ControlHandShake is DTR control alone and FlowReplace is RTS
    // control on; the flow cases add handshake and automatic XON/XOFF bits to these.
    constexpr ULONG kDtrOnly = SERIAL_DTR_CONTROL;
    constexpr ULONG kRtsOn = SERIAL_RTS_CONTROL;
    struct Case {
        const char* Name;
        termios Terminal;
        ULONG BaudRate;
        SERIAL_LINE_CONTROL Line; // stop bits, parity, word length
        ULONG ControlHandShake;
        ULONG FlowReplace;
        UCHAR XonChar = 0x11;
        UCHAR XoffChar = 0x13;
    };
    const Case cases[] = {
        {"115200 8N1", Terminal(B115200), 115200, {STOP_BIT_1, NO_PARITY, 8}, kDtrOnly, kRtsOn},
        {"9600 7E1", Terminal(B9600, [](termios& t) { Size(t, CS7); t.c_cflag |= PARENB; }), 9600,
         {STOP_BIT_1, EVEN_PARITY, 7}, kDtrOnly, kRtsOn},
        {"2400 7O2", Terminal(B2400, [](termios& t) { Size(t, CS7); t.c_cflag |= PARENB | PARODD | CSTOPB; }), 2400,
         {STOP_BITS_2, ODD_PARITY, 7}, kDtrOnly, kRtsOn},
        {"5 bits", Terminal(B50, [](termios& t) { Size(t, CS5); }), 50, {STOP_BIT_1, NO_PARITY, 5}, kDtrOnly,
         kRtsOn},
        {"6 bits", Terminal(B300, [](termios& t) { Size(t, CS6); }), 300, {STOP_BIT_1, NO_PARITY, 6}, kDtrOnly, kRtsOn},
        {"mark parity", Terminal(B19200, [](termios& t) { t.c_cflag |= PARENB | PARODD | CMSPAR; }), 19200,
         {STOP_BIT_1, MARK_PARITY, 8}, kDtrOnly, kRtsOn},
        {"space parity", Terminal(B19200, [](termios& t) { t.c_cflag |= PARENB | CMSPAR; }), 19200,
         {STOP_BIT_1, SPACE_PARITY, 8}, kDtrOnly, kRtsOn},
        {"PARODD without PARENB is no parity", Terminal(B57600, [](termios& t) { t.c_cflag |= PARODD; }), 57600,
         {STOP_BIT_1, NO_PARITY, 8}, kDtrOnly, kRtsOn},
        {"the fastest known speed", Terminal(B4000000), 4000000, {STOP_BIT_1, NO_PARITY, 8}, kDtrOnly, kRtsOn},
        {"CRTSCTS: CTS and RTS handshake", Terminal(B115200, [](termios& t) { t.c_cflag |= CRTSCTS; }), 115200,
         {STOP_BIT_1, NO_PARITY, 8}, SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE, SERIAL_RTS_HANDSHAKE},
        {"IXON: automatic transmit", Terminal(B115200, [](termios& t) { t.c_iflag |= IXON; }), 115200,
         {STOP_BIT_1, NO_PARITY, 8}, kDtrOnly, kRtsOn | SERIAL_AUTO_TRANSMIT},
        {"IXOFF: automatic receive", Terminal(B115200, [](termios& t) { t.c_iflag |= IXOFF; }), 115200,
         {STOP_BIT_1, NO_PARITY, 8}, kDtrOnly, kRtsOn | SERIAL_AUTO_RECEIVE},
        {"IXON, IXOFF and CRTSCTS with other VSTART and VSTOP",
         Terminal(B115200,
                  [](termios& t) {
                      t.c_iflag |= IXON | IXOFF;
                      t.c_cflag |= CRTSCTS;
                      t.c_cc[VSTART] = 'Q';
                      t.c_cc[VSTOP] = 'S';
                  }),
         115200, {STOP_BIT_1, NO_PARITY, 8}, SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE,
         SERIAL_RTS_HANDSHAKE | SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE, 'Q', 'S'},
    };
    // What the port had: its limits stay, its handshake bits give way.
    const SERIAL_HANDFLOW kept{SERIAL_DSR_HANDSHAKE, SERIAL_XOFF_CONTINUE, 100, 200};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Speed, size, parity, stop bits, flow flags and the start and stop characters are read
        // once; line control and handflow are both derived from this one result.
        const SerialSettings settings = run::SettingsOf(c.Terminal);
        EXPECT_EQ(settings.BaudRate, c.BaudRate);
        const SERIAL_LINE_CONTROL line = run::LineControlOf(settings);
        EXPECT_EQ(line.StopBits, c.Line.StopBits);
        EXPECT_EQ(line.Parity, c.Line.Parity);
        EXPECT_EQ(line.WordLength, c.Line.WordLength);
        const SERIAL_HANDFLOW flow = run::HandflowOf(settings, kept);
        EXPECT_EQ(flow.ControlHandShake, c.ControlHandShake);
        EXPECT_EQ(flow.FlowReplace, c.FlowReplace);
        EXPECT_EQ(flow.XonLimit, 100);
        EXPECT_EQ(flow.XoffLimit, 200);
        EXPECT_EQ(settings.XonChar, c.XonChar);
        EXPECT_EQ(settings.XoffChar, c.XoffChar);
    }
}

// The kernel's termios2 record, through which a program sets a speed that
// has no B-code (BOTHER in the flags, the rate in c_ospeed).
struct KernelTermios2 {
    tcflag_t c_iflag;
    tcflag_t c_oflag;
    tcflag_t c_cflag;
    tcflag_t c_lflag;
    cc_t c_line;
    // The kernel keeps 19 control characters, fewer than glibc's termios, so this record follows
    // the kernel's layout rather than reusing termios.
    cc_t c_cc[19];
    speed_t c_ispeed;
    speed_t c_ospeed;
};
// This is the BOTHER flag the comment above names, which tells the kernel to take the rate from
// c_ispeed and c_ospeed.
constexpr tcflag_t kOtherSpeed = 0010000;

// The speed a program sets on a pseudo-terminal's slave, read from its master.
TEST(PtySettings, TheSpeedSetOnTheSlaveIsReadOnTheMasterWithOrWithoutABCode)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    struct Case {
        const char* Name;
        speed_t Code; // 0: set through termios2 as Rate
        ULONG Rate;
    };
    const Case cases[] = {
        {"115200, a B-code", B115200, 115200},
        {"250000, no B-code", 0, 250000},
        {"12345, no B-code", 0, 12345},
        {"9600 again after a speed without a B-code", B9600, 9600},
    };
    // The cases run in order on the same pair of descriptors, so the last one shows that going
    // back to a B-code after BOTHER reads 9600, not the earlier custom rate.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A case with a B-code goes through the ordinary termios calls; one without needs the
        // termios2 record, since cfsetspeed only takes B-codes.
        if (c.Code != 0) {
            termios terminal{};
            ASSERT_EQ(tcgetattr(slave, &terminal), 0);
            cfsetspeed(&terminal, c.Code);
            ASSERT_EQ(tcsetattr(slave, TCSANOW, &terminal), 0);
        } else {
            KernelTermios2 terminal{};
            // These are the TCGETS2 and TCSETS2 requests; reading the slave's record first keeps
            // every other field as the earlier case left it.
            ASSERT_EQ(ioctl(slave, _IOR('T', 0x2A, KernelTermios2), &terminal), 0);
            // CBAUD holds the B-code and CBAUDEX its high bit, so both are cleared before BOTHER
            // goes in, leaving nothing of the previous case's code.
            terminal.c_cflag = (terminal.c_cflag & ~(CBAUD | CBAUDEX)) | kOtherSpeed;
            terminal.c_ispeed = c.Rate;
            terminal.c_ospeed = c.Rate;
            ASSERT_EQ(ioctl(slave, _IOW('T', 0x2B, KernelTermios2), &terminal), 0);
        }
        // The settings are read on the master, not on the slave they were set on, so this shows
        // the master sees the slave's speed.
        const auto settings = run::TerminalSettings(master);
        ASSERT_TRUE(settings.has_value());
        EXPECT_EQ(settings->BaudRate, c.Rate);
    }
    close(slave);
    close(master);
}

} // namespace
} // namespace x9tr::test
