#include "journal.hpp"

#include "image_files.hpp"

#include "flasher/safe_text.hpp"

#include <stdexcept>

namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
constexpr char SEPARATOR = ';';
constexpr char QUOTE = '"';
constexpr std::string_view LINE_END = "\r\n";
constexpr std::string_view NEEDS_QUOTES = ";\"\r\n";
// A field beginning with one of these is taken for a formula by a spreadsheet.
constexpr std::string_view FORMULA_SIGNS = "=+-@\t\r";
constexpr char TEXT_SIGN = '\'';

constexpr std::string_view FULL_CHOICE = "2";
constexpr std::string_view FIRMWARE_ONLY_PLAN = "Seulement le firmware";
constexpr std::string_view FULL_PLAN = "Bootloader + Partitions + Firmware";

std::string_view result_text(JournalResult result) {
    switch (result) {
        case JournalResult::succeeded: return "réussi";
        case JournalResult::interrupted: return "interrompu";
        default: return "échec";
    }
}

// The files of the MD5 columns, in their order.
constexpr std::array<std::string_view, JOURNAL_FILES> MD5_FILES = {BOOTLOADER, PARTITIONS, FIRMWARE};

// The journal's columns, in their order: the header, and the entry's text.
struct Column {
    std::string_view header;
    std::string (*text)(const JournalEntry&);
};

constexpr std::array<Column, 9> COLUMNS = {{
    {"Date", [](const JournalEntry& e) { return e.time; }},
    {"Port", [](const JournalEntry& e) { return e.port; }},
    {"Adresse MAC", [](const JournalEntry& e) { return e.mac; }},
    {"Plan", [](const JournalEntry& e) { return e.plan; }},
    {"MD5 de bootloader.bin", [](const JournalEntry& e) { return e.md5[0]; }},
    {"MD5 de partitions.bin", [](const JournalEntry& e) { return e.md5[1]; }},
    {"MD5 de firmware.bin", [](const JournalEntry& e) { return e.md5[2]; }},
    {"Résultat", [](const JournalEntry& e) { return std::string(result_text(e.result)); }},
    {"Message", [](const JournalEntry& e) { return e.message; }},
}};

// Line breaks (CR LF, LF or CR) as single spaces.
std::string on_one_line(std::string_view text) {
    std::string line;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') continue;
        line += text[at] == '\r' || text[at] == '\n' ? ' ' : text[at];
    }
    return line;
}

template <typename Field>
std::string line_of(const Field& field_of) {
    std::string line;
    for (std::size_t i = 0; i < COLUMNS.size(); ++i) {
        if (i > 0) line += SEPARATOR;
        line += field_of(COLUMNS[i]);
    }
    return line + std::string(LINE_END);
}

}  // namespace

std::string_view plan_name(std::string_view choice) { return choice == FULL_CHOICE ? FULL_PLAN : FIRMWARE_ONLY_PLAN; }

std::array<std::string, JOURNAL_FILES> journal_md5(std::span<const esprom::Image> images) {
    std::array<std::string, JOURNAL_FILES> md5;
    for (std::size_t column = 0; column < MD5_FILES.size(); ++column) {
        for (const esprom::Image& image : images) {
            if (image.name == MD5_FILES[column]) md5[column] = image.md5;
        }
    }
    return md5;
}

std::string csv_field(std::string_view text) {
    if (text.find_first_of(NEEDS_QUOTES) == std::string_view::npos) return std::string(text);
    std::string field(1, QUOTE);
    for (const char c : text) {
        if (c == QUOTE) field += QUOTE;
        field += c;
    }
    return field + QUOTE;
}

std::string journal_field(std::string_view text) {
    std::string flat = on_one_line(text);
    if (!flat.empty() && FORMULA_SIGNS.find(flat.front()) != std::string_view::npos) flat.insert(flat.begin(), TEXT_SIGN);
    return csv_field(esprom::safe_text(flat));
}

std::string journal_header() {
    return line_of([](const Column& column) { return journal_field(column.header); });
}

std::string journal_line(const JournalEntry& entry) {
    return line_of([&](const Column& column) { return journal_field(column.text(entry)); });
}

Journal::Journal(const std::string& path) : path_(path), file_(path, std::string(BYTE_ORDER_MARK) + journal_header()) {}

bool Journal::append(const JournalEntry& entry) {
    const std::string line = journal_line(entry);
    const std::lock_guard lock(mutex_);
    return file_.append(line);
}
