// A Linux TAP interface: an Ethernet interface of the host whose frames a
// program reads and writes through /dev/net/tun. It is made with a MAC
// address and an MTU, brought up, and its carrier set as the program says;
// it goes away when it is closed (it is not made persistent).
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

namespace x9tr::run {

class TapInterface {
public:
    // Makes the interface; a "%d" in Name takes the next free number.
    // Throws std::runtime_error naming the interface and the fault.
    TapInterface(const std::string& name, std::span<const std::byte, 6> mac, int mtu);
    ~TapInterface();
    TapInterface(const TapInterface&) = delete;
    TapInterface& operator=(const TapInterface&) = delete;

    const std::string& Name() const { return name_; }
    int Fd() const { return fd_; }
    void SetCarrier(bool on);
    bool Carrier() const { return carrier_; }

private:
    int fd_ = -1;
    std::string name_;
    bool carrier_ = false;
};

} // namespace x9tr::run
