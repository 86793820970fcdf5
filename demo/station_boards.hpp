// The simulated boards of flash-station-demo, as DEMO_BOARDS lists them,
// comma-separated: "esp32" a healthy ESP32, "silent" a port where no chip
// answers, "esp32s3" another chip, "flaky" a line that loses and damages some
// replies, "vanish" a board unplugged while it is written; "none" (or empty)
// no board at all. Unset: three healthy boards. They are paced like real
// boards (DEMO_SPEED=fast answers at once).
//
// For the continuous line (flash-station --continu), boards are plugged and
// unplugged over time: an entry "KIND@PLUG-UNPLUG" (seconds) is plugged PLUG
// seconds after the station starts watching the ports and pulled out UNPLUG
// seconds after it ("KIND@PLUG": it stays); "KIND#N@..." is board N, whose MAC
// address and flash are kept from one plugging to the next (a board plugged
// back). "ligne" gives a ready-made line of seven pluggings. A board with
// times is plugged before the first listing when its PLUG is 0.
#pragma once

#include "flasher/line/serial_line.hpp"
#include "simulator/simulated_chip.hpp"

#include <memory>

#include <string>
#include <vector>

// Unplugs the boards of the last batch and plugs in fresh ones, each with a
// MAC address of its own; gives their devices, in order.
std::vector<std::string> plug_in_fresh_boards();

// The board served on `device`, or nothing when no board of the batch is.
simchip::SimulatedChip* board_on(const std::string& device);

// Whether DEMO_BOARDS gives times: the boards are then plugged and unplugged
// by the clock.
bool boards_on_schedule();

// The boards of the schedule plugged now, in the order of their plugging. The
// schedule's clock starts at the first call of start_schedule_clock().
std::vector<std::string> boards_plugged_now();
void start_schedule_clock();

// Every entry of the schedule has been plugged and unplugged.
bool schedule_over();

// The line to the board on `port` as the flasher opens it: a scheduled board's
// fails once it is pulled out; any other port is opened as usual.
std::unique_ptr<esprom::SerialLine> open_scheduled_line(const std::string& port, unsigned baud);
