// A TAP interface made through /dev/net/tun and set up with the usual
// interface requests on a datagram socket.
#include "tools/run/tap_interface.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace x9tr::run {

namespace {

// errno is read when the exception is built, so this must be called right after the failing call.
[[noreturn]] void Fail(const std::string& name, const std::string& what)
{
    throw std::runtime_error("TAP interface " + name + ": " + what + ": " + std::strerror(errno));
}

// An interface request on a socket, for the settings /dev/net/tun does not make.
void InterfaceRequest(const std::string& name, unsigned long request, ifreq& settings, const char* what)
{
    // A new socket is made for each request and closed before any failure is reported.
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        Fail(name, "a socket to set it up");
    }
    // Copying at most IFNAMSIZ - 1 bytes leaves the last byte of the name zero, which terminates
    // it.
    std::strncpy(settings.ifr_name, name.c_str(), IFNAMSIZ - 1);
    const int result = ioctl(socket, request, &settings);
    // close can change errno, so the ioctl's error is saved and restored for the message.
    const int saved = errno;
    close(socket);
    if (result != 0) {
        errno = saved;
        Fail(name, what);
    }
}

} // namespace

TapInterface::TapInterface(const std::string& name, std::span<const std::byte, 6> mac, int mtu) : name_(name)
{
    // IFNAMSIZ counts the terminating zero, so names of 1 to 15 characters are accepted.
    if (name.empty() || name.size() >= IFNAMSIZ) {
        throw std::runtime_error("TAP interface \"" + name + "\": a name of 1 to 15 characters");
    }
    fd_ = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        Fail(name, "/dev/net/tun");
    }
    try {
        ifreq settings{};
        settings.ifr_flags = IFF_TAP | IFF_NO_PI;
        std::strncpy(settings.ifr_name, name.c_str(), IFNAMSIZ - 1);
        if (ioctl(fd_, TUNSETIFF, &settings) != 0) {
            Fail(name, "making it");
        }
        // The kernel writes back the name it chose: "x9tr%d" may come back as "x9tr0". Every later
        // request uses that name.
        name_ = settings.ifr_name;
        // The carrier starts off; the owner turns it on when it wants it.
        SetCarrier(false);
        ifreq address{};
        address.ifr_hwaddr.sa_family = ARPHRD_ETHER;
        std::memcpy(address.ifr_hwaddr.sa_data, mac.data(), mac.size());
        InterfaceRequest(name_, SIOCSIFHWADDR, address, "its MAC address");
        ifreq size{};
        size.ifr_mtu = mtu;
        InterfaceRequest(name_, SIOCSIFMTU, size, "its MTU");
        ifreq flags{};
        // The flags are read first and only IFF_UP is added, so the interface's other flags are
        // kept.
        InterfaceRequest(name_, SIOCGIFFLAGS, flags, "its flags");
        flags.ifr_flags = static_cast<short>(flags.ifr_flags | IFF_UP);
        InterfaceRequest(name_, SIOCSIFFLAGS, flags, "bringing it up");
    } catch (...) {
        close(fd_);
        throw;
    }
}

TapInterface::~TapInterface() { close(fd_); }

void TapInterface::SetCarrier(bool on)
{
    int value = on ? 1 : 0;
    if (ioctl(fd_, TUNSETCARRIER, &value) != 0) {
        Fail(name_, "its carrier");
    }
    carrier_ = on;
}

} // namespace x9tr::run
