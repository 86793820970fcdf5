#include "flasher/flasher.hpp"

#include "flasher/text/console.hpp"
#include "flasher/flash_error.hpp"
#include "flasher/files/path_kind.hpp"
#include "flasher/files/images.hpp"
#include "flasher/run/interruption.hpp"
#include "flasher/run/progress.hpp"
#include "flasher/run/request.hpp"
#include "flasher/protocol/session.hpp"

#include <chrono>
#include <iostream>
#include <thread>

namespace esprom {
namespace {

using namespace std::chrono_literals;

// A port that was just plugged in is often probed for a moment by another
// program (ModemManager on many Linux desktops).
constexpr auto BUSY_PORT_PATIENCE = 3s;
constexpr auto BUSY_PORT_RETRY = 100ms;

std::unique_ptr<SerialLine> open_when_free(const LineOpener& open_line, const std::string& port) {
    const auto give_up = std::chrono::steady_clock::now() + BUSY_PORT_PATIENCE;
    for (;;) {
        try {
            return open_line(port, ROM_BAUD);
        } catch (const PortBusyError&) {
            if (std::chrono::steady_clock::now() >= give_up) throw;
        }
        std::this_thread::sleep_for(BUSY_PORT_RETRY);
    }
}

// The trace is opened only once the request is read and its images open: a
// trace named like an image would otherwise empty it before it is checked.
// Only a regular file, new or replaced, is taken.
Trace open_trace(const std::string& path, const std::vector<Image>& images) {
    for (const Image& image : images) {
        if (image.file->is_file_at(path)) {
            throw FlashError("Le fichier de trace " + in_quotes(path) + " est l'image " + in_quotes(image.path) +
                             " : la trace l'effacerait. Donnez à la trace un autre nom.");
        }
    }
    const PathKind kind = path_kind(path);
    if (kind != PathKind::missing && kind != PathKind::regular) {
        throw FlashError("Le fichier de trace " + in_quotes(path) + " ne convient pas : " + not_a_file_message(path, kind));
    }
    return Trace(path);
}

void run(const FlashPlan& plan, const std::vector<Image>& images, Progress& progress, const LineOpener& open_line,
         bool tell_warnings) {
    std::unique_ptr<SerialLine> line;
    Trace trace;
    try {
        if (!plan.trace_path.empty()) trace = open_trace(plan.trace_path, images);
        if (tell_warnings) {
            for (const Image& image : images) {
                for (const std::string& warning : image.warnings) progress.step(warning);
            }
        }
        trace.event("open " + plan.port + " at " + std::to_string(ROM_BAUD));
        line = open_when_free(open_line, plan.port);
    } catch (const PortMissingError& error) {
        trace.event(std::string("failed: ") + error.what());
        throw PortMissingError(board_untouched(error).what());
    } catch (const FlashError& error) {
        trace.event(std::string("failed: ") + error.what());
        throw board_untouched(error);
    }
    // Seen by the interruption (Ctrl+C), which restarts the board before the program ends.
    OpenSessionLine open_line_of_session(std::move(line), plan.port);
    run_session(open_line_of_session, plan.port, plan.baud, images, progress, trace, WriteSettings{.compress = plan.compress});
}

}  // namespace

void flash(std::span<const std::string> args, std::ostream& out) { flash(args, out, open_serial_line); }

void flash(std::span<const std::string> args, std::ostream& out, const LineOpener& open_line) {
    TextProgress progress(out, &out == &std::cout && standard_output_is_terminal());
    flash(args, progress, open_line);
}

void flash(std::span<const std::string> args, Progress& progress, const LineOpener& open_line) {
    const FlashPlan plan = parse_request(args);
    std::vector<Image> images;
    try {
        images = prepare_images(plan.images, plan.force ? PlaceRules::skipped : PlaceRules::enforced);
    } catch (const FlashError& error) {
        throw board_untouched(error);
    }
    run(plan, images, progress, open_line, true);
}

void flash_prepared(std::span<const std::string> args, const std::vector<Image>& images, Progress& progress,
                    const LineOpener& open_line) {
    run(parse_request(args), images, progress, open_line, false);
}

}  // namespace esprom
