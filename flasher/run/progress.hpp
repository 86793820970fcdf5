// What a flashing tells while it works.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace esprom {

// What a session learnt of the board: its chip and its flash, as the user
// reads them; empty while unknown.
struct BoardSummary {
    std::string model;        // "ESP32-D0WD-V3"
    std::string revision;     // "v3.1"
    std::string flash_size;   // "4 Mio"
    std::string flash_maker;  // "GigaDevice"
};

// How the board's restart at the end of a flashing went.
enum class RestartOutcome {
    restarted,      // its boot text came, or its lines were seen to reset it
    not_restarted,  // nothing showed it: the user must press EN/RESET
    in_loader,      // it started its loader again: BOOT held, or a jumper on GPIO0
};

// Where one session's progress goes. Sessions that run at the same time
// each have their own.
class Progress {
public:
    virtual ~Progress() = default;

    // One line for a step of the session.
    virtual void step(std::string_view line) = 0;

    // The chip is known by its MAC address (a step line says so too).
    virtual void identified(std::string_view mac) { static_cast<void>(mac); }

    // What the board is, once its chip is read and again once its flash is
    // (step lines say so too).
    virtual void described(const BoardSummary& board) { static_cast<void>(board); }

    // The session turns to the image of this file name (a step line says so too).
    virtual void image(std::string_view name) { static_cast<void>(name); }

    // The board's restart at the end of the flashing (a step line says so too).
    virtual void restarted(RestartOutcome outcome) { static_cast<void>(outcome); }

    // A wait of unknown length (the connection): its line, then a sign of
    // life at least once a second, then its end.
    virtual void begin_wait(std::string_view line) = 0;
    virtual void still_waiting() = 0;
    virtual void end_wait() = 0;

    // A bar for `total` bytes about to be written.
    virtual void start_bar(std::uint64_t total) = 0;
    virtual void advance_bar(std::uint64_t done) = 0;
    virtual void finish_bar() = 0;
};

// Progress as French text: a line per step, a dot a second while waiting,
// and a bar redrawn in place on a terminal (a plain line at each quarter
// otherwise).
class TextProgress final : public Progress {
public:
    TextProgress(std::ostream& out, bool interactive) : out_(out), interactive_(interactive) {}

    void step(std::string_view line) override;
    void begin_wait(std::string_view line) override;
    void still_waiting() override;
    void end_wait() override;
    void start_bar(std::uint64_t total) override;
    void advance_bar(std::uint64_t done) override;
    void finish_bar() override;

private:
    void draw(std::uint64_t done);
    void leave_bar_line();

    std::ostream& out_;
    bool interactive_;
    bool waiting_ = false;
    bool bar_in_place_ = false;  // the bar is the last thing on its line
    std::chrono::steady_clock::time_point last_sign_;
    std::uint64_t total_ = 0;
    int last_shown_ = -1;   // percent last drawn, or the last plain line's quarter
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point last_draw_;
};

// "1 048 576" with the French thousands separator (a space).
std::string group_digits(std::uint64_t value);

// A size in KiB, rounded up, as the user reads it: "1 024 Kio".
std::string kib(std::uint64_t bytes);

}  // namespace esprom
