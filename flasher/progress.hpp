// What the flasher tells the user while it works, in French.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace esprom {

class Progress {
public:
    Progress(std::ostream& out, bool interactive) : out_(out), interactive_(interactive) {}

    // One line for a step of the session.
    void step(std::string_view line);

    // A bar for `total` bytes about to be written.
    void start_bar(std::uint64_t total);
    void advance_bar(std::uint64_t done);
    void finish_bar();

private:
    void draw(std::uint64_t done);

    std::ostream& out_;
    bool interactive_;
    std::uint64_t total_ = 0;
    int last_shown_ = -1;   // percent last drawn, or the last plain line's quarter
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point last_draw_;
};

// "1 048 576" with the French thousands separator (a space).
std::string group_digits(std::uint64_t value);

}  // namespace esprom
