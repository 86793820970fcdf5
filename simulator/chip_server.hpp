// Serves the ROM loader on the pseudo-terminal: follows the host opening and
// closing the port, frames the bytes, answers commands, paces the line, and
// lets the fault modes act.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "host_presence.hpp"
#include "line_faults.hpp"
#include "line_pacer.hpp"
#include "nor_flash.hpp"
#include "pseudo_terminal.hpp"
#include "rom_loader.hpp"
#include "simulated_chip.hpp"
#include "slip_codec.hpp"
#include "unique_fd.hpp"

namespace simchip {

class ChipServer {
public:
    explicit ChipServer(Config config);

    const std::string& device() const { return pty_.slave_path(); }
    std::vector<std::uint8_t> flash() const;
    Stats stats() const;

    // Serves until `stop` is requested or the port has vanished. Every wait
    // also watches a wake-up descriptor that a stop request signals.
    void run(std::stop_token stop);

private:
    using Clock = std::chrono::steady_clock;

    int poll_timeout_ms() const;
    void follow_host();
    void start_session();
    void end_session();
    void serve_input();
    bool serve(const slip::Frame& frame);
    bool send_replies(const std::vector<std::vector<std::uint8_t>>& replies, Clock::time_point ready);
    bool send_text(std::string_view text);
    void print_normal_boot();
    bool wait_until(Clock::time_point deadline);
    bool deliver(std::span<const std::uint8_t> bytes);
    bool write_all(std::span<const std::uint8_t> bytes);

    const Faults faults_;
    const Timing timing_;

    mutable std::mutex mutex_;  // guards flash_, stats_ and loader_, which changes them
    NorFlash flash_;
    Stats stats_;
    RomLoader loader_;

    LineFaults line_;
    PseudoTerminal pty_;
    HostPresence presence_;
    UniqueFd wake_;
    slip::Decoder decoder_;
    LinePacer pacer_;

    bool connected_ = false;
    bool silenced_ = false;  // stopped answering for good
    unsigned boots_ = 0;     // normal boots printed in this session
    Clock::time_point next_boot_text_{};
};

}  // namespace simchip
