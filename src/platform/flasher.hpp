// Hands a flashing request to the ESP32 flasher.
#pragma once

#include <string>
#include <vector>

// Runs the flasher with this argument vector ("--chip", "esp32", "--port", ...).
// Returns when the images are written and verified; otherwise throws an
// exception whose what() is the French message to show the user.
void run_flasher(const std::vector<std::string>& request);
