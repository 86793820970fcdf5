#include "rom_machine/rom_cases.hpp"
