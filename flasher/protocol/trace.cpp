/*
 * Turns commands, replies, stray bytes and events into one-line records, each written to the trace
 * file at once. The recording calls return early while no file is held; otherwise they build their
 * text with the formatting helpers and hand it to line(), which adds the time and direction.
 * Holding a file is the on/off switch: a default-built trace has none, and a failed write drops
 * it, so the session goes on untraced.
 */
#include "flasher/protocol/trace.hpp"

#include "flasher/flash_error.hpp"
#include "flasher/protocol/registers.hpp"
#include "flasher/protocol/rom_loader.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iostream>

namespace esprom {
namespace {

constexpr std::size_t HEX_BYTES = 16;
constexpr std::size_t TEXT_BYTES = 200;

// Shows the first 16 bytes, then " ..." when more follow; callers print the full size separately.
std::string hex_bytes(std::span<const std::uint8_t> bytes) {
    std::string text;
    std::array<char, 4> number{};
    for (std::size_t i = 0; i < std::min(bytes.size(), HEX_BYTES); ++i) {
        std::snprintf(number.data(), number.size(), i == 0 ? "%02x" : " %02x", bytes[i]);
        text += number.data();
    }
    if (bytes.size() > HEX_BYTES) text += " ...";
    return text;
}

std::string hex_word(std::uint32_t value) {
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "0x%08x", value);
    return text.data();
}

std::string hex_byte(std::uint8_t value) {
    std::array<char, 4> text{};
    std::snprintf(text.data(), text.size(), "%02x", value);
    return text.data();
}

// Printable bytes as they are, the others escaped.
std::string quoted(std::string_view bytes) {
    std::string text = "\"";
    // The limit counts input bytes, so the text can grow longer: an unprintable byte such as 0x1b
    // takes four characters.
    for (std::size_t i = 0; i < std::min(bytes.size(), TEXT_BYTES); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte == '\r') text += "\\r";
        else if (byte == '\n') text += "\\n";
        else if (byte == '"' || byte == '\\') text += std::string("\\") + static_cast<char>(byte);
        else if (byte >= 0x20 && byte < 0x7F) text += static_cast<char>(byte);
        else text += "\\x" + hex_byte(byte);
    }
    if (bytes.size() > TEXT_BYTES) text += "...";
    return text + "\"";
}

// Reads the little-endian 32-bit word number `index`: bytes 07 07 12 20 at index 0 give
// 0x20120707. Data too short to hold the word gives 0, so a short packet can still be traced.
std::uint32_t word_at(std::span<const std::uint8_t> bytes, std::size_t index) {
    const std::size_t at = 4 * index;
    if (bytes.size() < at + 4) return 0;
    return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 | std::uint32_t(bytes[at + 2]) << 16 |
           std::uint32_t(bytes[at + 3]) << 24;
}

}  // namespace

std::string command_name(std::uint8_t op) {
    switch (op) {
        case 0x02: return "FLASH_BEGIN";
        case 0x03: return "FLASH_DATA";
        case 0x04: return "FLASH_END";
        case 0x08: return "SYNC";
        case 0x09: return "WRITE_REG";
        case 0x0A: return "READ_REG";
        case 0x0B: return "SPI_SET_PARAMS";
        case 0x0D: return "SPI_ATTACH";
        case 0x0F: return "CHANGE_BAUDRATE";
        case 0x13: return "SPI_FLASH_MD5";
        case 0x10: return "FLASH_DEFL_BEGIN";
        case 0x11: return "FLASH_DEFL_DATA";
        case 0x12: return "FLASH_DEFL_END";
        default: return "0x" + hex_byte(op);
    }
}

// Opening may already throw. The first line is written at once because a later run recognises the
// file as a trace by it. Times count from after the opening, since `start_` is declared after
// `file_`.
Trace::Trace(const std::string& path) : file_(std::make_unique<TraceFile>(path, TRACE_FIRST_LINE)), path_(path) {
    if (!file_->write(std::string(TRACE_FIRST_LINE) + "\n")) throw trace_cannot_be_created(path);
}

FlashError trace_is_a_link(const std::string& path) {
    return FlashError("Le fichier de trace " + in_quotes(path) +
                      " est un lien : la trace ne suit pas les liens. Donnez-lui le nom d'un fichier.");
}

FlashError trace_would_replace(const std::string& path) {
    return FlashError("Le fichier " + in_quotes(path) +
                      " existe déjà et n'est pas une trace de ce programme : il n'est pas remplacé. Donnez à la trace "
                      "un autre nom.");
}

FlashError trace_cannot_be_created(const std::string& path) {
    return FlashError("Impossible de créer le fichier de trace " + in_quotes(path) + ".");
}

Trace& Trace::none() {
    // Never opened, so never written to: sessions on several threads may share it.
    static Trace nothing;
    return nothing;
}

void Trace::sent(std::uint8_t op, std::span<const std::uint8_t> data, std::uint32_t checksum) {
    if (!enabled()) return;
    std::string what = command_name(op);
    // Word 0 is the register's address, shown as a number when it has no name; a write carries its
    // value in word 1.
    if (op == opcode::READ_REG || op == opcode::WRITE_REG) {
        const std::string name = reg::register_name(word_at(data, 0));
        what += " " + (name.empty() ? hex_word(word_at(data, 0)) : name);
        if (op == opcode::WRITE_REG) what += " = " + hex_word(word_at(data, 1));
    }
    what += " size=" + std::to_string(data.size());
    // Word 1 of a data packet is its sequence number, which shows whether a block was sent again
    // under the same number or a new one.
    if (op == opcode::FLASH_DATA || op == opcode::FLASH_DEFL_DATA) {
        what += " seq=" + std::to_string(word_at(data, 1)) + " checksum=" + hex_byte(static_cast<std::uint8_t>(checksum));
    }
    line('>', what + " data=" + hex_bytes(data));
}

void Trace::received(const Reply& reply) {
    if (!enabled()) return;
    line('<', command_name(reply.opcode) + " size=" + std::to_string(reply.data.size()) +
                  " value=" + hex_word(reply.value) + " status=" + hex_byte(reply.status()) +
                  " error=" + hex_byte(reply.error()) + " data=" + hex_bytes(reply.data));
}

void Trace::text(std::string_view bytes) {
    if (!enabled() || bytes.empty()) return;
    line('<', "text " + quoted(bytes));
}

void Trace::event(std::string_view what) {
    if (!enabled()) return;
    line('=', what);
}

// Uses `file_` unchecked, so callers must test enabled() first. The steady clock keeps times
// increasing even if the system's date is changed.
void Trace::line(char direction, std::string_view what) {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
    std::array<char, 32> time{};
    std::snprintf(time.data(), time.size(), "%10.1f %c ", ms, direction);
    if (file_->write(time.data() + std::string(what) + "\n")) return;
    // With the file gone enabled() turns false: later calls stop before reaching here, so the
    // warning appears once.
    file_.reset();
    std::cerr << "Attention : la trace " << in_quotes(path_)
              << " ne peut plus être écrite (disque plein, ou taille des fichiers limitée par le système ?) : le "
                 "téléversement continue sans elle."
              << std::endl;
}

}  // namespace esprom
