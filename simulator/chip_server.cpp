#include "chip_server.hpp"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "boot_text.hpp"

namespace simchip {
namespace {

// A board that is not in download mode keeps printing, as if restarting.
constexpr std::chrono::milliseconds NORMAL_BOOT_PERIOD{250};
// Without inotify the slave's opening is noticed by looking this often.
constexpr int PRESENCE_POLL_MS = 1;
constexpr std::size_t READ_CHUNK = 4096;
// How late a paced wake-up may come, in nanoseconds (the default is 50 us).
constexpr unsigned long PACED_TIMER_SLACK_NS = 1000;
// Frames kept while the loader is deaf; more are lost.
constexpr std::size_t MOST_HELD = 64;

}  // namespace

ChipServer::ChipServer(Config config)
    : faults_(config.faults),
      timing_(config.timing),
      board_(config.board),
      flash_(std::move(config.initial_flash), config.faults.corrupt_flash_at, config.flash_size),
      loader_(faults_, config.silicon, config.mac, flash_, stats_),
      line_(faults_),
      presence_(pty_.slave_path()),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      circuit_(config.board.en_rise, config.board.en_low_needed),
      lines_wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wake_ || !lines_wake_) throw std::system_error(errno, std::generic_category(), "eventfd");
    if (board_.lines_unwired || (board_.auto_reset && board_.starts_in_loader)) mode_ = Mode::loader;
    if (board_.lines_unwired && board_.put_in_loader_by_hand_after.count() >= 0) mode_ = Mode::application;
    publish_board();
}

void ChipServer::set_modem_lines(bool dtr, bool rts) {
    const std::lock_guard lock(lines_mutex_);
    // Stamped under the lock: the server never sees a change older than one it has taken in.
    line_changes_.push_back({Clock::now(), dtr, rts});
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(lines_wake_.get(), &one, sizeof one);
}

BoardState ChipServer::board() const {
    const std::lock_guard lock(mutex_);
    return board_state_;
}

void ChipServer::publish_board() {
    const std::lock_guard lock(mutex_);
    board_state_ = {circuit_.dtr(), circuit_.rts(), keeps_its_mode() && mode_ == Mode::held_in_reset,
                    keeps_its_mode() && mode_ == Mode::application};
}

// Takes in the line changes made so far, and the boots they lead to.
void ChipServer::follow_lines() {
    std::vector<LineChange> changes;
    Clock::time_point now;
    {
        const std::lock_guard lock(lines_mutex_);
        std::uint64_t count = 0;
        [[maybe_unused]] const auto got = ::read(lines_wake_.get(), &count, sizeof count);
        changes.swap(line_changes_);
        now = Clock::now();
    }
    if (!board_.auto_reset || board_.lines_unwired) return;
    for (const LineChange& change : changes) {
        settle_boot(change.when);
        if (circuit_.holds_reset(change.when) && mode_ != Mode::held_in_reset) hold_in_reset();
        circuit_.drive(change.when, change.dtr, change.rts);
        if (circuit_.holds_reset(change.when) && mode_ != Mode::held_in_reset) hold_in_reset();
    }
    settle_boot(now);
    if (circuit_.holds_reset(now) && mode_ != Mode::held_in_reset) hold_in_reset();
    publish_board();
}

void ChipServer::settle_boot(Clock::time_point when) {
    if (const auto boot = circuit_.take_boot(when)) start(*boot);
}

// EN low: the chip stops whatever it was doing.
void ChipServer::hold_in_reset() {
    mode_ = Mode::held_in_reset;
    decoder_.reset();
    held_.clear();
    ::tcflush(pty_.master(), TCIFLUSH);
}

// EN has risen: the chip starts in the mode IO0 chose (or BOOT, held down).
void ChipServer::start(BootMode mode) {
    if (board_.boot_held) mode = BootMode::loader;
    {
        const std::lock_guard lock(mutex_);
        loader_.reset();
        if (mode == BootMode::loader && !faults_.normal_boot) {
            ++stats_.loader_starts;
        } else {
            ++stats_.application_starts;
        }
    }
    decoder_.reset();
    pacer_.restart(Clock::now());
    line_baud_ = model::BOOT_BAUD;
    if (mode == BootMode::loader && !faults_.normal_boot) {
        mode_ = Mode::loader;
        start_deaf();
        if (connected_ && !faults_.silent && !silenced_) send_boot_text(DOWNLOAD_BOOT_TEXT);
    } else {
        mode_ = Mode::application;
        if (connected_ && !faults_.silent) send_boot_text(normal_boot_text(boots_++));
    }
}

std::vector<std::uint8_t> ChipServer::flash() const {
    const std::lock_guard lock(mutex_);
    const auto bytes = flash_.bytes();
    return {bytes.begin(), bytes.end()};
}

Stats ChipServer::stats() const {
    const std::lock_guard lock(mutex_);
    return stats_;
}

void ChipServer::run(std::stop_token stop) {
    const std::stop_callback wake_on_stop(stop, [this] {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
    });
    if (timing_.paced) ::prctl(PR_SET_TIMERSLACK, PACED_TIMER_SLACK_NS);
    while (!stop.stop_requested() && pty_.is_open()) {
        // A hung-up master always polls as ready: it is watched only while a host is there.
        std::array<pollfd, 4> fds{{{wake_.get(), POLLIN, 0},
                                   {presence_.event_fd(), POLLIN, 0},
                                   {lines_wake_.get(), POLLIN, 0},
                                   {connected_ ? pty_.master() : -1, POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), poll_timeout_ms()) < 0 && errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "poll");
        if (stop.stop_requested()) break;
        follow_host();
        follow_lines();
        if (connected_ && fds[3].revents != 0) serve_input();
        if (by_hand_at_ && Clock::now() >= *by_hand_at_) {
            // The user's buttons: BOOT held, EN pressed and released.
            by_hand_at_.reset();
            start(BootMode::loader);
            publish_board();
        }
        if (connected_ && !held_.empty() && Clock::now() >= deaf_until_) serve_held();
        if (connected_ && !keeps_its_mode() && faults_.normal_boot && !faults_.silent &&
            Clock::now() >= next_boot_text_)
            print_normal_boot();
    }
}

int ChipServer::poll_timeout_ms() const {
    // The earlier of the user's buttons and the end of the loader's deaf start.
    std::optional<Clock::time_point> due = by_hand_at_;
    if (connected_ && !held_.empty()) due = due ? std::min(*due, deaf_until_) : deaf_until_;
    if (due) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
        return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    if (const auto boot = circuit_.boot_due()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*boot - Clock::now());
        return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    if (connected_ && !keeps_its_mode() && faults_.normal_boot && !faults_.silent) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_boot_text_ - Clock::now());
        return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    if (!connected_ && presence_.polling()) return PRESENCE_POLL_MS;
    return -1;
}

void ChipServer::follow_host() {
    const auto change = presence_.update(pty_.master());
    if (change.arrivals > 0) {
        const std::lock_guard lock(mutex_);
        stats_.sessions += change.arrivals;
    }
    if (change.present && change.arrivals > 0)
        start_session();
    else if (!change.present && connected_)
        end_session();
}

// The host opened the port: without the auto-reset circuit, the chip resets
// into the loader; with it (or with lines that reach nothing), the chip goes
// on as it was.
void ChipServer::start_session() {
    connected_ = true;
    if (keeps_its_mode()) {
        decoder_.reset();
        ::tcflush(pty_.master(), TCOFLUSH);
        if (board_.lines_unwired && board_.put_in_loader_by_hand_after.count() >= 0 && mode_ == Mode::application)
            by_hand_at_ = Clock::now() + board_.put_in_loader_by_hand_after;
        return;
    }
    line_baud_ = model::BOOT_BAUD;
    {
        const std::lock_guard lock(mutex_);
        loader_.reset();
    }
    decoder_.reset();
    // Output still in flight to a previous host is not for this one.
    ::tcflush(pty_.master(), TCOFLUSH);
    pacer_.restart(Clock::now());
    boots_ = 0;
    if (faults_.silent || silenced_) return;
    if (faults_.normal_boot) {
        print_normal_boot();
        return;
    }
    start_deaf();
    send_boot_text(DOWNLOAD_BOOT_TEXT);
}

void ChipServer::start_deaf() {
    deaf_until_ = Clock::now() + timing_.deaf_start;
    held_.clear();
}

void ChipServer::serve_held() {
    const std::vector<slip::Frame> held = std::exchange(held_, {});
    for (const auto& frame : held)
        if (!serve(frame)) return;
}

void ChipServer::end_session() {
    connected_ = false;
    decoder_.reset();
    held_.clear();
    ::tcflush(pty_.master(), TCIFLUSH);
}

void ChipServer::serve_input() {
    std::array<std::uint8_t, READ_CHUNK> buffer;
    const ssize_t got = ::read(pty_.master(), buffer.data(), buffer.size());
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got <= 0) {  // EIO: no host holds the slave any more
        presence_.hung_up();
        end_session();
        return;
    }
    {
        const std::lock_guard lock(mutex_);
        stats_.bytes_from_host += static_cast<std::uint64_t>(got);
    }
    if (faults_.silent || faults_.normal_boot || silenced_) return;
    if (keeps_its_mode() && mode_ != Mode::loader) return;
    const auto mark = Clock::now().time_since_epoch().count();
    for (const auto& frame : decoder_.feed({buffer.data(), static_cast<std::size_t>(got)}, mark)) {
        if (Clock::now() < deaf_until_) {
            if (held_.size() < MOST_HELD) held_.push_back(frame);
            continue;
        }
        if (!held_.empty()) serve_held();
        if (!serve(frame)) return;
    }
}

// Answers one frame; false when the rest of the input is not to be served
// (stopping, the host left or came back, the chip went silent or vanished).
bool ChipServer::serve(const slip::Frame& arrived) {
    Clock::time_point received{};
    if (timing_.paced) received = pacer_.receive(Clock::time_point{Clock::duration{arrived.start_mark}}, arrived.wire_bytes);
    slip::Frame frame = arrived;
    if (damaged_by_line(frame)) return true;
    line_.pass_command(frame.packet);
    Outcome outcome;
    {
        const std::lock_guard lock(mutex_);
        outcome = loader_.handle(frame.packet);
    }
    if (outcome.vanish) {
        pty_.close();
        return false;
    }
    if (outcome.go_silent) {
        silenced_ = true;
        return false;
    }
    const auto adapter = board_.adapter_latency.value_or(
        timing_.paced ? std::chrono::duration_cast<std::chrono::milliseconds>(model::TYPICAL_ADAPTER_DELAY) : std::chrono::milliseconds{0});
    const auto held = outcome.delay + adapter;
    const auto ready = timing_.paced ? received + outcome.work + held : Clock::now() + held;
    const bool sent = send_replies(outcome.replies, ready);
    if (outcome.new_baud != 0) {
        pacer_.set_baud(outcome.new_baud);
        line_baud_ = outcome.new_baud;
    }
    return sent;
}

// A line that does not hold the speed: true when the frame is lost on the
// way; a data block arrives with a byte changed, which its checksum shows.
bool ChipServer::damaged_by_line(slip::Frame& frame) const {
    if (faults_.damaged_above_baud == 0 || line_baud_ <= faults_.damaged_above_baud) return false;
    constexpr std::uint8_t FLASH_DATA = 0x03;
    constexpr std::uint8_t FLASH_DEFL_DATA = 0x11;
    constexpr std::size_t FIRST_BLOCK_BYTE = 8 + 16;
    const bool data_block = frame.packet.size() > FIRST_BLOCK_BYTE &&
                            (frame.packet[1] == FLASH_DATA || frame.packet[1] == FLASH_DEFL_DATA);
    if (data_block) {
        frame.packet[FIRST_BLOCK_BYTE] ^= 0x01;
        return false;
    }
    return !faults_.only_data_damaged;
}

bool ChipServer::send_replies(const std::vector<std::vector<std::uint8_t>>& replies, Clock::time_point ready) {
    if (!timing_.paced) {
        if (!wait_until(ready)) return false;
        std::vector<std::uint8_t> bytes;
        for (const auto& reply : replies) {
            const auto passed = line_.pass(slip::encode(reply));
            bytes.insert(bytes.end(), passed.begin(), passed.end());
        }
        return deliver(bytes);
    }
    // Each frame goes out when its last byte would have reached the host; a
    // lost frame still took its time on the line.
    for (const auto& reply : replies) {
        auto frame = slip::encode(reply);
        const std::size_t frame_bytes = frame.size();
        const auto passed = line_.pass(std::move(frame));
        if (!wait_until(pacer_.transmit(ready, passed.empty() ? frame_bytes : passed.size()))) return false;
        if (!deliver(passed)) return false;
    }
    return true;
}

bool ChipServer::send_text(std::string_view text) {
    const std::span bytes{reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
    if (timing_.paced && !wait_until(pacer_.transmit(Clock::now(), bytes.size()))) return false;
    return deliver(bytes);
}

void ChipServer::print_normal_boot() {
    next_boot_text_ = Clock::now() + NORMAL_BOOT_PERIOD;
    send_boot_text(normal_boot_text(boots_++));
}

// What the host reads of the ROM's boot text: nothing with GPIO15 low; with
// a 26 MHz crystal, the text sent at 74880 bauds read at 115200, bytes that
// mean nothing (and never C0).
bool ChipServer::send_boot_text(std::string_view text) {
    if (board_.silent_boot) return true;
    if (!board_.crystal_26mhz) return send_text(text);
    std::string misread;
    for (std::size_t at = 0; at + 1 < text.size(); at += 3) {
        const auto byte = static_cast<unsigned char>(0x80 | ((text[at] ^ text[at + 1]) & 0x3F));
        misread += static_cast<char>(byte == 0xC0 ? 0xE0 : byte);
        misread += static_cast<char>(0xF8);
    }
    return send_text(misread);
}

// Sleeps until `deadline`; false when woken by a stop request, by the host
// opening or closing the port, or by a change of the modem lines.
bool ChipServer::wait_until(Clock::time_point deadline) {
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) return true;
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
        const timespec timeout{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
        std::array<pollfd, 3> fds{{{wake_.get(), POLLIN, 0},
                                   {presence_.event_fd(), POLLIN, 0},
                                   {lines_wake_.get(), POLLIN, 0}}};
        if (::ppoll(fds.data(), fds.size(), &timeout, nullptr) > 0) return false;
    }
}

// Writes bytes for the current host, unless it has left or a new one came.
bool ChipServer::deliver(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return true;
    if (presence_.pending(pty_.master())) return false;
    return write_all(bytes);
}

bool ChipServer::write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(pty_.master(), bytes.data(), bytes.size());
        if (written > 0) {
            {
                const std::lock_guard lock(mutex_);
                stats_.bytes_to_host += static_cast<std::uint64_t>(written);
            }
            bytes = bytes.subspan(static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno != EAGAIN) return false;
        // The host is not reading: wait for room, a hang-up or a stop request.
        std::array<pollfd, 2> fds{{{wake_.get(), POLLIN, 0}, {pty_.master(), POLLOUT, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return false;
        if (fds[0].revents != 0 || (fds[1].revents & (POLLHUP | POLLERR)) != 0) return false;
    }
    return true;
}

}  // namespace simchip
