// A serial line to the chip: raw bytes, a baud rate, the DTR/RTS modem lines.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace esprom {

class SerialLine {
public:
    virtual ~SerialLine() = default;

    // Writes every byte or throws FlashError (a port that disappeared, a write
    // that does not finish in time).
    virtual void write(std::span<const std::uint8_t> bytes) = 0;

    // Waits at most `timeout` for input and returns what arrived (up to
    // buffer.size() bytes); 0 means the time ran out. Throws FlashError when
    // the port is gone.
    virtual std::size_t read(std::span<std::uint8_t> buffer, std::chrono::microseconds timeout) = 0;

    // Switches the host side of the line to another speed.
    virtual void set_baud(unsigned baud) = 0;

    // Sets both modem lines in one step. Returns false when the port has no
    // modem lines (a pseudo-terminal, some adapters).
    virtual bool set_modem_lines(bool dtr, bool rts) = 0;

    // Drops whatever input is waiting.
    virtual void discard_input() = 0;

    // Whether the port is a USB serial adapter (where a board's cable
    // plugs in), rather than a built-in, Bluetooth or virtual port.
    virtual bool is_usb_adapter() const = 0;

    // The program ends now (interrupted), its session still running: what
    // waits to go out is dropped and the driver's settings that the opening
    // changed are given back, as the line's closing would. Never throws.
    virtual void abandon() noexcept {}

    // From another thread, when the program is interrupted: a read waiting on
    // the port gives up now, so that the modem lines can be set at once
    // (Windows runs a port's requests one after the other). Never throws.
    virtual void cancel_pending_read() noexcept {}

    // The session saw these modem lines reset the board (wired to EN): a
    // restart pulse on them restarts it.
    virtual void lines_reset_board() noexcept {}

    // The session is about to erase part of the board's flash: from then on
    // the board's memory is no longer what it was, whatever the reply.
    virtual void memory_touched() noexcept {}
};

// Whether the port of this name is a USB serial adapter, as the system
// describes its device. False when that cannot be told.
bool is_usb_serial_port(const std::string& port);

// What the user can do, on this system, about an adapter that holds the
// board's replies back (its latency timer): one French sentence.
std::string latency_advice(const std::string& port);

// The standard speeds the host side of a serial port is offered, on every system.
inline constexpr std::array<unsigned, 13> SUPPORTED_BAUDS = {
    1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 500000, 576000, 921600,
};

inline bool is_supported_baud(unsigned baud) {
    return std::find(SUPPORTED_BAUDS.begin(), SUPPORTED_BAUDS.end(), baud) != SUPPORTED_BAUDS.end();
}

// Opens `port` for exclusive use at `baud`, raw 8N1, no flow control.
// Throws FlashError with guidance when the port is missing, busy or forbidden.
std::unique_ptr<SerialLine> open_serial_line(const std::string& port, unsigned baud);

}  // namespace esprom
