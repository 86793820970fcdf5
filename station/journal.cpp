/*
 * Turns a board's entry into one CSV line and appends it to the journal file. One list of columns
 * drives both the header and the entries' lines, so the two keep the same order and number of
 * fields. Each field is flattened to one line, cleaned, and quoted unless its column is marked as
 * not text; line_of then joins the fields. Journal adds a mutex around the file, so threads
 * sharing one object append in turn.
 */
#include "journal.hpp"

#include "flasher/text/safe_text.hpp"

#include <functional>
#include <stdexcept>
#include <vector>

namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
constexpr char SEPARATOR = ';';
constexpr char QUOTE = '"';
constexpr std::string_view LINE_END = "\r\n";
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
        // Covers `failed` and also any value added to the enum later, which would be written as a
        // failure until it gets its own case.
        default: return "échec";
    }
}

// Line breaks (CR LF, LF or CR) as single spaces.
std::string on_one_line(std::string_view text) {
    std::string line;
    for (std::size_t at = 0; at < text.size(); ++at) {
        // Drops the CR of a CR LF pair so that the pair gives one space: "a\r\nb" becomes "a b". A
        // lone CR is replaced by a space below.
        if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') continue;
        line += text[at] == '\r' || text[at] == '\n' ? ' ' : text[at];
    }
    return line;
}

// One column of the journal: its title in the header, and its field in an entry's line.
struct Column {
    std::string title;
    std::function<std::string(const JournalEntry&)> field;
    // Written in double quotes, as text; only the date is not, so that a
    // spreadsheet that reads quoted fields as text still takes it for a date.
    bool text = true;
};

// Every column, in the order of the file. A column is added here, and only here.
std::vector<Column> make_columns() {
    // The order here is the order in the file. An existing file keeps the header it was created
    // with, so lines written after a change of columns no longer line up with it.
    std::vector<Column> columns = {
        {"Date", [](const JournalEntry& entry) { return entry.time.local; }, false},
        {"Décalage UTC", [](const JournalEntry& entry) { return entry.time.utc_offset; }},
        {"Port", [](const JournalEntry& entry) { return entry.port; }},
        {"Adresse MAC", [](const JournalEntry& entry) { return entry.mac; }},
        {"Puce", [](const JournalEntry& entry) { return entry.model; }},
        {"Révision", [](const JournalEntry& entry) { return entry.revision; }},
        {"Mémoire flash", [](const JournalEntry& entry) { return entry.flash_size; }},
        {"Fabricant de la flash", [](const JournalEntry& entry) { return entry.flash_maker; }},
        {"Plan", [](const JournalEntry& entry) { return entry.plan; }},
    };
    // With the present table, the bootloader and the partitions give one column each and the
    // firmware three, so a line has 9 + 5 + 2 = 16 fields. `file` is captured by value because the
    // functions outlive the loop.
    for (std::size_t file = 0; file < JOURNAL_FILES; ++file) {
        const std::string name(JOURNAL_FILE_COLUMNS[file].name);
        columns.push_back({"MD5 de " + name, [file](const JournalEntry& entry) { return entry.files[file].md5; }});
        if (!JOURNAL_FILE_COLUMNS[file].described) continue;
        columns.push_back({"Projet de " + name, [file](const JournalEntry& entry) { return entry.files[file].project; }});
        columns.push_back({"Version de " + name, [file](const JournalEntry& entry) { return entry.files[file].version; }});
    }
    columns.push_back({"Résultat", [](const JournalEntry& entry) { return std::string(result_text(entry.result)); }});
    columns.push_back({"Message", [](const JournalEntry& entry) { return entry.message; }});
    return columns;
}

const std::vector<Column>& columns() {
    // Built on the first call and only read afterwards; the language makes this initialisation
    // safe when several threads arrive at once.
    static const std::vector<Column> all = make_columns();
    return all;
}

template <typename FieldOf>
std::string line_of(FieldOf field_of) {
    std::string line;
    for (const Column& column : columns()) {
        // Compares the column's address, not whether `line` is empty: an empty first field must
        // still be followed by its separator, or every later field would shift left.
        if (&column != &columns().front()) line += SEPARATOR;
        line += field_of(column);
    }
    return line + std::string(LINE_END);
}

}  // namespace

// Any choice other than "2" gets the firmware-only name.
std::string_view plan_name(std::string_view choice) { return choice == FULL_CHOICE ? FULL_PLAN : FIRMWARE_ONLY_PLAN; }

std::string csv_field(std::string_view text) {
    if (text.empty()) return {};
    std::string field(1, QUOTE);
    for (const char c : text) {
        // Doubles a quote inside the text, so a"b is written "a""b" and the field does not end
        // early.
        if (c == QUOTE) field += QUOTE;
        field += c;
    }
    return field + QUOTE;
}

std::array<JournalFile, JOURNAL_FILES> journal_files(std::span<const esprom::Image> images) {
    std::array<JournalFile, JOURNAL_FILES> files;
    for (std::size_t file = 0; file < JOURNAL_FILES; ++file) {
        for (const esprom::Image& image : images) {
            // Images of other names are passed over; if two share a name, the last one wins.
            if (image.name != JOURNAL_FILE_COLUMNS[file].name) continue;
            files[file] = {.md5 = image.md5, .project = image.project, .version = image.version};
        }
    }
    return files;
}

std::string journal_field(std::string_view text) {
    // The order matters: line breaks go first, the sign is put before the text while its first
    // character is still visible, and the quotes come last. So =1+1 is written "'=1+1".
    std::string flat = on_one_line(text);
    if (!flat.empty() && FORMULA_SIGNS.find(flat.front()) != std::string_view::npos) flat.insert(flat.begin(), TEXT_SIGN);
    return csv_field(esprom::safe_text(flat));
}

std::string journal_header() {
    return line_of([](const Column& column) { return journal_field(column.title); });
}

std::string journal_line(const JournalEntry& entry) {
    return line_of([&](const Column& column) {
        const std::string field = column.field(entry);
        // The unquoted field gets neither quotes nor the leading sign, so its value must not
        // contain the separator: a ';' in it would open an extra column.
        return column.text ? journal_field(field) : esprom::safe_text(on_one_line(field));
    });
}

Journal::Journal(const std::string& path) : path_(path), file_(path, std::string(BYTE_ORDER_MARK) + journal_header()) {}

bool Journal::append(const JournalEntry& entry) {
    // Every outcome other than `written` becomes false; a caller that needs to tell them apart
    // uses append_line.
    return append_line(journal_line(entry), APPEND_LOCK_WAIT) == Appended::written;
}

Appended Journal::append_line(std::string_view line, std::chrono::milliseconds lock_wait) {
    // Held during the wait for the file's lock as well, so a thread can wait for those ahead of it
    // and then for its own `lock_wait`.
    const std::lock_guard lock(mutex_);
    return file_.append(line, lock_wait);
}
