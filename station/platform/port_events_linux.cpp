// Linux: the kernel's device events, read from a netlink uevent socket. Every
// event of the tty subsystem (a port added or removed) is a sign. Only the
// kernel's own events count (sender port id 0): a message sent to the group
// by a program is ignored. Where the
// socket cannot be had (a container without netlink), a sign every half
// second: the listing is then simply read that often.
#include "port_events.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include <linux/netlink.h>

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t KERNEL_EVENTS_GROUP = 1;
constexpr std::uint32_t KERNEL_PORT_ID = 0;
// The removed ports kept between two takes, at most; past it, the listing alone tells.
constexpr std::size_t REMOVED_KEPT = 256;
constexpr auto POLLING_PERIOD = 500ms;
// An event is a header then NUL-separated KEY=value fields.
constexpr std::size_t EVENT_BUFFER = 8192;
constexpr std::string_view TTY_SUBSYSTEM = "SUBSYSTEM=tty";
constexpr std::string_view TTY_PATH = "/tty/";
constexpr std::string_view REMOVE_ACTION = "ACTION=remove";
constexpr std::string_view DEVICE_NAME = "DEVNAME=";
constexpr std::string_view DEV_DIR = "/dev/";

// The socket, closed with its owner; -1 when it could not be opened.
class EventSocket {
public:
    EventSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT)) {
        if (fd_ < 0) return;
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = KERNEL_EVENTS_GROUP;
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(std::exchange(fd_, -1));
        }
    }
    ~EventSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    EventSocket(const EventSocket&) = delete;
    EventSocket& operator=(const EventSocket&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// What an event says of a tty.
struct TtyEvent {
    bool tty = false;       // its SUBSYSTEM field, or its device path, is a tty's
    bool removed = false;
    std::string device;     // /dev/ttyUSB0, from its DEVNAME field
};

TtyEvent read_event(std::string_view event) {
    TtyEvent read;
    for (std::size_t start = 0; start < event.size();) {
        const std::size_t end = std::min(event.find('\0', start), event.size());
        const std::string_view field = event.substr(start, end - start);
        if (field == TTY_SUBSYSTEM) read.tty = true;
        if (start == 0 && field.find(TTY_PATH) != std::string_view::npos) read.tty = true;
        if (field == REMOVE_ACTION) read.removed = true;
        if (field.starts_with(DEVICE_NAME)) read.device = std::string(DEV_DIR) + std::string(field.substr(DEVICE_NAME.size()));
        start = end + 1;
    }
    return read;
}

}  // namespace

struct PortEvents::State {
    EventSocket socket;
    std::vector<std::string> removed;
    std::chrono::steady_clock::time_point next_listing = std::chrono::steady_clock::now();
};

PortEvents::PortEvents() : state_(std::make_unique<State>()) {}

PortEvents::~PortEvents() = default;

PortSignal PortEvents::wait(std::chrono::milliseconds timeout) {
    const int fd = state_->socket.get();
    if (fd < 0) {
        if (std::chrono::steady_clock::now() + timeout < state_->next_listing) {
            std::this_thread::sleep_for(timeout);
            return PortSignal::quiet;
        }
        std::this_thread::sleep_until(state_->next_listing);
        state_->next_listing = std::chrono::steady_clock::now() + POLLING_PERIOD;
        return PortSignal::changed;
    }
    pollfd waiting{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
    if (ready <= 0) return PortSignal::quiet;
    // Every event waiting is read; one of the tty's is enough.
    bool tty = false;
    std::array<char, EVENT_BUFFER> buffer{};
    for (;;) {
        sockaddr_nl sender{};
        socklen_t sender_size = sizeof sender;
        const ssize_t size = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                        reinterpret_cast<sockaddr*>(&sender), &sender_size);
        if (size < 0 && errno == EINTR) continue;
        if (size < 0 && errno == ENOBUFS) {
            tty = true;  // events were lost: any of them may have been a port's
            continue;
        }
        if (size <= 0) break;
        if (sender_size < sizeof sender || sender.nl_family != AF_NETLINK || sender.nl_pid != KERNEL_PORT_ID) continue;
        const TtyEvent event = read_event(std::string_view(buffer.data(), static_cast<std::size_t>(size)));
        std::vector<std::string>& removed = state_->removed;
        if (event.tty && event.removed && !event.device.empty() && removed.size() < REMOVED_KEPT &&
            std::find(removed.begin(), removed.end(), event.device) == removed.end()) {
            removed.push_back(event.device);
        }
        tty = tty || event.tty;
    }
    return tty ? PortSignal::changed : PortSignal::quiet;
}

std::vector<std::string> PortEvents::take_removed() { return std::exchange(state_->removed, {}); }
