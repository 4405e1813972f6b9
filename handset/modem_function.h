// What the handset's ACM function does on the cable (CDC 1.2, PSTN subclass):
// the line coding, control line state and break it keeps, the class requests
// that set and report them (SET/GET_LINE_CODING, SET_CONTROL_LINE_STATE,
// SEND_BREAK), SERIAL_STATE notifications on its interrupt IN endpoint, and,
// when its profile asks for one, the modem that answers AT commands on its
// data pipe. The handset routes the function's class requests and bulk OUT
// transfers here, outside its own lock.
#pragma once

#include "handset/modem_responder.h"
#include "handset/profile.h"
#include "platform/usb/peripheral.h"

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace handset {

class Handset;

// CDC PSTN subclass 6.5.4: the UART state bitmap of SERIAL_STATE.
inline constexpr USHORT kSerialStateDcd = 0x0001;
inline constexpr USHORT kSerialStateDsr = 0x0002;
inline constexpr USHORT kSerialStateBreak = 0x0004;
inline constexpr USHORT kSerialStateRing = 0x0008;
inline constexpr USHORT kSerialStateFraming = 0x0010;
inline constexpr USHORT kSerialStateParity = 0x0020;
inline constexpr USHORT kSerialStateOverrun = 0x0040;

// The 10 bytes of a SERIAL_STATE notification from this interface.
std::vector<std::byte> SerialStateNotification(UCHAR commInterface, USHORT bitmap);

class ModemFunction : public std::enable_shared_from_this<ModemFunction> {
public:
    // Made by the handset for each ACM function of its profile.
    static std::shared_ptr<ModemFunction> Create(Handset& device, const AcmProfile& acm,
                                                 ModemResponder::Identity identity);
    ModemFunction(Handset& device, const AcmProfile& acm);

    const AcmProfile& Settings() const { return acm_; }

    // A class request to the communication interface: stalls what it does not know.
    platform::usb::ControlAnswer ClassRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                              std::span<const std::byte> data);
    // Bytes the host wrote on the data pipe.
    void Received(std::span<const std::byte> data);
    // A SERIAL_STATE notification with this bitmap; DCD and DSR stay as it says.
    void SendSerialState(USHORT bitmap);

    LineCoding Coding() const;
    // wValue of the last SET_CONTROL_LINE_STATE: bit 0 DTR, bit 1 RTS.
    USHORT ControlLineState() const;
    bool BreakOn() const;
    // The DCD and DSR the function reports.
    USHORT LineState() const;
    // The modem behind the function, when the profile has one (for tests).
    bool HasModem() const { return modem_.has_value(); }

private:
    void StartModem(ModemResponder::Identity identity);
    // Sends the notification; the lock is held.
    void Notify(USHORT bitmap);

    Handset& device_;
    const AcmProfile acm_;
    mutable std::mutex mutex_;
    LineCoding coding_;
    USHORT controlLineState_ = 0;
    bool breakOn_ = false;
    USHORT lineState_ = kSerialStateDsr;
    std::optional<ModemResponder> modem_;
};

} // namespace handset
