// What the flasher needs of the console it runs in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace esprom {

// Makes a console show the UTF-8 text written to std::cout and std::cerr,
// every character of it; pipes and files get the bytes as written ("\n"
// stays "\n"). Call once, first thing.
void use_utf8_console();

// A serial port named as this system names them, for examples.
extern const std::string_view EXAMPLE_PORT;

// Whether standard output is a terminal (then the progress bar is redrawn in place).
bool standard_output_is_terminal();

// The width, in columns, of the terminal or console window that standard
// output (standard error) shows on; 0 when it is none (a pipe, a file), whose
// lines are then kept whole.
std::size_t standard_output_columns();
std::size_t standard_error_columns();

// The program's arguments as UTF-8 text, without the program name.
std::vector<std::string> utf8_arguments(int argc, char** argv);

}  // namespace esprom
