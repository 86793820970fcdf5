// Serves the ROM loader on the pseudo-terminal: follows the host opening and
// closing the port, frames the bytes, answers commands, paces the line, and
// lets the fault modes act.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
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
#include "reset_circuit.hpp"
#include "loader_model.hpp"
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

    // From any thread: the adapter's modem lines changed now.
    void set_modem_lines(bool dtr, bool rts);
    BoardState board() const;

private:
    using Clock = std::chrono::steady_clock;

    // What the chip does, on a board with its auto-reset circuit.
    enum class Mode { held_in_reset, loader, application };

    struct LineChange {
        Clock::time_point when;
        bool dtr;
        bool rts;
    };

    // Opening the port does not reset the chip: it keeps the mode its
    // circuit, or the user's buttons, gave it.
    bool keeps_its_mode() const { return board_.auto_reset || board_.lines_unwired; }
    void follow_lines();
    void settle_boot(Clock::time_point when);
    void hold_in_reset();
    void start(BootMode mode);
    void publish_board();
    bool damaged_by_line(slip::Frame& frame) const;
    int poll_timeout_ms() const;
    void follow_host();
    void start_session();
    void end_session();
    void serve_input();
    bool serve(const slip::Frame& arrived);
    // The loader has just started: deaf for a moment.
    void start_deaf();
    // The frames held while the loader was deaf, once it hears again.
    void serve_held();
    bool send_replies(const std::vector<std::vector<std::uint8_t>>& replies, Clock::time_point ready);
    bool send_text(std::string_view text);
    bool send_boot_text(std::string_view text);
    void print_normal_boot();
    bool wait_until(Clock::time_point deadline);
    bool deliver(std::span<const std::uint8_t> bytes);
    bool write_all(std::span<const std::uint8_t> bytes);

    const Faults faults_;
    const Timing timing_;
    const Board board_;

    mutable std::mutex mutex_;  // guards flash_, stats_ and loader_, which changes them
    NorFlash flash_;
    Stats stats_;
    LoaderModel loader_;

    LineFaults line_;
    PseudoTerminal pty_;
    HostPresence presence_;
    UniqueFd wake_;
    slip::Decoder decoder_;
    LinePacer pacer_;

    ResetCircuit circuit_;
    mutable std::mutex lines_mutex_;  // guards line_changes_
    std::vector<LineChange> line_changes_;
    UniqueFd lines_wake_;
    Mode mode_ = Mode::application;  // with the circuit: the board was powered with its lines released
    BoardState board_state_;         // guarded by mutex_
    std::uint32_t line_baud_ = model::BOOT_BAUD;

    Clock::time_point deaf_until_{};
    std::vector<slip::Frame> held_;  // arrived while deaf

    bool connected_ = false;
    bool silenced_ = false;  // stopped answering for good
    unsigned boots_ = 0;     // normal boots printed in this session
    Clock::time_point next_boot_text_{};
    std::optional<Clock::time_point> by_hand_at_;  // when the user's buttons put the chip in its loader
};

}  // namespace simchip
