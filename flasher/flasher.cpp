#include "flasher/flasher.hpp"

#include "flasher/console.hpp"
#include "flasher/images.hpp"
#include "flasher/progress.hpp"
#include "flasher/request.hpp"
#include "flasher/serial_line.hpp"
#include "flasher/session.hpp"

#include <iostream>

namespace esprom {

void flash(std::span<const std::string> args, std::ostream& out) {
    const FlashPlan plan = parse_request(args);
    const std::vector<Image> images = prepare_images(plan.images, plan.force ? PlaceRules::skipped : PlaceRules::enforced);
    Progress progress(out, &out == &std::cout && standard_output_is_terminal());
    for (const Image& image : images) {
        for (const std::string& warning : image.warnings) progress.step(warning);
    }
    const auto line = open_serial_line(plan.port, ROM_BAUD);
    run_session(*line, plan.port, plan.baud, images, progress);
}

}  // namespace esprom
