// Ctrl+C, SIGTERM, SIGHUP, SIGQUIT and a closed console window: the program never
// ends leaving a board in its loader (looking dead) or a record unsaid.
// Before it ends, every open session's board gets its restart pulse (half a
// second at most in all), the line's driver settings are given back, then
// the steps the program registered say what became of the boards (journal,
// screen) and give the terminal back; then the program ends.
#pragma once

#include "flasher/line/serial_line.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace esprom {

// Exit status after Ctrl+C; 128 + the signal's number for the others.
inline constexpr int INTERRUPTED_STATUS = 130;

// Once interrupted, the program ends within this time whatever its steps wait
// for (a terminal that takes no more output, a file another program keeps
// locked): what they did not say by then stays unsaid.
inline constexpr std::chrono::seconds INTERRUPTION_LIMIT{4};

// A board whose session was open when the program was interrupted.
struct InterruptedBoard {
    std::string port;
    bool memory_touched = false;  // the session had begun an erase
    // Its restart pulse went through modem lines that its session saw reset it.
    bool restarted = false;
};

// What the interruption's steps share: the boards, and whether one of the
// steps already said something on the screen (then the cursor is on a fresh line).
struct Interruption {
    std::vector<InterruptedBoard> boards;
    bool told = false;
};

// The lines that say what became of an interrupted board, as after a failure:
// the EN/RESET button when it could not be restarted, then its memory.
std::string interrupted_board_state(const InterruptedBoard& board);

// Catches Ctrl+C, SIGTERM, SIGHUP and SIGQUIT (Ctrl+\) (on Windows: Ctrl+C,
// Ctrl+Break and the console window closed) on a thread of its own, and
// ignores SIGPIPE (a pipe closed by its reader is an output error, not the
// program's end) and SIGXFSZ (a file past the size limit, likewise). Call once,
// first thing, before any other thread starts.
void handle_interruptions();

// While it lives, `step` runs when the program is interrupted; the steps
// registered last run first.
class InterruptionStep {
public:
    explicit InterruptionStep(std::function<void(Interruption&)> step);
    ~InterruptionStep();
    InterruptionStep(const InterruptionStep&) = delete;
    InterruptionStep& operator=(const InterruptionStep&) = delete;

private:
    std::uint64_t id_;
};

// A session's serial line as the interruption sees it, registered while it
// lives. Once the program is interrupted, the session's thread stays where it
// is at its next use of the line, so that nothing undoes the restart.
class OpenSessionLine final : public SerialLine {
public:
    OpenSessionLine(std::unique_ptr<SerialLine> line, std::string port);
    ~OpenSessionLine() override;
    OpenSessionLine(const OpenSessionLine&) = delete;
    OpenSessionLine& operator=(const OpenSessionLine&) = delete;

    void write(std::span<const std::uint8_t> bytes) override;
    std::size_t read(std::span<std::uint8_t> buffer, std::chrono::microseconds timeout) override;
    void set_baud(unsigned baud) override;
    bool set_modem_lines(bool dtr, bool rts) override;
    void discard_input() override;
    bool is_usb_adapter() const override;
    void abandon() noexcept override;
    void cancel_pending_read() noexcept override;
    void lines_reset_board() noexcept override;
    void memory_touched() noexcept override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Runs the interruption: the open sessions' boards restarted, then every
// step. For the platform files; returns when the program may end.
void run_interruption();

}  // namespace esprom
