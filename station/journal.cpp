#include "journal.hpp"

#include <stdexcept>

namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
constexpr char SEPARATOR = ';';
constexpr char QUOTE = '"';
constexpr std::string_view LINE_END = "\r\n";
constexpr std::string_view NEEDS_QUOTES = ";\"\r\n";

constexpr std::string_view FULL_CHOICE = "2";
constexpr std::string_view FIRMWARE_ONLY_PLAN = "Seulement le firmware";
constexpr std::string_view FULL_PLAN = "Bootloader + Partitions + Firmware";
constexpr std::string_view SUCCEEDED = "réussi";
constexpr std::string_view FAILED = "échec";

constexpr std::array<std::string_view, 13> HEADER = {
    "Date", "Port", "Adresse MAC", "Puce", "Révision", "Mémoire flash", "Fabricant de la flash", "Plan",
    "MD5 de bootloader.bin", "MD5 de partitions.bin", "MD5 de firmware.bin", "Résultat", "Message",
};

// Line breaks (CR LF, LF or CR) as single spaces.
std::string on_one_line(std::string_view text) {
    std::string line;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') continue;
        line += text[at] == '\r' || text[at] == '\n' ? ' ' : text[at];
    }
    return line;
}

template <typename Field, std::size_t COUNT>
std::string line_of(const std::array<Field, COUNT>& fields) {
    std::string line;
    for (std::size_t i = 0; i < COUNT; ++i) {
        if (i > 0) line += SEPARATOR;
        line += csv_field(fields[i]);
    }
    return line + std::string(LINE_END);
}

}  // namespace

std::string_view plan_name(std::string_view choice) { return choice == FULL_CHOICE ? FULL_PLAN : FIRMWARE_ONLY_PLAN; }

std::string csv_field(std::string_view text) {
    if (text.find_first_of(NEEDS_QUOTES) == std::string_view::npos) return std::string(text);
    std::string field(1, QUOTE);
    for (const char c : text) {
        if (c == QUOTE) field += QUOTE;
        field += c;
    }
    return field + QUOTE;
}

std::string journal_header() { return line_of(HEADER); }

std::string journal_line(const JournalEntry& entry) {
    const std::array<std::string, HEADER.size()> fields = {
        entry.time,         entry.port,         entry.mac,    entry.model,  entry.revision,
        entry.flash_size,   entry.flash_maker,  entry.plan,   entry.md5[0], entry.md5[1],
        entry.md5[2],       std::string(entry.succeeded ? SUCCEEDED : FAILED), on_one_line(entry.message),
    };
    return line_of(fields);
}

Journal::Journal(const std::string& path) : path_(path), file_(path) {
    if (file_.was_empty() && !file_.append(std::string(BYTE_ORDER_MARK) + journal_header())) {
        throw std::runtime_error("cannot write the header of " + path);
    }
}

bool Journal::append(const JournalEntry& entry) {
    const std::string line = journal_line(entry);
    const std::lock_guard lock(mutex_);
    return file_.append(line);
}
