// The ESP32 ROM-loader flasher: its one entry.
#pragma once

#include "flasher/files/images.hpp"
#include "flasher/run/progress.hpp"
#include "flasher/line/serial_line.hpp"

#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>

namespace esprom {

// Opens the serial line to the board (open_serial_line on a real computer).
using LineOpener = std::function<std::unique_ptr<SerialLine>(const std::string& port, unsigned baud)>;

// Runs a request given as an argument vector:
//   --chip esp32 --port P --baud B --no-stub write-flash OFFSET PATH [OFFSET PATH]...
// Progress goes to `out` (standard output in the programs). Returns when every
// image is written and verified and the chip restarted. Throws RequestError for
// a malformed vector (nothing opened) and FlashError for any other failure,
// whose message ends with what became of the board's memory. A port held by
// another program is tried again for a few seconds.
void flash(std::span<const std::string> args, std::ostream& out);
void flash(std::span<const std::string> args, std::ostream& out, const LineOpener& open_line);

// The same with the progress going to `progress`. Sessions on several
// threads at once share nothing: each has its own progress, line and trace.
void flash(std::span<const std::string> args, Progress& progress, const LineOpener& open_line = open_serial_line);

// The same with the request's images already opened and checked once
// (prepare_images) for several boards: every board is written from the same
// open files, so each receives the bytes that were checked, whatever happens
// to the names meanwhile. Their warnings are not shown again.
void flash_prepared(std::span<const std::string> args, const std::vector<Image>& images, Progress& progress,
                    const LineOpener& open_line = open_serial_line);

}  // namespace esprom
