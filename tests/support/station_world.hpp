// flash-station's platform as a test or a benchmark sets it up: simulated
// boards plugged in and pulled out (simulator/plugged_boards.hpp) behind the
// port listing and the port signs, the real flasher writing them, and the
// program's folder where the test puts the images. Linked in place of the
// station's platform files.
#pragma once

#include "simulator/plugged_boards.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <filesystem>
#include <functional>
#include <string>

namespace stationworld {

simchip::PluggedBoards& boards();

// The folder the station takes for its own: the images and the journal.
void set_program_folder(const std::filesystem::path& folder);

// The port signs: one for each plug and unplug, until closed; reopened for
// the next run.
void close_signs();
void reopen_signs();

// Called on the session's thread each time the board on a port reports its
// bar (bytes written so far); none when empty.
void on_writing(std::function<void(const std::string& port, std::uint64_t done)> hook);

// Waits until the ports have been listed since the last plug or unplug: the
// station saw it, as it does a board pulled out at a human's pace, before the
// next one takes its port.
void wait_until_seen();

// When the session on `port` last ended, and whether it succeeded; nothing
// while none has.
struct SessionEnd {
    std::chrono::steady_clock::time_point at;
    bool succeeded = false;
};
std::optional<SessionEnd> session_end(const std::string& port);
void forget_session_ends();

// Sessions ended so far, and a wait until there are at least `count`.
std::uint64_t sessions_ended();
void wait_for_sessions_ended(std::uint64_t count);

}  // namespace stationworld
