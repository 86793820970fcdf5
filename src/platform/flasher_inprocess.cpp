/*
 * Runs the flasher inside this process, with standard output as its stream.
 */
#include "flasher.hpp"

#include "flasher/flasher.hpp"

#include <iostream>

void run_flasher(const std::vector<std::string>& request) { esprom::flash(request, std::cout); }
