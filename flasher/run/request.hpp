// The flasher's argument vector, read and checked before anything is opened.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace esprom {

inline constexpr std::string_view SUPPORTED_CHIP = "esp32";
inline constexpr unsigned DEFAULT_BAUD = 460800;
inline constexpr std::uint32_t SECTOR_SIZE = 0x1000;

struct ImageRequest {
    std::uint32_t offset = 0;
    std::string path;  // UTF-8
};

struct FlashPlan {
    std::string port;
    unsigned baud = DEFAULT_BAUD;
    // Writes files that do not look like what their place expects (checks of
    // places and layout skipped); never a damaged file or one for another chip.
    bool force = false;
    // Each changed stretch sent as a zlib stream (the default), or raw blocks.
    bool compress = true;
    std::vector<ImageRequest> images;
    std::string trace_path;  // UTF-8; empty: no trace
};

// The command line this flasher understands, for a usage message, with
// `example_port` (as this system names ports) in its example.
std::string usage(std::string_view example_port);

// Reads `--chip esp32 --port P [--baud B] [--no-stub] [--force] [--compress|--no-compress] [--trace FILE]
// write-flash OFFSET PATH...` (-z and -u are --compress and --no-compress).
// Throws RequestError with a French message naming what is wrong.
FlashPlan parse_request(std::span<const std::string> args);

}  // namespace esprom
