/*
 * Puts a simulated world behind the platform functions the station calls. A plug or unplug on
 * boards() ends a PortEvents wait, the station lists the ports, and flash_board() runs the flasher
 * on a line opened from the same boards, with its progress wrapped and its end recorded. The state
 * sits in one World, whose mutex guards the fields other than `boards`; that one is called without
 * the lock. Tests steer this state and wait on it while the station runs.
 */
#include "support/station_world.hpp"

#include "platform/board_flasher.hpp"
#include "platform/executable_dir.hpp"
#include "platform/port_events.hpp"
#include "platform/serial_ports.hpp"

#include "flasher/flasher.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

namespace stationworld {
namespace {

struct World {
    simchip::PluggedBoards boards;
    std::mutex mutex;
    std::condition_variable sessions_changed;
    std::filesystem::path folder;
    bool closed = false;
    std::function<void(const std::string&, std::uint64_t)> writing;
    std::uint64_t sessions_ended = 0;
    std::uint64_t changes_listed = 0;  // the changes counted at the last listing's start
    std::condition_variable listed;
    std::map<std::string, SessionEnd> ends;
};

World& world() {
    static World the_world;
    return the_world;
}

// A session's progress, passed on, the bar's advance told to the hook.
class WatchedProgress final : public esprom::Progress {
public:
    WatchedProgress(esprom::Progress& inner, std::string port) : inner_(inner), port_(std::move(port)) {}
    void step(std::string_view line) override { inner_.step(line); }
    void identified(std::string_view mac) override { inner_.identified(mac); }
    void described(const esprom::BoardSummary& board) override { inner_.described(board); }
    void image(std::string_view name) override { inner_.image(name); }
    void begin_wait(std::string_view line) override { inner_.begin_wait(line); }
    void still_waiting() override { inner_.still_waiting(); }
    void end_wait() override { inner_.end_wait(); }
    void start_bar(std::uint64_t total) override { inner_.start_bar(total); }
    void advance_bar(std::uint64_t done) override {
        inner_.advance_bar(done);
        std::function<void(const std::string&, std::uint64_t)> hook;
        {
            // The hook is copied under the lock and called after its release: a hook that calls
            // session_end() or on_writing() would otherwise lock the same non-recursive mutex
            // twice.
            const std::lock_guard lock(world().mutex);
            hook = world().writing;
        }
        if (hook) hook(port_, done);
    }
    void finish_bar() override { inner_.finish_bar(); }

private:
    esprom::Progress& inner_;
    std::string port_;
};

std::string port_of(const std::vector<std::string>& request) {
    // Stops one short of the end, so a "--port" without a value gives an empty name rather than a
    // read past the vector.
    for (std::size_t i = 0; i + 1 < request.size(); ++i) {
        if (request[i] == "--port") return request[i + 1];
    }
    return {};
}

void session_ended(const std::string& port, bool succeeded) {
    {
        const std::lock_guard lock(world().mutex);
        world().ends[port] = {std::chrono::steady_clock::now(), succeeded};
        ++world().sessions_ended;
    }
    world().sessions_changed.notify_all();
}

}  // namespace

simchip::PluggedBoards& boards() { return world().boards; }

void set_program_folder(const std::filesystem::path& folder) {
    const std::lock_guard lock(world().mutex);
    world().folder = folder;
}

void close_signs() {
    const std::lock_guard lock(world().mutex);
    world().closed = true;
}

void reopen_signs() {
    const std::lock_guard lock(world().mutex);
    world().closed = false;
}

void on_writing(std::function<void(const std::string& port, std::uint64_t done)> hook) {
    const std::lock_guard lock(world().mutex);
    world().writing = std::move(hook);
}

void wait_until_seen() {
    // The count is taken once, on entry, so later plugs do not prolong the wait. With 3 changes so
    // far, a listing that began at 2 does not end it, one that began at 3 does. There is no time
    // limit: something must be listing the ports.
    const std::uint64_t changes = world().boards.changes();
    std::unique_lock lock(world().mutex);
    world().listed.wait(lock, [&] { return world().changes_listed >= changes; });
}

std::optional<SessionEnd> session_end(const std::string& port) {
    const std::lock_guard lock(world().mutex);
    const auto found = world().ends.find(port);
    if (found == world().ends.end()) return std::nullopt;
    return found->second;
}

// Leaves the sessions_ended counter alone: a test that waits for more sessions adds to the current
// count rather than starting again from zero.
void forget_session_ends() {
    const std::lock_guard lock(world().mutex);
    world().ends.clear();
}

std::uint64_t sessions_ended() {
    const std::lock_guard lock(world().mutex);
    return world().sessions_ended;
}

void wait_for_sessions_ended(std::uint64_t count) {
    std::unique_lock lock(world().mutex);
    world().sessions_changed.wait(lock, [&] { return world().sessions_ended >= count; });
}

}  // namespace stationworld

using stationworld::world;

std::optional<std::string> executable_dir() {
    const std::lock_guard lock(world().mutex);
    return world().folder.string();
}

std::vector<PortInfo> list_serial_ports() {
    // Read before the listing: a board plugged in while the ports are being listed may be absent
    // from the result, so that change must not count as seen.
    const std::uint64_t changes = world().boards.changes();
    std::vector<PortInfo> ports;
    for (const simchip::ListedPort& port : world().boards.listing()) ports.push_back({port.device, port.description});
    {
        const std::lock_guard lock(world().mutex);
        // Listings may overlap; the maximum keeps a slow, older one from lowering the count.
        world().changes_listed = std::max(world().changes_listed, changes);
    }
    world().listed.notify_all();
    return ports;
}

void flash_board(const std::vector<std::string>& request, const std::vector<esprom::Image>& images,
                 esprom::Progress& progress) {
    const std::string port = stationworld::port_of(request);
    stationworld::WatchedProgress watched(progress, port);
    // The end is recorded whichever way the session goes, so a test waiting for it wakes after a
    // failure too; the exception then goes on to the station unchanged.
    try {
        esprom::flash_prepared(request, images, watched,
                               [](const std::string& name, unsigned baud) { return world().boards.open(name, baud); });
    } catch (...) {
        stationworld::session_ended(port, false);
        throw;
    }
    stationworld::session_ended(port, true);
}

struct PortEvents::State {
    std::uint64_t seen = 0;
    std::uint64_t removals_told = 0;  // the changes whose unplugs were told
};

PortEvents::PortEvents() : state_(std::make_unique<State>()) {
    // Starts from the present count, so boards plugged in earlier are not signalled as a change.
    state_->seen = world().boards.changes();
    state_->removals_told = state_->seen;
}

// Works from its own count, not from `seen`: a wait() that reports a change does not use up the
// unplugs still to be told.
std::vector<std::string> PortEvents::take_removed() {
    return world().boards.unplugged_since(state_->removals_told, state_->removals_told);
}

PortEvents::~PortEvents() = default;

PortSignal PortEvents::wait(std::chrono::milliseconds timeout) {
    // Changes are merged: going from 4 to 7 gives one `changed`. A pending change is reported
    // ahead of `closed`, and close_signs() only sets a flag, which is looked at once this wait has
    // returned.
    const std::uint64_t now = world().boards.wait_for_change(state_->seen, timeout);
    if (now != state_->seen) {
        state_->seen = now;
        return PortSignal::changed;
    }
    const std::lock_guard lock(world().mutex);
    return world().closed ? PortSignal::closed : PortSignal::quiet;
}
