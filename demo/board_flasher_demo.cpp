// The station demo's flasher: the real one, reaching each simulated board's
// reset circuit through the modem lines as a real USB adapter would.
#include "platform/board_flasher.hpp"
#include "station_boards.hpp"

#include "flasher/flasher.hpp"
#include "simulator/board_line.hpp"

void flash_board(const std::vector<std::string>& request, const std::vector<esprom::Image>& images,
                 esprom::Progress& progress) {
    esprom::flash_prepared(request, images, progress, [](const std::string& port, unsigned baud) {
        if (boards_on_schedule()) return open_scheduled_line(port, baud);
        simchip::SimulatedChip* board = board_on(port);
        // Any other port than the boards' is opened as usual.
        if (board == nullptr) return esprom::open_serial_line(port, baud);
        return simchip::open_board_line(*board, baud);
    });
}
