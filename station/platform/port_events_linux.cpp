// Linux: the kernel's device events, read from a netlink uevent socket. Every
// event of the tty subsystem (a port added or removed) is a sign. Where the
// socket cannot be had (a container without netlink), a sign every half
// second: the listing is then simply read that often.
#include "port_events.hpp"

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
        const ssize_t size = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (size < 0 && errno == EINTR) continue;
        if (size < 0 && errno == ENOBUFS) {
            tty = true;  // events were lost: any of them may have been a port's
            continue;
        }
        if (size <= 0) break;
        const TtyEvent event = read_event(std::string_view(buffer.data(), static_cast<std::size_t>(size)));
        if (event.tty && event.removed && !event.device.empty()) state_->removed.push_back(event.device);
        tty = tty || event.tty;
    }
    return tty ? PortSignal::changed : PortSignal::quiet;
}

std::vector<std::string> PortEvents::take_removed() { return std::exchange(state_->removed, {}); }
