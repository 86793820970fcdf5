#include "board_flasher.hpp"

#include "flasher/flasher.hpp"

void flash_board(const std::vector<std::string>& request, esprom::Progress& progress) {
    esprom::flash(request, progress);
}
