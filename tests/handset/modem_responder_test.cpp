// The handset's modem as a terminal program meets it: command lines and
// what comes back for each, echo, the call and its carrier, the "+++" escape
// and its guard times, and silence while DTR is off.
#include "handset/modem_responder.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using handset::ModemResponder;

constexpr platform::Ticks kSecond = platform::kTicksPerSecond;

// The modem with a clock of its own and everything it does written down.
class Modem {
public:
    Modem()
    {
        ModemResponder::Io io;
        io.Send = [this](std::span<const std::byte> bytes) {
            sent.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        };
        io.Carrier = [this](bool on) { carrier.push_back(on); };
        io.After = [this](platform::Ticks delay, std::function<void()> check) {
            checks.emplace(now + delay, std::move(check));
        };
        io.Now = [this] { return now; };
        modem = std::make_unique<ModemResponder>(
            ModemResponder::Identity{"X9TR Devices", "X9TR Handset", "1.00", "X9TR0001"}, std::move(io));
        modem->SetDtr(true);
    }

    std::string Type(const std::string& text)
    {
        sent.clear();
        modem->Received(std::span(reinterpret_cast<const std::byte*>(text.data()), text.size()));
        return sent;
    }
    // Moves the clock, running the checks that fall due.
    std::string Pass(platform::Ticks time)
    {
        sent.clear();
        const platform::Ticks until = now + time;
        while (!checks.empty() && checks.begin()->first <= until) {
            now = checks.begin()->first;
            auto check = std::move(checks.begin()->second);
            checks.erase(checks.begin());
            check();
        }
        now = until;
        return sent;
    }

    std::unique_ptr<ModemResponder> modem;
    std::string sent;
    std::vector<bool> carrier;
    std::multimap<platform::Ticks, std::function<void()>> checks;
    platform::Ticks now = 0;
};

TEST(ModemResponder, CommandLinesAndTheirAnswers)
{
    struct Case {
        const char* Typed;
        const char* Answer; // with echo off
    };
    const Case cases[] = {
        {"AT\r", "\r\nOK\r\n"},
        {"at\r", "\r\nOK\r\n"},
        {"ATI\r", "\r\nX9TR Devices X9TR Handset\r\n\r\nOK\r\n"},
        {"AT+GMI\r", "\r\nX9TR Devices\r\n\r\nOK\r\n"},
        {"AT+GMM\r", "\r\nX9TR Handset\r\n\r\nOK\r\n"},
        {"AT+GMR\r", "\r\n1.00\r\n\r\nOK\r\n"},
        {"AT+GSN\r", "\r\nX9TR0001\r\n\r\nOK\r\n"},
        {"AT+CSQ\r", "\r\n+CSQ: 20,99\r\n\r\nOK\r\n"},
        {"AT&F\r", "\r\nOK\r\n"},
        {"ATH\r", "\r\nOK\r\n"},
        {"AT+GMI;+GSN\r", "\r\nX9TR Devices\r\n\r\nX9TR0001\r\n\r\nOK\r\n"},
        {"AT +GMI ; I \r", "\r\nX9TR Devices\r\n\r\nX9TR Devices X9TR Handset\r\n\r\nOK\r\n"},
        {"AT I\r", "\r\nX9TR Devices X9TR Handset\r\n\r\nOK\r\n"},
        {"ATX\r", "\r\nERROR\r\n"},
        {"AT+FOO\r", "\r\nERROR\r\n"},
        {"AT+CSQ=?\r", "\r\nERROR\r\n"},
        {"AT+GMI?;+GSN\r", "\r\nERROR\r\n"},
        {"ATE2\r", "\r\nERROR\r\n"},
        {"ATO\r", "\r\nERROR\r\n"},
        {"noise\r", ""},
        {"ATQ\bI\r", "\r\nX9TR Devices X9TR Handset\r\n\r\nOK\r\n"},
        {"A", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Typed);
        Modem modem;
        modem.Type("ATE0\r");
        EXPECT_EQ(modem.Type(c.Typed), c.Answer);
        EXPECT_TRUE(modem.carrier.empty());
    }
}

TEST(ModemResponder, EchoIsOnUntilE0AndBackWithZ)
{
    Modem modem;
    EXPECT_TRUE(modem.modem->Echo());
    EXPECT_EQ(modem.Type("AT"), "AT");
    EXPECT_EQ(modem.Type("\r"), "\r\r\nOK\r\n");
    EXPECT_EQ(modem.Type("ATE0\r"), "ATE0\r\r\nOK\r\n");
    EXPECT_EQ(modem.Type("AT\r"), "\r\nOK\r\n");
    EXPECT_EQ(modem.Type("ATZ\r"), "\r\nOK\r\n");
    EXPECT_EQ(modem.Type("AT\r"), "AT\r\r\nOK\r\n");
}

// Dialling connects and raises the carrier; data then goes nowhere until the
// escape: one second of silence, "+++", one second of silence.
TEST(ModemResponder, ACallAndItsEscape)
{
    Modem modem;
    modem.Type("ATE0\r");
    EXPECT_EQ(modem.Type("ATD*99#\r"), "\r\nCONNECT\r\n");
    EXPECT_EQ(modem.carrier, std::vector<bool>{true});
    EXPECT_TRUE(modem.modem->Online());
    EXPECT_EQ(modem.Type("AT\r"), "") << "data, not a command";

    // Too soon after data: the pluses are data.
    modem.Pass(kSecond / 2);
    modem.Type("+++");
    EXPECT_EQ(modem.Pass(2 * kSecond), "");
    EXPECT_TRUE(modem.modem->Online());
    // Data right after the pluses cancels the escape.
    modem.Type("+++");
    modem.Pass(kSecond / 2);
    modem.Type("x");
    EXPECT_EQ(modem.Pass(2 * kSecond), "");
    EXPECT_TRUE(modem.modem->Online());
    // Pluses more than a guard time apart are data.
    modem.Pass(2 * kSecond);
    modem.Type("+");
    modem.Pass(2 * kSecond);
    modem.Type("++");
    EXPECT_EQ(modem.Pass(2 * kSecond), "");
    EXPECT_TRUE(modem.modem->Online());
    // Silence, +++, silence.
    modem.Type("+++");
    EXPECT_EQ(modem.Pass(kSecond - 1), "");
    EXPECT_EQ(modem.Pass(1), "\r\nOK\r\n");
    EXPECT_FALSE(modem.modem->Online());
    EXPECT_TRUE(modem.modem->Connected()) << "the call stays up in the command state";
    EXPECT_EQ(modem.Type("AT&FE0\r"), "\r\nOK\r\n");
    EXPECT_TRUE(modem.modem->Connected()) << "the factory settings leave the call up";

    EXPECT_EQ(modem.Type("ATO\r"), "\r\nCONNECT\r\n");
    modem.Pass(2 * kSecond);
    modem.Type("+++");
    EXPECT_EQ(modem.Pass(kSecond), "\r\nOK\r\n");
    EXPECT_EQ(modem.Type("ATH\r"), "\r\nOK\r\n");
    EXPECT_EQ(modem.carrier, (std::vector<bool>{true, false}));
    EXPECT_FALSE(modem.modem->Connected());
}

// While DTR is off the modem hears nothing; dropping DTR hangs up.
TEST(ModemResponder, DtrOffSilencesTheModemAndHangsUp)
{
    Modem modem;
    modem.modem->SetDtr(false);
    EXPECT_EQ(modem.Type("AT\r"), "");
    modem.modem->SetDtr(true);
    EXPECT_EQ(modem.Type("ATE0D1\r"), "ATE0D1\r\r\nCONNECT\r\n");
    modem.modem->SetDtr(false);
    EXPECT_EQ(modem.carrier, (std::vector<bool>{true, false}));
    EXPECT_FALSE(modem.modem->Connected());
}

} // namespace
