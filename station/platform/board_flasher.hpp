// Hands one board's flashing request to the ESP32 flasher.
#pragma once

#include "flasher/files/images.hpp"
#include "flasher/run/progress.hpp"

#include <string>
#include <vector>

// Runs the flasher with this argument vector ("--chip", "esp32", "--port", ...)
// and the request's images, opened and checked once for the whole batch, its
// progress going to `progress`. Returns when the images are written and
// verified; otherwise throws an exception whose what() is the French message
// for the user. Called from one thread per board, at the same time.
void flash_board(const std::vector<std::string>& request, const std::vector<esprom::Image>& images,
                 esprom::Progress& progress);
