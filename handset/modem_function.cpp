// The ACM function's class requests, notifications and modem. Its own lock
// guards its state and the modem; it is taken before the handset's (the
// handset never calls in with its own held), so feeding the handset's
// endpoints under it is safe.
#include "handset/modem_function.h"

#include "handset/handset.h"
#include "platform/platform.h"

#include <cstring>

namespace handset {
namespace {

// CDC PSTN subclass 6.3 requests and 6.5 notifications.
constexpr UCHAR kSetLineCoding = 0x20;
constexpr UCHAR kGetLineCoding = 0x21;
constexpr UCHAR kSetControlLineState = 0x22;
constexpr UCHAR kSendBreak = 0x23;
constexpr UCHAR kNotificationRequestType = 0xA1;
constexpr UCHAR kSerialState = 0x20;

platform::usb::ControlAnswer Stalled() { return platform::usb::ControlAnswer{USBD_STATUS_STALL_PID, {}}; }

} // namespace

std::vector<std::byte> SerialStateNotification(UCHAR commInterface, USHORT bitmap)
{
    const UCHAR bytes[] = {kNotificationRequestType, kSerialState, 0x00, 0x00, commInterface, 0x00, 0x02, 0x00,
                           static_cast<UCHAR>(bitmap & 0xFF), static_cast<UCHAR>(bitmap >> 8)};
    std::vector<std::byte> notification(sizeof(bytes));
    std::memcpy(notification.data(), bytes, sizeof(bytes));
    return notification;
}

namespace {

bool IsIn(const USB_DEFAULT_PIPE_SETUP_PACKET& setup) { return (setup.bmRequestType & BMREQUEST_DEVICE_TO_HOST) != 0; }

} // namespace

std::shared_ptr<ModemFunction> ModemFunction::Create(Handset& device, const AcmProfile& acm,
                                                     ModemResponder::Identity identity)
{
    auto function = std::make_shared<ModemFunction>(device, acm);
    if (acm.Modem) {
        function->StartModem(std::move(identity));
    }
    return function;
}

ModemFunction::ModemFunction(Handset& device, const AcmProfile& acm) : device_(device), acm_(acm), coding_(acm.Coding)
{
}

void ModemFunction::StartModem(ModemResponder::Identity identity)
{
    // The modem's calls come with this function's lock held. A check it asks
    // for later finds the function gone when the handset is.
    std::weak_ptr<ModemFunction> self = weak_from_this();
    ModemResponder::Io io;
    io.Send = [this](std::span<const std::byte> bytes) {
        if (acm_.BulkIn != 0) {
            device_.Feed(acm_.BulkIn, bytes);
        }
    };
    io.Carrier = [this](bool on) {
        lineState_ = static_cast<USHORT>(on ? (lineState_ | kSerialStateDcd) : (lineState_ & ~kSerialStateDcd));
        Notify(lineState_);
    };
    io.After = [self](platform::Ticks delay, std::function<void()> check) {
        platform::Platform::Current().Dispatcher().PostAfter(
            delay,
            [self, check = std::move(check)] {
                if (auto function = self.lock()) {
                    std::lock_guard lock(function->mutex_);
                    check();
                }
            },
            "handset: modem guard time");
    };
    io.Now = [] { return platform::Platform::Current().Dispatcher().Now(); };
    modem_.emplace(std::move(identity), std::move(io));
}

platform::usb::ControlAnswer ModemFunction::ClassRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                                         std::span<const std::byte> data)
{
    std::lock_guard lock(mutex_);
    switch (setup.bRequest) {
    case kGetLineCoding:
        if (!IsIn(setup)) {
            return Stalled();
        }
        return platform::usb::ControlAnswer{USBD_STATUS_SUCCESS, std::vector<std::byte>(coding_.begin(), coding_.end())};
    case kSetLineCoding:
        // The whole structure or nothing.
        if (IsIn(setup) || data.size() < coding_.size()) {
            return Stalled();
        }
        std::memcpy(coding_.data(), data.data(), coding_.size());
        return {};
    case kSetControlLineState:
        if (IsIn(setup)) {
            return Stalled();
        }
        controlLineState_ = setup.wValue;
        if (modem_) {
            modem_->SetDtr((setup.wValue & 0x1) != 0);
        }
        return {};
    case kSendBreak:
        if (IsIn(setup)) {
            return Stalled();
        }
        // 0xFFFF starts a break until a SEND_BREAK of 0 ends it; the handset
        // takes any other length as a break that has begun.
        breakOn_ = setup.wValue != 0;
        return {};
    default:
        return Stalled();
    }
}

void ModemFunction::Received(std::span<const std::byte> data)
{
    std::lock_guard lock(mutex_);
    if (modem_) {
        modem_->Received(data);
    }
}

void ModemFunction::SendSerialState(USHORT bitmap)
{
    std::lock_guard lock(mutex_);
    lineState_ = static_cast<USHORT>(bitmap & (kSerialStateDcd | kSerialStateDsr));
    Notify(bitmap);
}

void ModemFunction::Notify(USHORT bitmap)
{
    if (acm_.InterruptIn != 0) {
        device_.Feed(acm_.InterruptIn, SerialStateNotification(acm_.CommInterface, bitmap));
    }
}

LineCoding ModemFunction::Coding() const
{
    std::lock_guard lock(mutex_);
    return coding_;
}

USHORT ModemFunction::ControlLineState() const
{
    std::lock_guard lock(mutex_);
    return controlLineState_;
}

bool ModemFunction::BreakOn() const
{
    std::lock_guard lock(mutex_);
    return breakOn_;
}

USHORT ModemFunction::LineState() const
{
    std::lock_guard lock(mutex_);
    return lineState_;
}

} // namespace handset
