/*
 * Passes the request, images and progress straight to the flasher by a direct call, so its
 * exceptions reach the caller.
 */
#include "board_flasher.hpp"

#include "flasher/flasher.hpp"

void flash_board(const std::vector<std::string>& request, const std::vector<esprom::Image>& images,
                 esprom::Progress& progress) {
    esprom::flash_prepared(request, images, progress);
}
