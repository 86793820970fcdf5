// One flashing session with the ROM loader: connect, identify, switch speed,
// write what differs, verify every region, restart the chip.
#pragma once

#include "flasher/flash_error.hpp"
#include "flasher/files/images.hpp"
#include "flasher/run/progress.hpp"
#include "flasher/line/serial_line.hpp"
#include "flasher/protocol/trace.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace esprom {

inline constexpr unsigned ROM_BAUD = 115200;

// How regions are written.
struct WriteSettings {
    // Each changed stretch as one zlib stream (the loader's compressed
    // download), raw blocks where the loader does not take it.
    bool compress = true;
    // A data block's reply is waited for past the block's own time on the
    // line and the chip's work by a margin over how late the blocks' replies
    // came lately; by this much before any came.
    std::chrono::microseconds data_reply_timeout = std::chrono::seconds(1);
    // An erase is given this much time per MB (10^6 bytes), never less than
    // `least_erase_timeout`: tests shorten both rather than wait.
    double erase_seconds_per_mb = 30.0;
    std::chrono::microseconds least_erase_timeout = std::chrono::seconds(3);
    // The chip's MD5 of a region likewise: this much time per MB, never less
    // than `least_md5_timeout`.
    double md5_seconds_per_mb = 8.0;
    std::chrono::microseconds least_md5_timeout = std::chrono::seconds(3);
    // The bytes of a raw block, and of a compressed piece at most: one round
    // trip each, one sector. (Pieces of 6 KiB save 3 % more through an
    // adapter that holds each reply 16 ms, but leave fewer pieces for the
    // same lost replies to fall on, so more of them fall on the begin
    // commands, whose lost reply costs a whole erase's wait.) The loader
    // takes up to MAX_BLOCK_SIZE; a size over that, or not a multiple of 4,
    // is a program error.
    std::uint32_t block_size = 0x1000;
    std::uint32_t piece_size = 0x1000;
    // How far past each image's last sector the flash is watched for a
    // change the writing should not have made (0: not watched).
    std::uint32_t outside_reach = 1024 * 1024;
};

// The largest block the ROM loader takes (its receive buffer).
inline constexpr std::uint32_t MAX_BLOCK_SIZE = 0x1800;

// Writes `images` through `line` (open at ROM_BAUD), switching to `baud`;
// where that speed does not hold and the port has modem lines, the board is
// reset into its loader again and the writing goes on at a lower speed.
// Throws FlashError on any failure, its message ending with what became of
// the board's memory; the board is restarted where the modem lines allow it.
// Every event goes to `trace`.
void run_session(SerialLine& line, const std::string& port, unsigned baud, const std::vector<Image>& images,
                 Progress& progress, Trace& trace = Trace::none(), const WriteSettings& settings = {});

// A failure before the board was reached, its message ending with the
// board's memory untouched.
FlashError board_untouched(const FlashError& error);

}  // namespace esprom
