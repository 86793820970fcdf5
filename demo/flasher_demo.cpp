// The demo's flasher: the real one, reaching the simulated board's reset
// circuit through the modem lines as a real USB adapter would.
#include "demo_board.hpp"
#include "platform/flasher.hpp"

#include "flasher/flasher.hpp"
#include "simulator/board_line.hpp"

#include <iostream>
#include <stdexcept>

void run_flasher(const std::vector<std::string>& request) {
    simchip::SimulatedChip* board = demo_board();
    if (board == nullptr) throw std::logic_error("no simulated board to flash");
    esprom::flash(request, std::cout, [board](const std::string& port, unsigned baud) {
        // Any other port than the board's is opened as usual.
        if (port != board->device()) return esprom::open_serial_line(port, baud);
        return simchip::open_board_line(*board, baud);
    });
}
