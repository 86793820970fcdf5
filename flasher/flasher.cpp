#include "flasher/flasher.hpp"

#include "flasher/console.hpp"
#include "flasher/flash_error.hpp"
#include "flasher/files/images.hpp"
#include "flasher/progress.hpp"
#include "flasher/request.hpp"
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

}  // namespace

void flash(std::span<const std::string> args, std::ostream& out) { flash(args, out, open_serial_line); }

void flash(std::span<const std::string> args, std::ostream& out, const LineOpener& open_line) {
    TextProgress progress(out, &out == &std::cout && standard_output_is_terminal());
    flash(args, progress, open_line);
}

void flash(std::span<const std::string> args, Progress& progress, const LineOpener& open_line) {
    const FlashPlan plan = parse_request(args);
    std::vector<Image> images;
    std::unique_ptr<SerialLine> line;
    Trace trace;
    try {
        if (!plan.trace_path.empty()) trace = Trace(plan.trace_path);
        images = prepare_images(plan.images, plan.force ? PlaceRules::skipped : PlaceRules::enforced);
        for (const Image& image : images) {
            for (const std::string& warning : image.warnings) progress.step(warning);
        }
        trace.event("open " + plan.port + " at " + std::to_string(ROM_BAUD));
        line = open_when_free(open_line, plan.port);
    } catch (const FlashError& error) {
        trace.event(std::string("failed: ") + error.what());
        throw board_untouched(error);
    }
    run_session(*line, plan.port, plan.baud, images, progress, trace, WriteSettings{.compress = plan.compress});
}

}  // namespace esprom
