// The handset's default pipe (USB 2.0 chapter 9 requests and the class and
// vendor requests of its functions) and the routing of its transfers to
// endpoints. One lock guards the device's state; hooks run outside it, so a
// hook may feed data or read the handset's state.
#include "handset/handset.h"

#include "platform/platform.h"
#include "platform/usb/usb100.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace handset {
namespace {

using platform::usb::ControlAnswer;

// Selects the request-type bits of bmRequestType, compared below with the BMREQUEST_STANDARD,
// CLASS and VENDOR values.
constexpr UCHAR kTypeMask = 0x60;
// Selects the low five bits of bmRequestType, which name the recipient: device, interface,
// endpoint or other.
constexpr UCHAR kRecipientMask = 0x1F;
// The USB 2.0 feature selector for DEVICE_REMOTE_WAKEUP. It is the only device feature that
// Feature accepts.
constexpr USHORT kFeatureRemoteWakeup = 1;
// The self-powered bit of the configuration's bmAttributes. GetStatus reports it as bit 0 of the
// device status.
constexpr UCHAR kSelfPowered = 0x40;
// The one LANGID that string descriptor zero lists.
constexpr USHORT kEnglishUnitedStates = 0x0409;
// bLength is one byte: 2 header bytes and at most 126 UTF-16 code units.
constexpr std::size_t kLongestStringUnits = 126;

ControlAnswer Stalled() { return ControlAnswer{USBD_STATUS_STALL_PID, {}}; }

ControlAnswer Success(std::vector<std::byte> data = {}) { return ControlAnswer{USBD_STATUS_SUCCESS, std::move(data)}; }

// Builds a successful answer from a short list of bytes, for the fixed replies of GET_STATUS,
// GET_CONFIGURATION and GET_INTERFACE.
ControlAnswer Bytes(std::initializer_list<UCHAR> bytes)
{
    std::vector<std::byte> data;
    for (UCHAR b : bytes) {
        data.push_back(std::byte{b});
    }
    return Success(std::move(data));
}

bool IsIn(const USB_DEFAULT_PIPE_SETUP_PACKET& setup) { return (setup.bmRequestType & BMREQUEST_DEVICE_TO_HOST) != 0; }

UCHAR RecipientOf(const USB_DEFAULT_PIPE_SETUP_PACKET& setup) { return setup.bmRequestType & kRecipientMask; }

// The direction bit is masked off, so both 0x00 and 0x80 count as the default pipe.
bool IsControlEndpoint(UCHAR address) { return (address & 0x7F) == 0; }

} // namespace

// What the modem reports of itself: the device's strings and its release number.
static ModemResponder::Identity IdentityOf(const Profile& profile)
{
    // Reads a string index byte from the device descriptor at Offset and looks up that string. It
    // yields an empty string when the descriptor is too short or the profile has no string with
    // that index.
    auto text = [&profile](std::size_t offset) {
        std::string utf8;
        if (offset < profile.Device.size()) {
            if (auto found = profile.Strings.find(std::to_integer<UCHAR>(profile.Device[offset]));
                found != profile.Strings.end()) {
                utf8 = platform::Utf16ToUtf8(found->second);
            }
        }
        return utf8;
    };
    ModemResponder::Identity identity;
    // Offsets 14, 15 and 16 of a standard device descriptor hold iManufacturer, iProduct and
    // iSerialNumber.
    identity.Manufacturer = text(14);
    identity.Model = text(15);
    identity.SerialNumber = text(16);
    // Fourteen bytes are needed to read bcdDevice at offsets 12 and 13, little-endian. For
    // example, bytes 0x13 at offset 12 and 0x02 at offset 13 print as "2.13".
    if (profile.Device.size() >= 14) {
        // bcdDevice, as "1.00".
        char revision[16];
        std::snprintf(revision, sizeof(revision), "%x.%02x", std::to_integer<unsigned>(profile.Device[13]),
                      std::to_integer<unsigned>(profile.Device[12]));
        identity.Revision = revision;
    }
    return identity;
}

// The members after profile_ are built from profile_ and not from the moved-from parameter.
// network_ is found by matching the parsed configuration layout against the profile's network
// settings.
Handset::Handset(Profile profile)
    : profile_(std::move(profile)),
      layout_(profile_.Configuration),
      network_(FindNetworkFunctions(layout_, profile_.Network))
{
    for (const AcmProfile& acm : profile_.Acm) {
        // One ModemFunction for each ACM profile. Each one is given the handset and the identity
        // read from the device descriptor's strings.
        acm_.push_back(ModemFunction::Create(*this, acm, IdentityOf(profile_)));
    }
    for (const NetworkFunction& function : network_) {
        if (function.DataOut()) {
            // EndpointAt creates the OUT endpoint now, so the taker is in place before the first
            // transfer arrives.
            Endpoint& out = EndpointAt(*function.DataOut());
            // Runs under the handset's lock, inside the endpoint's Submit or Release.
            out.SetTaker([this, address = *function.DataOut()](std::span<const std::byte> transfer) {
                TakeNetworkBlock(address, transfer);
            });
        }
    }
}

Handset::~Handset()
{
    // Completions need a dispatcher; with no platform left nobody waits for them.
    if (platform::Platform::TryCurrent() != nullptr) {
        Disconnect();
    }
}

ControlAnswer Handset::Control(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, std::span<const std::byte> outData)
{
    // The answer is worked out first, and the observer is then copied under the lock. An observer
    // set while the request is being answered is therefore still told of it.
    ControlAnswer answer = AnswerControl(setup, outData);
    WireObserver wire;
    {
        std::lock_guard lock(mutex_);
        wire = wire_;
    }
    if (wire) {
        WireEvent event;
        event.Control = true;
        event.Setup = setup;
        // For an IN request, Requested is wLength and Transferred is the answer's length after
        // AnswerControl cut it to wLength. For an OUT request, both are the size of the data sent.
        event.Requested = IsIn(setup) ? setup.wLength : outData.size();
        event.Transferred = IsIn(setup) ? answer.Data.size() : outData.size();
        event.Status = answer.Status;
        event.Data = IsIn(setup) ? std::span<const std::byte>(answer.Data) : outData;
        wire(event);
    }
    return answer;
}

// Works in a fixed order. A disconnected handset answers DEVICE_GONE. An armed control failure
// takes the next request, whatever it is. Standard requests are answered under the lock. Class and
// vendor requests are logged and then routed to a registered handler, a forced fault, an ACM
// function or a network function. Any other type stalls.
ControlAnswer Handset::AnswerControl(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, std::span<const std::byte> outData)
{
    ControlAnswer answer;
    {
        std::unique_lock lock(mutex_);
        if (!connected_) {
            return ControlAnswer{USBD_STATUS_DEVICE_GONE, {}};
        }
        // Each armed failure uses up one request, before the request is even decoded, so standard
        // requests fail too.
        if (controlFailuresLeft_ > 0) {
            --controlFailuresLeft_;
            return ControlAnswer{controlFailure_, {}};
        }
        const UCHAR type = setup.bmRequestType & kTypeMask;
        if (type == BMREQUEST_STANDARD) {
            answer = Standard(setup);
        } else if (type == BMREQUEST_CLASS || type == BMREQUEST_VENDOR) {
            // Every class or vendor request is logged, including ones that a forced fault fails
            // below. IN requests are logged with no data.
            ControlRequest request{setup, {}};
            if (!IsIn(setup)) {
                request.Data.assign(outData.begin(), outData.end());
            }
            requests_.push_back(std::move(request));

            const UCHAR recipient = RecipientOf(setup);
            const auto index = static_cast<UCHAR>(setup.wIndex & 0xFF);
            RequestHandler handler;
            // Recipient values above "other" are reserved and get no handler. Device and other
            // requests look a handler up with index 0, which matches SetVendorRequestHandler.
            if (recipient <= BMREQUEST_TO_OTHER) {
                const bool indexed = recipient == BMREQUEST_TO_INTERFACE || recipient == BMREQUEST_TO_ENDPOINT;
                const auto key = std::make_tuple(type == BMREQUEST_CLASS ? RequestType::Class : RequestType::Vendor,
                                                 static_cast<Recipient>(recipient), indexed ? index : UCHAR{0});
                if (auto found = handlers_.find(key); found != handlers_.end()) {
                    handler = found->second;
                }
            }
            // Forced faults are checked after the handler lookup, so they also fail requests that
            // a registered handler would have answered.
            const bool toInterface = type == BMREQUEST_CLASS && recipient == BMREQUEST_TO_INTERFACE;
            if (toInterface) {
                // A failure on demand is the function's answer.
                if (auto fault = classFaults_.find(index); fault != classFaults_.end() && fault->second.Count > 0) {
                    // Skip counts the requests let through before the failures start. With Skip 2
                    // and Count 1, the first two pass, the third fails, and the fourth passes
                    // again.
                    if (fault->second.Skip > 0) {
                        --fault->second.Skip;
                    } else {
                        --fault->second.Count;
                        return ControlAnswer{fault->second.Status, {}};
                    }
                }
            }
            std::shared_ptr<ModemFunction> function;
            if (!handler && toInterface) {
                // The loop does not stop at a match, so when two ACM functions share a
                // communication interface, the last one answers.
                for (const auto& acm : acm_) {
                    if (acm->Settings().CommInterface == index) {
                        function = acm;
                    }
                }
            }
            if (!handler && !function && toInterface) {
                // A network function answers its own class requests.
                for (const NetworkFunction& network : network_) {
                    if (network.CommunicationInterface() == index) {
                        // The network answer is built under the lock. When Answer gives nothing,
                        // the answer keeps the value it was default-constructed with.
                        if (auto data = network.Answer(setup.bRequest, setup.wValue)) {
                            answer = ControlAnswer{USBD_STATUS_SUCCESS, std::move(*data)};
                        }
                    }
                }
            }
            // The lock is released before a handler or modem runs, so they may call back into the
            // handset, which takes the lock again.
            lock.unlock();
            if (handler) {
                answer = handler(setup, outData);
            } else if (function) {
                answer = function->ClassRequest(setup, outData);
            }
        } else {
            answer = Stalled();
        }
    }
    // What the cable carries back: no data on a stall or an OUT request, at most wLength otherwise.
    if (!USBD_SUCCESS(answer.Status) || !IsIn(setup)) {
        answer.Data.clear();
    } else if (answer.Data.size() > setup.wLength) {
        answer.Data.resize(setup.wLength);
    }
    return answer;
}

ControlAnswer Handset::Standard(const USB_DEFAULT_PIPE_SETUP_PACKET& setup)
{
    const bool in = IsIn(setup);
    const UCHAR recipient = RecipientOf(setup);
    // Each standard request is checked for the direction, and where it matters the recipient, that
    // USB 2.0 gives it. Anything else stalls.
    switch (setup.bRequest) {
    case USB_REQUEST_GET_STATUS:
        return in ? GetStatus(setup) : Stalled();
    case USB_REQUEST_CLEAR_FEATURE:
        return in ? Stalled() : Feature(setup, false);
    case USB_REQUEST_SET_FEATURE:
        return in ? Stalled() : Feature(setup, true);
    case USB_REQUEST_SET_ADDRESS:
        // A USB address is seven bits. The value is only recorded and read back through Address.
        if (in || recipient != BMREQUEST_TO_DEVICE || setup.wValue > 127) {
            return Stalled();
        }
        address_ = static_cast<UCHAR>(setup.wValue);
        return Success();
    case USB_REQUEST_GET_DESCRIPTOR:
        return in && recipient == BMREQUEST_TO_DEVICE ? GetDescriptor(setup) : Stalled();
    case USB_REQUEST_GET_CONFIGURATION:
        return in && recipient == BMREQUEST_TO_DEVICE ? Bytes({configuration_}) : Stalled();
    case USB_REQUEST_SET_CONFIGURATION:
        return !in && recipient == BMREQUEST_TO_DEVICE ? SetConfiguration(setup.wValue) : Stalled();
    case USB_REQUEST_GET_INTERFACE:
        // An interface is known only while it is in alternates_. Before configuration, or for an
        // interface the layout lacks, GET_INTERFACE stalls.
        if (!in || recipient != BMREQUEST_TO_INTERFACE || setup.wIndex > 0xFF) {
            return Stalled();
        }
        if (auto found = alternates_.find(static_cast<UCHAR>(setup.wIndex)); found != alternates_.end()) {
            return Bytes({found->second});
        }
        return Stalled();
    case USB_REQUEST_SET_INTERFACE:
        return !in && recipient == BMREQUEST_TO_INTERFACE ? SetInterface(setup.wIndex, setup.wValue) : Stalled();
    default:
        // SET_DESCRIPTOR, SYNCH_FRAME and anything unknown: the handset supports none of them.
        return Stalled();
    }
}

ControlAnswer Handset::GetDescriptor(const USB_DEFAULT_PIPE_SETUP_PACKET& setup) const
{
    // The descriptor type is in the high byte of wValue and the descriptor index in the low byte.
    // The language ID in wIndex is not looked at.
    const auto type = static_cast<UCHAR>(setup.wValue >> 8);
    const auto index = static_cast<UCHAR>(setup.wValue & 0xFF);
    switch (type) {
    case USB_DEVICE_DESCRIPTOR_TYPE:
        // The whole descriptor is returned. AnswerControl cuts it to wLength, so a first 8-byte
        // read gets its head.
        return Success(profile_.Device);
    case USB_CONFIGURATION_DESCRIPTOR_TYPE:
        // The handset has one configuration, so only index 0 is answered.
        return index == 0 ? Success(profile_.Configuration) : Stalled();
    case USB_STRING_DESCRIPTOR_TYPE:
        // Every string index gets an answer, even one the profile lacks.
        return Success(StringDescriptor(index));
    default:
        // Device qualifier and other-speed configuration included: the
        // handset does not describe itself at another speed.
        return Stalled();
    }
}

// Index 0 yields the language list. A known index yields its text. Any other index yields "String
// N" widened to UTF-16. Each code unit is written low byte first, after a 2-byte header. For
// example, index 7 gives "String 7", 8 units, so bLength is 18.
std::vector<std::byte> Handset::StringDescriptor(UCHAR index) const
{
    std::u16string text;
    if (index == 0) {
        text.push_back(static_cast<char16_t>(kEnglishUnitedStates));
    } else if (auto found = profile_.Strings.find(index); found != profile_.Strings.end()) {
        text = found->second;
    } else {
        const std::string name = "String " + std::to_string(index);
        text.assign(name.begin(), name.end());
    }
    // The cut keeps bLength within one byte: 2 + 2 × 126 = 254. For example, a 130-unit text with
    // a high surrogate at unit 126 keeps 125 units, so bLength is 252.
    std::size_t units = std::min(text.size(), kLongestStringUnits);
    // Never leave half a surrogate pair at the cut.
    if (units < text.size() && units > 0 && text[units - 1] >= 0xD800 && text[units - 1] <= 0xDBFF) {
        --units;
    }
    std::vector<std::byte> bytes;
    bytes.push_back(static_cast<std::byte>(2 + 2 * units));
    bytes.push_back(std::byte{USB_STRING_DESCRIPTOR_TYPE});
    for (std::size_t i = 0; i < units; ++i) {
        bytes.push_back(static_cast<std::byte>(text[i] & 0xFF));
        bytes.push_back(static_cast<std::byte>(text[i] >> 8));
    }
    return bytes;
}

// The two-byte status is built from the handset's own state. Device: bit 0 is self-powered, from
// the attributes, and bit 1 is remote wakeup. Interface: zero if the interface is configured.
// Endpoint: bit 0 is the halt.
ControlAnswer Handset::GetStatus(const USB_DEFAULT_PIPE_SETUP_PACKET& setup) const
{
    if (setup.wIndex > 0xFF) {
        return Stalled();
    }
    const auto index = static_cast<UCHAR>(setup.wIndex);
    switch (RecipientOf(setup)) {
    case BMREQUEST_TO_DEVICE: {
        const UCHAR selfPowered = (layout_.Attributes() & kSelfPowered) != 0 ? 0x01 : 0x00;
        return Bytes({static_cast<UCHAR>(selfPowered | (remoteWakeup_ ? 0x02 : 0x00)), 0x00});
    }
    case BMREQUEST_TO_INTERFACE:
        return alternates_.contains(index) ? Bytes({0x00, 0x00}) : Stalled();
    case BMREQUEST_TO_ENDPOINT:
        // The default pipe answers zero even before configuration.
        if (IsControlEndpoint(index)) {
            return Bytes({0x00, 0x00});
        }
        if (!Enabled(index)) {
            return Stalled();
        }
        // An endpoint that was never used has no Endpoint object yet, and counts as not halted.
        if (auto found = endpoints_.find(index); found != endpoints_.end() && found->second.Halted()) {
            return Bytes({0x01, 0x00});
        }
        return Bytes({0x00, 0x00});
    default:
        return Stalled();
    }
}

// SET_FEATURE or CLEAR_FEATURE, as Set says.
ControlAnswer Handset::Feature(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, bool set)
{
    switch (RecipientOf(setup)) {
    case BMREQUEST_TO_DEVICE:
        // TEST_MODE is not for a handset on a simulated bus.
        if (setup.wValue != kFeatureRemoteWakeup) {
            return Stalled();
        }
        remoteWakeup_ = set;
        return Success();
    case BMREQUEST_TO_ENDPOINT: {
        if (setup.wValue != USB_FEATURE_ENDPOINT_STALL || setup.wIndex > 0xFF) {
            return Stalled();
        }
        const auto address = static_cast<UCHAR>(setup.wIndex);
        // The default pipe accepts the halt feature and ignores it.
        if (IsControlEndpoint(address)) {
            return Success();
        }
        if (!Enabled(address)) {
            return Stalled();
        }
        Endpoint& endpoint = EndpointAt(address);
        if (set) {
            // Halting also ends the endpoint's pending transfers with STALL. Clearing the halt
            // leaves its fed data and any armed failure as they were.
            endpoint.Halt();
        } else {
            endpoint.ClearHalt();
        }
        return Success();
    }
    default:
        // USB 2.0 defines no interface features.
        return Stalled();
    }
}

// Value 0 leaves the handset unconfigured, with no interfaces. The layout's configuration value
// selects every interface at alternate 0 and clears every halt. Any other value stalls and changes
// nothing.
ControlAnswer Handset::SetConfiguration(USHORT value)
{
    if (value == 0) {
        configuration_ = 0;
        alternates_.clear();
    } else if (value <= 0xFF && layout_.ConfigurationValue() == value) {
        configuration_ = static_cast<UCHAR>(value);
        alternates_.clear();
        for (UCHAR number : layout_.Interfaces()) {
            alternates_[number] = 0;
        }
        // Configuring resets every endpoint's state, halts included (USB 2.0 9.1.1.5).
        for (auto& [address, endpoint] : endpoints_) {
            endpoint.ClearHalt();
        }
    } else {
        return Stalled();
    }
    // Every configuration is a fresh start for the functions: they greet again.
    greeted_.clear();
    // This runs after the new state is in place, so Enabled sees it. Transfers on endpoints that
    // lost their interface are cancelled, and enabled ones are pumped.
    SettleEndpoints();
    return Success();
}

// The setting must exist in the layout and the handset must be configured, or the request stalls
// with nothing changed.
ControlAnswer Handset::SetInterface(USHORT interface, USHORT alternate)
{
    if (configuration_ == 0 || interface > 0xFF || alternate > 0xFF ||
        layout_.FindSetting(static_cast<UCHAR>(interface), static_cast<UCHAR>(alternate)) == nullptr) {
        return Stalled();
    }
    const auto number = static_cast<UCHAR>(interface);
    alternates_[number] = static_cast<UCHAR>(alternate);
    // Choosing a setting resets the state of the interface's endpoints.
    for (const InterfaceSetting& setting : layout_.Settings()) {
        if (setting.Number != number) {
            continue;
        }
        for (const EndpointInfo& info : setting.Endpoints) {
            if (auto found = endpoints_.find(info.Address); found != endpoints_.end()) {
                found->second.ClearHalt();
            }
        }
    }
    // Pending transfers on the endpoints of the alternate just left are cancelled, and those on
    // the new one are pumped.
    SettleEndpoints();
    for (NetworkFunction& function : network_) {
        // A network function whose data interface this is restarts its link. Every function is
        // then told of the choice, and its notifications are fed under the lock.
        if (function.DataInterface() == number) {
            function.LinkRestarted();
        }
        for (const Notification& notification : function.SettingChosen(number, static_cast<UCHAR>(alternate))) {
            FeedLocked(notification.Endpoint, notification.Bytes);
        }
    }
    return Success();
}

// Gives the max packet size of the endpoint in the currently selected alternate of any interface.
// It gives nothing while unconfigured, or when no current setting lists the address. The first
// match wins.
std::optional<USHORT> Handset::Enabled(UCHAR endpointAddress) const
{
    if (configuration_ == 0) {
        return std::nullopt;
    }
    for (const InterfaceSetting& setting : layout_.Settings()) {
        const auto current = alternates_.find(setting.Number);
        if (current == alternates_.end() || current->second != setting.Alternate) {
            continue;
        }
        for (const EndpointInfo& info : setting.Endpoints) {
            if (info.Address == endpointAddress) {
                return info.MaxPacketSize;
            }
        }
    }
    return std::nullopt;
}

Endpoint& Handset::EndpointAt(UCHAR endpointAddress)
{
    // The Endpoint is created on first use from its address, so later lookups and hooks find the
    // same object.
    return endpoints_.try_emplace(endpointAddress, endpointAddress).first->second;
}

void Handset::SettleEndpoints()
{
    // A transfer left waiting on an endpoint that went away would never end.
    for (auto& [address, endpoint] : endpoints_) {
        if (const auto packet = Enabled(address)) {
            endpoint.Pump(*packet);
        } else {
            // With no current setting, nothing would ever pump this endpoint again, so its
            // transfers, held OUT ones included, end as cancelled.
            endpoint.EndPending(USBD_STATUS_CANCELED);
        }
    }
}

void Handset::SubmitControl(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, std::vector<std::byte> outData,
                            ControlDone done)
{
    // Only class requests to an interface can be held. The lock is released again before Control,
    // which takes it itself.
    if ((setup.bmRequestType & kTypeMask) == BMREQUEST_CLASS && RecipientOf(setup) == BMREQUEST_TO_INTERFACE) {
        std::lock_guard lock(mutex_);
        const auto fault = classFaults_.find(static_cast<UCHAR>(setup.wIndex & 0xFF));
        // While disconnected nothing is queued: Control answers DEVICE_GONE at once.
        if (connected_ && fault != classFaults_.end() && fault->second.Held) {
            fault->second.Pending.push_back(HeldControl{setup, std::move(outData), std::move(done)});
            return;
        }
    }
    // A request that is not held is answered synchronously, and Done runs before SubmitControl
    // returns.
    done(Control(setup, outData));
}

// Held requests on every interface end as CANCELED, outside the lock. Held flags stay set, so
// later requests still wait.
void Handset::AbortControl()
{
    std::vector<HeldControl> aborted;
    WireObserver wire;
    {
        std::lock_guard lock(mutex_);
        for (auto& [number, fault] : classFaults_) {
            for (auto& held : fault.Pending) {
                aborted.push_back(std::move(held));
            }
            fault.Pending.clear();
        }
        wire = wire_;
    }
    for (auto& held : aborted) {
        if (wire) {
            WireEvent event;
            event.Control = true;
            event.Setup = held.Setup;
            // Transferred keeps its default and no data is reported, since nothing crossed the
            // bus.
            event.Requested = IsIn(held.Setup) ? held.Setup.wLength : held.Data.size();
            event.Status = USBD_STATUS_CANCELED;
            wire(event);
        }
        held.Done(ControlAnswer{USBD_STATUS_CANCELED, {}});
    }
}

// Gives nullptr for an index past the last ACM function.
ModemFunction* Handset::Acm(std::size_t index) const { return index < acm_.size() ? acm_[index].get() : nullptr; }

// Replaces any fault already armed on the interface. A hold and the requests it keeps are not
// affected.
void Handset::FailClassRequests(UCHAR interfaceNumber, USBD_STATUS status, std::size_t count, std::size_t skip)
{
    std::lock_guard lock(mutex_);
    ClassFault& fault = classFaults_[interfaceNumber];
    fault.Status = status;
    fault.Count = count;
    fault.Skip = skip;
}

void Handset::HoldClassRequests(UCHAR interfaceNumber)
{
    std::lock_guard lock(mutex_);
    classFaults_[interfaceNumber].Held = true;
}

// The held requests are answered in the order they came, each through Control, so a fault armed
// meanwhile can still fail them. Done runs outside the lock.
void Handset::ReleaseClassRequests(UCHAR interfaceNumber)
{
    std::vector<HeldControl> released;
    {
        std::lock_guard lock(mutex_);
        ClassFault& fault = classFaults_[interfaceNumber];
        fault.Held = false;
        released.swap(fault.Pending);
    }
    for (auto& held : released) {
        held.Done(Control(held.Setup, held.Data));
    }
}

// The observer is captured at submission, so one set later is not told when transfers already
// submitted end.
void Handset::SubmitTransfer(UCHAR endpointAddress, std::vector<std::byte> outData, std::size_t inLength, Done done,
                             TransferTag tag)
{
    WireObserver wire;
    {
        std::lock_guard lock(mutex_);
        wire = wire_;
    }
    if (wire) {
        // Told when the transfer ends, from the dispatcher as the host sees it.
        const bool in = USB_ENDPOINT_DIRECTION_IN(endpointAddress);
        const std::size_t requested = in ? inLength : outData.size();
        // An observed OUT transfer keeps a copy of its bytes for the report.
        std::vector<std::byte> sent = in ? std::vector<std::byte>() : outData;
        done = [wire, endpointAddress, requested, in, sent = std::move(sent),
                done = std::move(done)](platform::usb::TransferAnswer answer) {
            WireEvent event;
            event.Endpoint = endpointAddress;
            event.Requested = requested;
            event.Transferred = answer.Transferred;
            event.Status = answer.Status;
            // An OUT report shows only as many bytes as were taken. For example, 100 bytes sent
            // and refused with Transferred 0 report no data.
            event.Data = in ? std::span<const std::byte>(answer.Data)
                            : std::span<const std::byte>(sent).first(std::min(answer.Transferred, sent.size()));
            wire(event);
            done(std::move(answer));
        };
    }
    Submit(endpointAddress, std::move(outData), inLength, std::move(done), tag);
}

// Under the lock, the transfer is refused when disconnected or when the endpoint is not enabled.
// Otherwise it goes to the endpoint. When that took an OUT transfer, the code picks one reader: an
// OUT handler, else an ACM modem, else an echoing MDLM function. The reader runs after the lock is
// released, with a copy of the bytes.
void Handset::Submit(UCHAR endpointAddress, std::vector<std::byte> outData, std::size_t inLength, Done done,
                     TransferTag tag)
{
    OutHandler handler;
    std::shared_ptr<ModemFunction> function;
    UCHAR echoOn = 0; // the bulk IN endpoint an MDLM function echoes on
    std::vector<std::byte> taken;
    {
        std::lock_guard lock(mutex_);
        Endpoint& endpoint = EndpointAt(endpointAddress);
        if (!connected_) {
            endpoint.Refuse(std::move(done), USBD_STATUS_DEVICE_GONE);
            return;
        }
        // A device answers STALL on an endpoint it has not enabled.
        const auto packet = Enabled(endpointAddress);
        if (!packet) {
            endpoint.Refuse(std::move(done), USBD_STATUS_STALL_PID);
            return;
        }
        // The first read of a greeting endpoint since configuration finds the greeting waiting.
        if (const auto greeting = profile_.Greetings.find(endpointAddress);
            greeting != profile_.Greetings.end() && greeted_.insert(endpointAddress).second) {
            endpoint.Feed(greeting->second, 0);
        }
        // The count rises only when the endpoint really took an OUT transfer. Transfers that were
        // held, halted or failed do not reach a reader. The network taker, if any, has already run
        // inside this Submit.
        const std::size_t before = endpoint.TakenCount();
        endpoint.Submit(std::move(outData), inLength, std::move(done), *packet, tag);
        if (endpoint.TakenCount() > before) {
            if (auto found = outHandlers_.find(endpointAddress); found != outHandlers_.end()) {
                handler = found->second;
            } else {
                // The data pipe of an ACM function: its modem, if it has one, reads it.
                for (const auto& acm : acm_) {
                    if (acm->Settings().BulkOut == endpointAddress && acm->HasModem()) {
                        function = acm;
                    }
                }
                // An MDLM function that echoes sends it back.
                for (const MdlmProfile& mdlm : profile_.Mdlm) {
                    if (mdlm.BulkOut == endpointAddress && mdlm.Responder == MdlmResponder::Echo && mdlm.BulkIn != 0) {
                        echoOn = mdlm.BulkIn;
                    }
                }
            }
            if (handler || function || echoOn != 0) {
                const auto last = endpoint.LastTaken();
                // The bytes are copied because the endpoint may replace them once the lock is
                // released.
                taken.assign(last.begin(), last.end());
            }
        }
    }
    if (handler) {
        handler(taken);
    } else if (function) {
        function->Received(taken);
    } else if (echoOn != 0) {
        // One device transfer of the same bytes: a zero-length one included,
        // so that the host's transfer ends where the written one ended.
        Feed(echoOn, taken, 0);
    }
}

// Ends the pending and held OUT transfers of one endpoint as CANCELED. An endpoint never used is
// not created.
void Handset::AbortTransfers(UCHAR endpointAddress)
{
    std::lock_guard lock(mutex_);
    if (auto found = endpoints_.find(endpointAddress); found != endpoints_.end()) {
        found->second.EndPending(USBD_STATUS_CANCELED);
    }
}

void Handset::AbortTransfer(UCHAR endpointAddress, TransferTag tag)
{
    std::lock_guard lock(mutex_);
    if (auto found = endpoints_.find(endpointAddress); found != endpoints_.end()) {
        found->second.Abort(tag, USBD_STATUS_CANCELED);
    }
}

// Every endpoint's pending and held transfers end as DEVICE_GONE, and later submissions, feeds and
// control requests are refused. Armed faults and halts stay.
void Handset::Disconnect()
{
    std::vector<HeldControl> held;
    {
        std::lock_guard lock(mutex_);
        connected_ = false;
        for (auto& [address, endpoint] : endpoints_) {
            endpoint.EndPending(USBD_STATUS_DEVICE_GONE);
        }
        for (auto& [number, fault] : classFaults_) {
            for (auto& control : fault.Pending) {
                held.push_back(std::move(control));
            }
            fault.Pending.clear();
        }
    }
    // Control requests it kept unanswered end as gone too.
    for (auto& control : held) {
        control.Done(ControlAnswer{USBD_STATUS_DEVICE_GONE, {}});
    }
}

UCHAR Handset::Configuration() const
{
    std::lock_guard lock(mutex_);
    return configuration_;
}

std::optional<UCHAR> Handset::AlternateSetting(UCHAR interface) const
{
    std::lock_guard lock(mutex_);
    if (auto found = alternates_.find(interface); found != alternates_.end()) {
        return found->second;
    }
    return std::nullopt;
}

UCHAR Handset::Address() const
{
    std::lock_guard lock(mutex_);
    return address_;
}

// An endpoint never used counts as not halted.
bool Handset::IsHalted(UCHAR endpointAddress) const
{
    std::lock_guard lock(mutex_);
    const auto found = endpoints_.find(endpointAddress);
    return found != endpoints_.end() && found->second.Halted();
}

bool Handset::IsConnected() const
{
    std::lock_guard lock(mutex_);
    return connected_;
}

// Returns a copy, so the log can grow while the caller reads it.
std::vector<ControlRequest> Handset::ClassAndVendorRequests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

void Handset::ClearRequestLog()
{
    std::lock_guard lock(mutex_);
    requests_.clear();
}

// An empty handler removes the entry. For device and other recipients, AnswerControl looks up
// index 0 only, so a handler registered under another index is never found.
void Handset::SetRequestHandler(RequestType type, Recipient recipient, UCHAR index, RequestHandler handler)
{
    std::lock_guard lock(mutex_);
    const auto key = std::make_tuple(type, recipient, index);
    if (handler) {
        handlers_[key] = std::move(handler);
    } else {
        handlers_.erase(key);
    }
}

void Handset::SetClassRequestHandler(UCHAR interfaceNumber, RequestHandler handler)
{
    SetRequestHandler(RequestType::Class, Recipient::Interface, interfaceNumber, std::move(handler));
}

void Handset::SetVendorRequestHandler(RequestHandler handler)
{
    SetRequestHandler(RequestType::Vendor, Recipient::Device, 0, std::move(handler));
}

// Data fed to an endpoint that is not enabled waits. It goes out when a later configuration or
// setting enables the endpoint and SettleEndpoints pumps it. While disconnected, the data is
// dropped.
void Handset::Feed(UCHAR endpointAddress, std::span<const std::byte> bytes, std::size_t transferSize)
{
    if (!USB_ENDPOINT_DIRECTION_IN(endpointAddress)) {
        throw std::invalid_argument("Handset::Feed: the device feeds IN endpoints only");
    }
    std::lock_guard lock(mutex_);
    if (!connected_) {
        return;
    }
    Endpoint& endpoint = EndpointAt(endpointAddress);
    endpoint.Feed(bytes, transferSize);
    if (const auto packet = Enabled(endpointAddress)) {
        endpoint.Pump(*packet);
    }
}

// The caller must hold mutex_. Unlike Feed, this does not check the connection. Transfer size 0
// makes each call a single device transfer.
void Handset::FeedLocked(UCHAR endpointAddress, std::span<const std::byte> bytes)
{
    Endpoint& endpoint = EndpointAt(endpointAddress);
    endpoint.Feed(bytes, 0);
    if (const auto packet = Enabled(endpointAddress)) {
        endpoint.Pump(*packet);
    }
}

// With no interface given, the first network function is taken. The caller holds the lock.
const NetworkFunction* Handset::FindNetwork(std::optional<UCHAR> interface) const
{
    for (const NetworkFunction& function : network_) {
        if (!interface || function.CommunicationInterface() == *interface) {
            return &function;
        }
    }
    return nullptr;
}

bool Handset::NotifyConnection(bool connected, std::optional<UCHAR> interface)
{
    std::lock_guard lock(mutex_);
    NetworkFunction* function = FindNetworkLocked(interface);
    if (function == nullptr || !connected_) {
        return false;
    }
    if (connected) {
        // A connection restarts the link before its notifications are built.
        function->LinkRestarted();
    }
    for (const Notification& notification : function->Connection(connected)) {
        FeedLocked(notification.Endpoint, notification.Bytes);
    }
    return true;
}

bool Handset::NotifySpeed(ULONG downlink, ULONG uplink, std::optional<UCHAR> interface)
{
    std::lock_guard lock(mutex_);
    const NetworkFunction* function = FindNetwork(interface);
    if (function == nullptr || !connected_) {
        return false;
    }
    for (const Notification& notification : function->Speed(downlink, uplink)) {
        FeedLocked(notification.Endpoint, notification.Bytes);
    }
    return true;
}

// Runs under the lock, from the endpoint's taker. Frames meant for the peer are posted to the
// dispatcher, so the peer runs outside the lock. The frames TakeBlock returns are packed and fed
// to the function's data IN endpoint.
void Handset::TakeNetworkBlock(UCHAR endpointAddress, std::span<const std::byte> transfer)
{
    for (NetworkFunction& function : network_) {
        if (function.DataOut() != endpointAddress) {
            continue;
        }
        std::vector<std::vector<std::byte>> forPeer;
        const auto frames = function.TakeBlock(transfer, networkPeer_ ? &forPeer : nullptr);
        if (!forPeer.empty()) {
            platform::Platform::Current().Dispatcher().Post(
                [peer = networkPeer_, forPeer = std::move(forPeer)]() mutable { (*peer)(std::move(forPeer)); },
                "frames to the handset's network peer");
        }
        if (!frames.empty() && function.DataIn()) {
            for (const auto& block : function.PackFrames(frames)) {
                FeedLocked(*function.DataIn(), block);
            }
        }
    }
}

NetworkFunction* Handset::FindNetworkLocked(std::optional<UCHAR> interface)
{
    // Gives mutable access to a function found by the const search. The caller holds the lock.
    return const_cast<NetworkFunction*>(FindNetwork(interface));
}

std::optional<NetworkRecord> Handset::NetworkRecordOf(std::optional<UCHAR> interface) const
{
    std::lock_guard lock(mutex_);
    const NetworkFunction* function = FindNetwork(interface);
    return function != nullptr ? std::optional<NetworkRecord>(function->Record()) : std::nullopt;
}

void Handset::ClearNetworkRecord(std::optional<UCHAR> interface)
{
    std::lock_guard lock(mutex_);
    if (NetworkFunction* function = FindNetworkLocked(interface)) {
        function->ClearRecord();
    }
}

void Handset::SetNetworkRecording(bool recording, std::optional<UCHAR> interface)
{
    std::lock_guard lock(mutex_);
    if (NetworkFunction* function = FindNetworkLocked(interface)) {
        function->SetRecording(recording);
        // A long run keeps neither the record nor the endpoint's transfers.
        if (function->DataOut()) {
            // When not recording, the endpoint keeps only the last OUT transfer, which is what the
            // taker reads through LastTaken.
            EndpointAt(*function->DataOut()).KeepOutTransfers(recording);
        }
    }
}

bool Handset::SendNetworkFrames(std::span<const std::vector<std::byte>> frames, std::optional<UCHAR> interface)
{
    std::lock_guard lock(mutex_);
    NetworkFunction* function = FindNetworkLocked(interface);
    if (function == nullptr || !function->DataIn() || !connected_) {
        return false;
    }
    for (const auto& block : function->PackFrames(frames)) {
        FeedLocked(*function->DataIn(), block);
    }
    return true;
}

bool Handset::SendNetworkBlock(std::span<const std::byte> block, std::optional<UCHAR> interface)
{
    std::lock_guard lock(mutex_);
    const NetworkFunction* function = FindNetwork(interface);
    if (function == nullptr || !function->DataIn() || !connected_) {
        return false;
    }
    // The block goes out as it is, as one device transfer, without packing.
    FeedLocked(*function->DataIn(), block);
    return true;
}

std::vector<std::vector<std::byte>> Handset::OutTransfers(UCHAR endpointAddress) const
{
    std::lock_guard lock(mutex_);
    if (auto found = endpoints_.find(endpointAddress); found != endpoints_.end()) {
        return found->second.OutTransfers();
    }
    return {};
}

std::vector<std::vector<std::byte>> Handset::TakeOutTransfers(UCHAR endpointAddress)
{
    std::lock_guard lock(mutex_);
    if (auto found = endpoints_.find(endpointAddress); found != endpoints_.end()) {
        // Empties the endpoint's record, so a later call returns only newer transfers.
        return found->second.TakeOutTransfers();
    }
    return {};
}

std::vector<std::byte> Handset::OutBytes(UCHAR endpointAddress) const
{
    std::vector<std::byte> bytes;
    // OutTransfers takes the lock once, so the bytes come from a single snapshot.
    for (const auto& transfer : OutTransfers(endpointAddress)) {
        bytes.insert(bytes.end(), transfer.begin(), transfer.end());
    }
    return bytes;
}

void Handset::SetNetworkPeer(NetworkPeer peer)
{
    std::lock_guard lock(mutex_);
    // An empty peer clears the peer, so no frames are posted.
    networkPeer_ = peer ? std::make_shared<NetworkPeer>(std::move(peer)) : nullptr;
}

void Handset::SetOutHandler(UCHAR endpointAddress, OutHandler handler)
{
    std::lock_guard lock(mutex_);
    if (handler) {
        outHandlers_[endpointAddress] = std::move(handler);
    } else {
        outHandlers_.erase(endpointAddress);
    }
}

std::size_t Handset::PendingTransfers(UCHAR endpointAddress) const
{
    std::lock_guard lock(mutex_);
    const auto found = endpoints_.find(endpointAddress);
    return found != endpoints_.end() ? found->second.Pending() : 0;
}

void Handset::Stall(UCHAR endpointAddress)
{
    std::lock_guard lock(mutex_);
    // On the default pipe, the stall replaces any armed control failures with a single one. Any
    // other endpoint is created if needed and halted, which ends its pending transfers.
    if (IsControlEndpoint(endpointAddress)) {
        // A control pipe's stall lasts until the next setup packet.
        controlFailure_ = USBD_STATUS_STALL_PID;
        controlFailuresLeft_ = 1;
        return;
    }
    EndpointAt(endpointAddress).Halt();
}

void Handset::FailNext(UCHAR endpointAddress, USBD_STATUS status, std::size_t count)
{
    std::lock_guard lock(mutex_);
    // Replaces the control failures already armed, with their status and count.
    if (IsControlEndpoint(endpointAddress)) {
        controlFailure_ = status;
        controlFailuresLeft_ = count;
        return;
    }
    EndpointAt(endpointAddress).FailNext(status, count);
}

void Handset::Hold(UCHAR endpointAddress)
{
    std::lock_guard lock(mutex_);
    // The default pipe cannot be held.
    if (!IsControlEndpoint(endpointAddress)) {
        EndpointAt(endpointAddress).Hold();
    }
}

void Handset::Release(UCHAR endpointAddress)
{
    std::lock_guard lock(mutex_);
    if (IsControlEndpoint(endpointAddress)) {
        return;
    }
    Endpoint& endpoint = EndpointAt(endpointAddress);
    const auto packet = Enabled(endpointAddress);
    // The packet size is 0 when the endpoint is not enabled. Held OUT transfers are taken in order
    // before IN data is pumped.
    endpoint.Release(packet.value_or(0));
}

void Handset::SetWireObserver(WireObserver observer)
{
    std::lock_guard lock(mutex_);
    // Control requests see the new observer when they are answered, and transfers see it when they
    // are submitted.
    wire_ = std::move(observer);
}

} // namespace handset
