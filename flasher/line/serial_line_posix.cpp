// The serial line on Linux and other POSIX systems: termios, flock, modem-control ioctls.
#include "flasher/line/serial_line.hpp"

#include "flasher/line/low_latency.hpp"
#include "flasher/line/port_arrival.hpp"
#include "flasher/line/port_errors.hpp"
#include "flasher/line/port_holders.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>
#include <optional>
#include <thread>
#include <utility>

namespace esprom {
namespace {

struct BaudConstant {
    unsigned baud;
    speed_t constant;
};

constexpr std::array<BaudConstant, SUPPORTED_BAUDS.size()> BAUD_CONSTANTS = {{
    {1200, B1200}, {2400, B2400}, {4800, B4800}, {9600, B9600}, {19200, B19200}, {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600},
}};

constexpr std::chrono::seconds WRITE_TIMEOUT{10};
// A port refused in its first seconds is tried again for a moment.
constexpr std::chrono::seconds NEW_PORT_AGE{5};
constexpr std::chrono::seconds NEW_PORT_PATIENCE{2};
constexpr std::chrono::milliseconds NEW_PORT_RETRY{100};
constexpr const char* SYSFS_ROOT = "/sys";
// /dev/tty, which is whatever terminal controls the process: 5, 0.
constexpr unsigned TTY_MAJOR = 5;
constexpr unsigned CONTROLLING_TTY_MINOR = 0;
// /dev/ptmx (and /dev/pts/ptmx): each opening makes a new pseudo-terminal, a port of nothing.
constexpr unsigned PTY_MULTIPLEXER_MINOR = 2;

speed_t speed_constant(unsigned baud) {
    const auto found = std::find_if(BAUD_CONSTANTS.begin(), BAUD_CONSTANTS.end(),
                                    [&](const BaudConstant& entry) { return entry.baud == baud; });
    if (found == BAUD_CONSTANTS.end()) throw speed_unsupported(baud);
    return found->constant;
}

// The system's words for an error, from a buffer of the calling session's own:
// strerror shares one between threads. glibc gives the GNU strerror_r, which
// returns the text; other C libraries the POSIX one, which fills the buffer.
[[maybe_unused]] std::string error_text_of(const char* text, const char*) { return text; }
[[maybe_unused]] std::string error_text_of(int failed, const char* buffer) {
    return failed == 0 ? buffer : "erreur inconnue";
}

std::string system_error_text(int error) {
    std::array<char, 256> buffer{};
    return error_text_of(::strerror_r(error, buffer.data(), buffer.size()), buffer.data());
}

bool is_gone_error(int error) { return error == EIO || error == ENXIO || error == ENODEV || error == EBADF; }

timespec to_timespec(std::chrono::microseconds duration) {
    const auto count = std::max<std::int64_t>(0, duration.count());
    return timespec{static_cast<time_t>(count / 1'000'000), static_cast<long>(count % 1'000'000) * 1000};
}

// An open file descriptor, closed with its owner.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The flags of the serial driver behind a descriptor (TIOCGSERIAL).
class SerialDriverFlags final : public DriverFlags {
public:
    explicit SerialDriverFlags(int fd) : fd_(fd) {}

    std::optional<int> read() override {
        serial_struct settings{};
        if (::ioctl(fd_, TIOCGSERIAL, &settings) != 0) return std::nullopt;
        return settings.flags;
    }

    bool write(int flags) override {
        serial_struct settings{};
        if (::ioctl(fd_, TIOCGSERIAL, &settings) != 0) return false;
        settings.flags = flags;
        return ::ioctl(fd_, TIOCSSERIAL, &settings) == 0;
    }

private:
    int fd_;
};

unsigned baud_of(speed_t constant) {
    const auto found = std::find_if(BAUD_CONSTANTS.begin(), BAUD_CONSTANTS.end(),
                                    [&](const BaudConstant& entry) { return entry.constant == constant; });
    return found == BAUD_CONSTANTS.end() ? 0 : found->baud;
}

// What the opening changed on a port, given back once: its exclusive mode,
// its terminal settings and its driver's flags. A port is most often a
// terminal device that outlives the program; left exclusive, nothing else
// (sudo's and ssh's prompts on a terminal taken by mistake) could open it.
struct PortSettingsGivenBack {
    PortSettingsGivenBack(int fd, const termios& settings) : fd(fd), settings(settings) {}
    ~PortSettingsGivenBack() { give_back(); }
    PortSettingsGivenBack(const PortSettingsGivenBack&) = delete;
    PortSettingsGivenBack& operator=(const PortSettingsGivenBack&) = delete;

    void give_back() noexcept {
        if (given) return;
        given = true;
        if (driver_flags) {
            SerialDriverFlags driver(fd);
            driver.write(*driver_flags);
        }
        ::tcsetattr(fd, TCSANOW, &settings);
        if (exclusive) ::ioctl(fd, TIOCNXCL);
    }

    int fd;
    termios settings;
    bool exclusive = false;
    std::optional<int> driver_flags;
    bool given = false;
};

// The same character device as one of the program's own standard streams,
// or the terminal that controls it (/dev/tty, or its own name): compared by
// device, so that no other name for it gets through.
bool is_own_terminal(int fd) {
    struct stat port {};
    if (::fstat(fd, &port) != 0 || !S_ISCHR(port.st_mode)) return false;
    if (major(port.st_rdev) == TTY_MAJOR && minor(port.st_rdev) == CONTROLLING_TTY_MINOR) return true;
    // Succeeds only on the terminal that controls this process's session.
    if (::tcgetsid(fd) != -1) return true;
    for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        struct stat own {};
        if (::isatty(stream) && ::fstat(stream, &own) == 0 && S_ISCHR(own.st_mode) && own.st_rdev == port.st_rdev) {
            return true;
        }
    }
    return false;
}

bool is_pty_multiplexer(int fd) {
    struct stat device {};
    return ::fstat(fd, &device) == 0 && S_ISCHR(device.st_mode) && major(device.st_rdev) == TTY_MAJOR &&
           minor(device.st_rdev) == PTY_MULTIPLEXER_MINOR;
}

class PosixSerialLine final : public SerialLine {
public:
    PosixSerialLine(const std::string& port, unsigned baud) : port_(port), fd_(open_port(port)) {
        // The user's own terminal is never written to: nothing is sent, nothing changed.
        if (is_own_terminal(fd_.get())) throw own_terminal(port_);
        if (is_pty_multiplexer(fd_.get())) throw not_a_port(port_);
        if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) throw port_busy(port_);
        }
        termios settings{};
        if (::tcgetattr(fd_.get(), &settings) != 0) throw not_a_port(port_);
        // A program that has the port open already, without a lock, would
        // steal the replies: it is named before the port is touched.
        if (const auto holders = port_holders(port_); !holders.empty()) throw port_held(port_, holders);
        // From here on, what the opening changes is given back on every way
        // out, a failure of the rest of the opening included.
        given_back_.emplace(fd_.get(), settings);
        if (::ioctl(fd_.get(), TIOCEXCL) == 0) given_back_->exclusive = true;
        ::cfmakeraw(&settings);
        settings.c_cflag |= CLOCAL | CREAD;
        settings.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS | CSIZE);
        settings.c_cflag |= CS8;
        settings.c_iflag &= ~(IXON | IXOFF | IXANY);
        settings.c_cc[VMIN] = 0;
        settings.c_cc[VTIME] = 0;
        apply(settings, baud);
        ::tcflush(fd_.get(), TCIOFLUSH);
        SerialDriverFlags driver(fd_.get());
        given_back_->driver_flags = ask_low_latency(driver, ASYNC_LOW_LATENCY);
    }

    ~PosixSerialLine() override {
        // Whatever is still waiting to go out is dropped: the kernel would
        // otherwise hold the close until it drained, up to 30 s on a line
        // that no longer moves.
        ::tcflush(fd_.get(), TCOFLUSH);
    }
    PosixSerialLine(const PosixSerialLine&) = delete;
    PosixSerialLine& operator=(const PosixSerialLine&) = delete;

    void write(std::span<const std::uint8_t> bytes) override {
        const auto deadline = std::chrono::steady_clock::now() + WRITE_TIMEOUT;
        while (!bytes.empty()) {
            const ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
            if (written > 0) {
                bytes = bytes.subspan(static_cast<std::size_t>(written));
                continue;
            }
            if (written < 0 && errno == EINTR) continue;
            if (written < 0 && errno != EAGAIN) fail(errno);
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                throw port_blocked(port_);
            }
            wait_for(POLLOUT, left);
        }
    }

    std::size_t read(std::span<std::uint8_t> buffer, std::chrono::microseconds timeout) override {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        bool said_readable = false;
        for (;;) {
            const ssize_t count = ::read(fd_.get(), buffer.data(), buffer.size());
            if (count > 0) return static_cast<std::size_t>(count);
            if (count < 0 && errno != EAGAIN && errno != EINTR) fail(errno);
            // End of file right after the port said it was readable: it has been hung up.
            if (count == 0 && said_readable) throw port_gone(port_);
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return 0;
            said_readable = wait_for(POLLIN, left) != 0;
            if (!said_readable) return 0;
        }
    }

    void set_baud(unsigned baud) override {
        termios settings{};
        if (::tcgetattr(fd_.get(), &settings) != 0) fail(errno);
        apply(settings, baud);
    }

    bool set_modem_lines(bool dtr, bool rts) override {
        int lines = 0;
        if (::ioctl(fd_.get(), TIOCMGET, &lines) != 0) return false;
        lines = dtr ? (lines | TIOCM_DTR) : (lines & ~TIOCM_DTR);
        lines = rts ? (lines | TIOCM_RTS) : (lines & ~TIOCM_RTS);
        return ::ioctl(fd_.get(), TIOCMSET, &lines) == 0;
    }

    void discard_input() override { ::tcflush(fd_.get(), TCIFLUSH); }

    void abandon() noexcept override {
        ::tcflush(fd_.get(), TCOFLUSH);
        if (given_back_) given_back_->give_back();
    }

    bool is_usb_adapter() const override { return is_usb_serial_port(port_); }

private:
    static int open_port(const std::string& port) {
        const auto give_up = std::chrono::steady_clock::now() + NEW_PORT_PATIENCE;
        std::optional<bool> just_plugged;
        int error = 0;
        for (;;) {
            const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) return fd;
            error = errno;
            if (error != EACCES && error != EPERM) break;
            // A port just plugged in is refused until udev gives it its group.
            if (!just_plugged) just_plugged = appeared_lately(port, NEW_PORT_AGE, SYSFS_ROOT);
            if (!*just_plugged || std::chrono::steady_clock::now() >= give_up) break;
            std::this_thread::sleep_for(NEW_PORT_RETRY);
        }
        // A path that leads nowhere (a file taken for a folder, a looping or
        // overlong name) is a port that is not there.
        if (error == ENOENT || error == ENODEV || error == ENXIO || error == ENOTDIR || error == ELOOP ||
            error == ENAMETOOLONG) {
            throw port_missing(port);
        }
        if (error == EISDIR) throw not_a_port(port);
        if (error == EACCES || error == EPERM) throw port_forbidden(port);
        if (error == EBUSY) throw port_busy(port);
        if (error == EMFILE || error == ENFILE || error == ENOMEM) throw port_no_resources(port);
        throw port_cannot_open(port, system_error_text(error));
    }

    // Throws the error of a failed call: the port gone, or what the system says.
    [[noreturn]] void fail(int error) const {
        if (is_gone_error(error)) throw port_gone(port_);
        throw port_error(port_, system_error_text(error));
    }

    void apply(termios& settings, unsigned baud) {
        const speed_t speed = speed_constant(baud);
        ::cfsetispeed(&settings, speed);
        ::cfsetospeed(&settings, speed);
        if (::tcsetattr(fd_.get(), TCSANOW, &settings) != 0) {
            throw speed_refused(port_, baud);
        }
        // tcsetattr succeeds when the driver took any part of the settings.
        termios now{};
        if (::tcgetattr(fd_.get(), &now) != 0) fail(errno);
        if (::cfgetospeed(&now) != speed) throw speed_changed(port_, baud, baud_of(::cfgetospeed(&now)));
    }

    // Waits for `events` until the time runs out; gives the events seen (0 on time-out).
    short wait_for(short events, std::chrono::microseconds timeout) {
        pollfd entry{fd_.get(), events, 0};
        const timespec limit = to_timespec(timeout);
        for (;;) {
            const int ready = ::ppoll(&entry, 1, &limit, nullptr);
            if (ready > 0) {
                if (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) {
                    if (!(entry.revents & events)) throw port_gone(port_);
                }
                return entry.revents;
            }
            if (ready == 0) return 0;
            if (errno != EINTR) fail(errno);
        }
    }

    std::string port_;
    FileDescriptor fd_;
    // Destroyed before the descriptor is closed.
    std::optional<PortSettingsGivenBack> given_back_;
};

}  // namespace

std::unique_ptr<SerialLine> open_serial_line(const std::string& port, unsigned baud) {
    return std::make_unique<PosixSerialLine>(port, baud);
}

}  // namespace esprom
