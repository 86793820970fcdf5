// The boards of the continuous line, each counted once whatever its number
// of pluggings: a board is known by its MAC address (by its port when its
// chip never answered), and its last outcome is the one that counts.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

// How a plugging of a board ended.
enum class PluggingEnd {
    written,   // the board was written and verified
    checked,   // the board already held the files: verified, not written
    failed,    // its session failed (or the board was pulled out before its end)
};

// What a board counts as, after its last plugging.
enum class BoardStanding {
    flashed,     // written by the line (its later checks leave it flashed)
    up_to_date,  // found already holding the files, never written by the line
    failed,
};

// A board whose last plugging failed: to be set aside or plugged again.
struct BoardToSetAside {
    std::string port;
    std::string mac;     // empty when its chip never answered
    std::string reason;  // the short form of its failure
};

struct BoardTotals {
    std::size_t flashed = 0;
    std::size_t up_to_date = 0;
    std::size_t failed = 0;

    std::size_t succeeded() const { return flashed + up_to_date; }
    std::size_t boards() const { return flashed + up_to_date + failed; }
};

class BoardTally {
public:
    using Clock = std::chrono::steady_clock;

    // Records how a plugging of the board on `port` (its MAC address when
    // known) ended; `plugged_at`: when that plugging began; `reason`: the
    // short form of a failure.
    void record(const std::string& port, const std::string& mac, PluggingEnd end, Clock::time_point plugged_at,
                const std::string& reason = {});

    BoardTotals totals() const;

    // The boards whose last plugging failed, in the order they failed.
    std::vector<BoardToSetAside> to_set_aside() const;

    // When the first board to succeed was plugged in (the boards per hour
    // count from there); nothing before a success.
    std::optional<Clock::time_point> first_success() const { return first_success_; }

private:
    struct Board {
        BoardStanding standing = BoardStanding::failed;
        bool written = false;  // by one of its pluggings
        BoardToSetAside last;
        std::size_t failed_order = 0;
    };

    std::map<std::string, Board> boards_;  // by MAC address, or "port:" and the port
    std::size_t failures_ = 0;
    std::optional<Clock::time_point> first_success_;
};
