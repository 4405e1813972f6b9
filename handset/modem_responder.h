// A modem behind the handset's ACM function, as a terminal program meets it:
// the command state of an ITU-T V.250 modem for the commands such a program
// sends (AT, E, I, Z, &F, H, D, O, +GMI, +GMM, +GMR, +GSN, +CSQ), verbose
// result codes framed with CR LF, and an online data state entered by
// dialling and left by the "+++" escape between guard times. It knows
// nothing of USB: it is given the bytes the host sent and sends its answers,
// raises and drops the carrier, and asks for a call after a delay.
#pragma once

#include "platform/dispatch/dispatcher.h"

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace handset {

class ModemResponder {
public:
    // What ATI and the +G commands report.
    struct Identity {
        std::string Manufacturer;
        std::string Model;
        std::string Revision;
        std::string SerialNumber;
    };
    struct Io {
        // Bytes for the host (the data pipe's bulk IN).
        std::function<void(std::span<const std::byte>)> Send;
        // The carrier (DCD) goes on or off.
        std::function<void(bool)> Carrier;
        // Check runs after Delay, with the time then.
        std::function<void(platform::Ticks delay, std::function<void()> check)> After;
        std::function<platform::Ticks()> Now;
    };

    // The escape's guard time, register S12 at its default of 50 fiftieths: one second.
    static constexpr platform::Ticks kGuardTime = platform::kTicksPerSecond;

    ModemResponder(Identity identity, Io io);

    // Bytes the host sent. They are acted on only while DTR is on.
    void Received(std::span<const std::byte> bytes);
    // DTR from SET_CONTROL_LINE_STATE. Dropping it hangs up a call.
    void SetDtr(bool on);

    bool Connected() const { return connected_; }
    bool Online() const { return online_; }
    bool Echo() const { return echo_; }

private:
    void CommandByte(char c);
    void DataByte(char c);
    void RunCommandLine(std::string_view line);
    void Result(std::string_view text);
    void Information(std::string_view text);
    void Hangup();
    void Reset();
    void SendText(std::string_view text);
    void CheckEscape(platform::Ticks armedAt);

    Identity identity_;
    Io io_;
    bool dtr_ = false;
    bool echo_ = true;
    bool connected_ = false;
    bool online_ = false; // in a call and in the data state
    std::string line_;
    // The escape: the time of the last data byte, and how many '+' followed a guard time.
    platform::Ticks lastData_ = 0;
    int pluses_ = 0;
    platform::Ticks plusAt_ = 0;
};

} // namespace handset
