#include "line_screen.hpp"

#include "console_io.hpp"
#include "platform/terminal.hpp"
#include "platform/terminal_redraw.hpp"

#include "flasher/text/console.hpp"
#include "flasher/run/progress.hpp"
#include "flasher/text/screen_text.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace {

constexpr std::size_t USUAL_COLUMNS = 80;
constexpr std::string_view BELL = "\a";

std::string dropped_text(std::size_t count) {
    return "(" + esprom::group_digits(count) + " lignes non affichées : le terminal ne prenait plus rien)";
}

}  // namespace

struct LineScreen::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> notes;
    std::size_t dropped = 0;
    std::optional<std::vector<std::string>> frame;
    bool ring = false;
    bool ending = false;   // write what is left, then end
    bool stopped = false;  // write nothing more
    bool writing = false;
    std::thread writer;
};

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', from)) {
        lines.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    lines.push_back(text.substr(from));
    return lines;
}

// What the writer takes at once: the lines that stay, then the latest frame.
struct Batch {
    std::vector<std::string> notes;
    std::optional<std::vector<std::string>> frame;
    bool ring = false;
};

void write_batch(Batch& batch, bool in_place, std::size_t& drawn) {
    if (!in_place) {
        for (const std::string& note : batch.notes) write_line(note);
        if (batch.ring && esprom::standard_output_is_terminal()) console_write(BELL);
        return;
    }
    const std::size_t columns = terminal_columns().value_or(USUAL_COLUMNS);
    // One column short of the terminal's: a full line never wraps.
    const std::size_t width = columns > 1 ? columns - 1 : columns;
    for (const std::string& note : batch.notes) {
        // A line that stays is broken at spaces to the width, never by the
        // terminal inside a word or between a figure and its unit.
        const std::vector<std::string> lines = lines_of(esprom::wrap_to_width(note, width));
        redraw_lines(lines, drawn, width);
        drawn = 0;
    }
    if (batch.frame) {
        redraw_lines(*batch.frame, drawn, width);
        drawn = batch.frame->size();
    }
    if (batch.ring) console_write(BELL);
}

void write_frames(const std::shared_ptr<LineScreen::Shared>& shared, bool in_place) {
    std::size_t drawn = 0;  // the lines of the block on the screen now
    std::unique_lock lock(shared->mutex);
    for (;;) {
        shared->changed.wait(lock, [&] {
            return shared->stopped || shared->ending || !shared->notes.empty() || shared->frame || shared->ring;
        });
        if (shared->stopped) break;
        Batch batch;
        if (shared->dropped > 0) batch.notes.push_back(dropped_text(std::exchange(shared->dropped, 0)));
        batch.notes.insert(batch.notes.end(), std::make_move_iterator(shared->notes.begin()),
                           std::make_move_iterator(shared->notes.end()));
        shared->notes.clear();
        batch.frame = std::exchange(shared->frame, std::nullopt);
        batch.ring = std::exchange(shared->ring, false);
        const bool last = shared->ending;
        if (batch.notes.empty() && !batch.frame && !batch.ring) {
            if (last) break;
            continue;
        }
        shared->writing = true;
        lock.unlock();
        try {
            write_batch(batch, in_place, drawn);
        } catch (...) {
            // An output that fails is not the line's failure.
        }
        lock.lock();
        shared->writing = false;
        shared->changed.notify_all();
    }
    shared->writing = false;
    shared->changed.notify_all();
}

}  // namespace

LineScreen::LineScreen(bool in_place) : in_place_(in_place), shared_(std::make_shared<Shared>()) {
    shared_->writer = std::thread(write_frames, shared_, in_place);
}

LineScreen::~LineScreen() {
    std::unique_lock lock(shared_->mutex);
    shared_->ending = true;
    shared_->changed.notify_all();
    // The last frame is on the screen before the summary is written under it.
    shared_->changed.wait(lock, [&] {
        return shared_->stopped || (!shared_->writing && shared_->notes.empty() && !shared_->frame && !shared_->ring);
    });
    // Stopped by another writer (the interruption) while a write of its own
    // still waits on the terminal: that write may never end, the program does.
    const bool stuck = shared_->writing;
    shared_->stopped = true;
    shared_->changed.notify_all();
    lock.unlock();
    if (stuck) {
        shared_->writer.detach();
    } else {
        shared_->writer.join();
    }
}

void LineScreen::note(std::string line) {
    const std::lock_guard lock(shared_->mutex);
    if (shared_->stopped) return;
    shared_->notes.push_back(std::move(line));
    if (shared_->notes.size() > NOTES_KEPT) {
        shared_->notes.pop_front();
        ++shared_->dropped;
    }
    shared_->changed.notify_all();
}

void LineScreen::frame(std::vector<std::string> lines, bool ring) {
    const std::lock_guard lock(shared_->mutex);
    if (shared_->stopped) return;
    if (in_place_) shared_->frame = std::move(lines);
    shared_->ring = shared_->ring || ring;
    shared_->changed.notify_all();
}

bool LineScreen::stop(std::chrono::milliseconds limit) {
    std::unique_lock lock(shared_->mutex);
    shared_->stopped = true;
    shared_->notes.clear();
    shared_->frame.reset();
    shared_->changed.notify_all();
    return shared_->changed.wait_for(lock, limit, [&] { return !shared_->writing; });
}
