// The modem's command state and online data state (ITU-T V.250): command
// lines start with "AT" and end with S3 (CR), characters are echoed while
// echo is on, and results are verbose, framed with CR LF.
#include "handset/modem_responder.h"

#include <cctype>

namespace handset {
namespace {

constexpr char kCarriageReturn = '\r'; // S3
constexpr char kLineFeed = '\n';       // S4
constexpr char kBackspace = '\b';      // S5
// V.250 5.2.1 asks for room for at least 40 characters of a command line.
constexpr std::size_t kLongestLine = 256;

char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// The number after a basic command (none is 0); false when it is not one of the values allowed.
bool Value(std::string_view body, std::size_t& at, int most, int* value)
{
    int number = 0;
    bool any = false;
    while (at < body.size() && std::isdigit(static_cast<unsigned char>(body[at]))) {
        number = number * 10 + (body[at] - '0');
        any = true;
        ++at;
        if (number > most) {
            return false;
        }
    }
    *value = any ? number : 0;
    return true;
}

} // namespace

ModemResponder::ModemResponder(Identity identity, Io io) : identity_(std::move(identity)), io_(std::move(io)) {}

void ModemResponder::Received(std::span<const std::byte> bytes)
{
    if (!dtr_) {
        return;
    }
    std::string echo;
    for (std::byte b : bytes) {
        const auto c = static_cast<char>(b);
        if (online_) {
            DataByte(c);
            continue;
        }
        if (echo_) {
            echo.push_back(c);
        }
        if (c == kCarriageReturn) {
            // The echo of the line goes before its results.
            SendText(echo);
            echo.clear();
        }
        CommandByte(c);
    }
    SendText(echo);
}

void ModemResponder::SetDtr(bool on)
{
    // DTR off hangs up a call, as with &D2, the default; a command line half typed is dropped.
    if (!on && dtr_) {
        Hangup();
        line_.clear();
    }
    dtr_ = on;
}

void ModemResponder::CommandByte(char c)
{
    if (c == kCarriageReturn) {
        const std::string line = std::move(line_);
        line_.clear();
        RunCommandLine(line);
    } else if (c == kBackspace) {
        if (!line_.empty()) {
            line_.pop_back();
        }
    } else if (c != kLineFeed && line_.size() < kLongestLine + 1) {
        line_.push_back(c);
    }
}

void ModemResponder::DataByte(char c)
{
    // The escape: a guard time of silence, "+++", and a guard time of
    // silence again; anything else is data, which has nowhere to go.
    const platform::Ticks now = io_.Now();
    if (c == '+' && pluses_ > 0 && pluses_ < 3 && now - plusAt_ >= kGuardTime) {
        // The escape characters come within a guard time of each other: the
        // ones before were data, and the silence since begins a new escape.
        pluses_ = 0;
        lastData_ = plusAt_;
    }
    if (c == '+' && pluses_ < 3 && (pluses_ > 0 || now - lastData_ >= kGuardTime)) {
        ++pluses_;
        plusAt_ = now;
        if (pluses_ == 3) {
            const platform::Ticks armedAt = now;
            io_.After(kGuardTime, [this, armedAt] { CheckEscape(armedAt); });
        }
        return;
    }
    pluses_ = 0;
    lastData_ = now;
}

void ModemResponder::CheckEscape(platform::Ticks armedAt)
{
    if (online_ && pluses_ == 3 && plusAt_ == armedAt) {
        pluses_ = 0;
        online_ = false;
        Result("OK");
    }
}

void ModemResponder::RunCommandLine(std::string_view line)
{
    // The line starts at "AT" (or "at"); what comes before it is not a command.
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        if ((line[i] == 'A' && line[i + 1] == 'T') || (line[i] == 'a' && line[i + 1] == 't')) {
            start = i + 2;
            break;
        }
    }
    if (start == std::string_view::npos) {
        return;
    }
    if (line.size() > kLongestLine) {
        Result("ERROR");
        return;
    }
    const std::string_view body = line.substr(start);
    bool goOnline = false;
    std::size_t at = 0;
    while (at < body.size()) {
        const char command = Upper(body[at++]);
        int value = 0;
        if (command == ' ') {
            continue;
        }
        if (command == 'E' && Value(body, at, 1, &value)) {
            echo_ = value == 1;
        } else if (command == 'I' && Value(body, at, 0, &value)) {
            std::string text = identity_.Manufacturer;
            if (!identity_.Model.empty()) {
                text += (text.empty() ? "" : " ") + identity_.Model;
            }
            Information(text);
        } else if (command == 'Z' && Value(body, at, 0, &value)) {
            Reset();
        } else if (command == '&' && at < body.size() && Upper(body[at]) == 'F' && Value(body, ++at, 0, &value)) {
            // The factory settings; unlike Z, a call goes on.
            echo_ = true;
        } else if (command == 'H' && Value(body, at, 0, &value)) {
            Hangup();
        } else if (command == 'O' && Value(body, at, 0, &value)) {
            if (!connected_) {
                Result("ERROR");
                return;
            }
            goOnline = true;
        } else if (command == 'D') {
            // The rest of the line is the dial string; whatever it is, the call goes through.
            if (connected_) {
                Result("ERROR");
                return;
            }
            connected_ = true;
            goOnline = true;
            io_.Carrier(true);
            break;
        } else if (command == '+') {
            std::string name;
            while (at < body.size() && std::isalpha(static_cast<unsigned char>(body[at]))) {
                name.push_back(Upper(body[at++]));
            }
            while (at < body.size() && body[at] == ' ') {
                ++at;
            }
            // An extended command ends at ';' or the end of the line: one
            // that goes on ("+CSQ=?", "+GMI?") is a form this modem does not
            // take, and nothing of it is answered.
            if (at < body.size() && body[at] != ';') {
                Result("ERROR");
                return;
            }
            if (name == "GMI") {
                Information(identity_.Manufacturer);
            } else if (name == "GMM") {
                Information(identity_.Model);
            } else if (name == "GMR") {
                Information(identity_.Revision);
            } else if (name == "GSN") {
                Information(identity_.SerialNumber);
            } else if (name == "CSQ") {
                // Signal quality 20 of 31, bit error rate not known.
                Information("+CSQ: 20,99");
            } else {
                Result("ERROR");
                return;
            }
            if (at < body.size()) {
                ++at; // the ';' after it
            }
        } else {
            Result("ERROR");
            return;
        }
    }
    if (goOnline) {
        online_ = true;
        pluses_ = 0;
        lastData_ = io_.Now();
        Result("CONNECT");
    } else {
        Result("OK");
    }
}

void ModemResponder::Result(std::string_view text)
{
    SendText(std::string("\r\n") + std::string(text) + "\r\n");
}

void ModemResponder::Information(std::string_view text) { Result(text); }

void ModemResponder::Hangup()
{
    online_ = false;
    pluses_ = 0;
    if (connected_) {
        connected_ = false;
        io_.Carrier(false);
    }
}

void ModemResponder::Reset()
{
    // The factory profile: echo on; a call in progress ends.
    Hangup();
    echo_ = true;
}

void ModemResponder::SendText(std::string_view text)
{
    if (!text.empty()) {
        io_.Send(std::span(reinterpret_cast<const std::byte*>(text.data()), text.size()));
    }
}

} // namespace handset
