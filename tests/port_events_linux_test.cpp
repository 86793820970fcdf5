// Linux: the port signs come from the kernel's uevents only. A message sent
// to the kernel's uevent group by a program (sender port id not 0), here a
// forged removal of a tty, is neither a sign nor a removed port. Skipped where
// netlink sockets or the sending to the group are refused (a container
// without them, a user without the right).
#include "platform/port_events.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/netlink.h>

namespace {

constexpr std::uint32_t KERNEL_EVENTS_GROUP = 1;

// A netlink uevent socket of the test, closed with it.
struct TestSocket {
    TestSocket() : fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT)) {}
    ~TestSocket() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
};

TEST(PortEventsLinux, AForgedUeventFromAProgramIsIgnored) {
    PortEvents events;
    // A listener of the test's own: proof that the forged event reached the group.
    TestSocket listener;
    sockaddr_nl group{};
    group.nl_family = AF_NETLINK;
    group.nl_groups = KERNEL_EVENTS_GROUP;
    if (listener.fd < 0 || ::bind(listener.fd, reinterpret_cast<const sockaddr*>(&group), sizeof group) != 0) {
        GTEST_SKIP() << "no netlink uevent socket here: " << std::strerror(errno);
    }
    TestSocket sender;
    ASSERT_GE(sender.fd, 0);
    constexpr char FORGED[] = "remove@/devices/pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0\0ACTION=remove\0"
                             "DEVPATH=/devices/pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0\0SUBSYSTEM=tty\0"
                             "DEVNAME=ttyUSB0\0SEQNUM=1\0";
    const std::string forged(FORGED, sizeof FORGED - 1);
    if (::sendto(sender.fd, forged.data(), forged.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof group) < 0) {
        GTEST_SKIP() << "sending to the kernel's uevent group is refused here: " << std::strerror(errno);
    }
    char received[512];
    sockaddr_nl from{};
    socklen_t from_size = sizeof from;
    ASSERT_GT(::recvfrom(listener.fd, received, sizeof received, 0, reinterpret_cast<sockaddr*>(&from), &from_size), 0);
    ASSERT_NE(from.nl_pid, 0u) << "the forged event comes from a program, not the kernel";

    // Delivered to every listener of the group at once: the line's socket holds it already.
    EXPECT_EQ(events.wait(std::chrono::milliseconds(0)), PortSignal::quiet);
    EXPECT_TRUE(events.take_removed().empty());
}

}  // namespace
