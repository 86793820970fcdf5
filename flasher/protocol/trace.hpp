// A trace of a flashing session for support: every event, one line each,
// written and flushed as it happens, so that a run cut short still leaves
// what happened up to the cut.
//
//     time in ms  direction  what
//        163.2 > SYNC size=36 data=07 07 12 20 55 55 ...
//        175.4 < SYNC size=4 value=0x20120707 status=00 error=00
//        175.9 < text "ets Jun  8 2016 00:22:57\r\n..."
//        420.0 = speed 460800
// ">" went to the chip, "<" came from it, "=" happened on the line (speed,
// modem lines, time-outs, retries, the outcome).
#pragma once

#include "flasher/protocol/trace_file.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace esprom {

struct Reply;

class Trace {
public:
    // A trace that records nothing.
    Trace() = default;
    // Records into a new file at `path` (UTF-8), or in place of an earlier
    // trace; throws FlashError when it cannot be created, or when the path is
    // a link or another file (TraceFile). A trace that can no longer be
    // written (a full disk) is said once on standard error and stops; the
    // flashing goes on.
    explicit Trace(const std::string& path);

    // The trace of a session that asked for none.
    static Trace& none();

    bool enabled() const { return file_ != nullptr; }

    void sent(std::uint8_t op, std::span<const std::uint8_t> data, std::uint32_t checksum);
    void received(const Reply& reply);
    // Bytes that came outside frames: boot text, noise.
    void text(std::string_view bytes);
    void event(std::string_view what);

private:
    void line(char direction, std::string_view what);

    std::unique_ptr<TraceFile> file_;
    std::string path_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The first line of every trace: what the file is, and that a later trace may replace it.
inline constexpr std::string_view TRACE_FIRST_LINE =
    "# esp32-rom-flash trace (time in ms; > to the chip, < from the chip, = on the line)";

// The protocol's name of a command: SYNC, FLASH_DATA, ...; 0xNN when unknown.
std::string command_name(std::uint8_t op);

}  // namespace esprom
