// The French lines that say what a file holds: an application's name and
// version, a bootloader's SDK, a table's partitions; and sizes as a French
// reader writes them.
#pragma once

#include "flasher/files/image_scan.hpp"

#include <cstdint>
#include <string>

namespace esprom {

// "512 octets", "24 Kio", "1,2 Mio".
std::string size_text(std::uint64_t bytes);

// "12/12/2026 à 10:11" from the compiler's "Dec 12 2026" and "10:11:12"; the
// text as it is when it has another form.
std::string build_date_text(const std::string& date, const std::string& time);

// The line shown with the file's own progress lines, e.g.
//   firmware.bin : « blink » version 1.0.3, compilé le 12/12/2026 à 10:11 (SDK v5.1.2)
// Empty when there is nothing to say.
std::string summary_line(const std::string& name, const FileFacts& facts);

}  // namespace esprom
