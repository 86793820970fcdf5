#include "pseudo_terminal.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "timing_model.hpp"

namespace simchip {
namespace {

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

void make_raw(int fd) {
    termios mode{};
    if (::tcgetattr(fd, &mode) != 0) fail("tcgetattr on the pseudo-terminal");
    ::cfmakeraw(&mode);
    mode.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS);
    mode.c_cflag |= CS8 | CLOCAL | CREAD;
    mode.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    ::cfsetspeed(&mode, B115200);
    if (::tcsetattr(fd, TCSANOW, &mode) != 0) fail("tcsetattr on the pseudo-terminal");
}

}  // namespace

PseudoTerminal::PseudoTerminal() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (!master_) fail("posix_openpt");
    if (::grantpt(master_.get()) != 0) fail("grantpt");
    if (::unlockpt(master_.get()) != 0) fail("unlockpt");
    std::array<char, 128> name{};
    if (::ptsname_r(master_.get(), name.data(), name.size()) != 0) fail("ptsname_r");
    slave_path_ = name.data();
    if (::fcntl(master_.get(), F_SETFL, O_NONBLOCK) != 0) fail("fcntl on the pseudo-terminal master");

    // Set up from the slave side, then closed: the settings stay with the pair
    // as long as the master is open, and from now on the master reports
    // POLLHUP whenever no host holds the slave.
    const UniqueFd slave(::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!slave) fail("opening the pseudo-terminal slave");
    make_raw(slave.get());
}

}  // namespace simchip
