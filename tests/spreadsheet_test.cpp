// The station's journal opened by a real spreadsheet: LibreOffice Calc
// converts it with the settings its import window starts with (comma,
// semicolon and tab as separators, quoted fields not forced to text, special
// numbers not detected), and the cells are read back from the converted
// sheet: one row per board, every field under its title, accents right, no
// formula, the date a date, MAC addresses and MD5s as text. Skipped when
// LibreOffice is not installed.
#include "journal.hpp"

#include "support/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

// One cell as the sheet holds it.
struct Cell {
    std::string type;     // office:value-type: "string", "float", "date"..., empty for an empty cell
    std::string value;    // office:date-value or office:value, for dates and numbers
    std::string text;     // what the cell shows
    bool formula = false;
    bool operator==(const Cell&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Cell& cell) {
    return out << "{" << cell.type << " " << cell.value << " \"" << cell.text << "\"" << (cell.formula ? " formula" : "")
               << "}";
}

Cell text_cell(const std::string& text) { return {.type = text.empty() ? "" : "string", .text = text}; }

std::optional<fs::path> soffice() {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const fs::path candidate = fs::path(folder) / "soffice";
        if (!folder.empty() && fs::exists(candidate)) return candidate;
    }
    return std::nullopt;
}

std::string attribute(std::string_view tag, std::string_view name) {
    const std::string key = " " + std::string(name) + "=\"";
    const std::size_t at = tag.find(key);
    if (at == std::string_view::npos) return {};
    const std::size_t start = at + key.size();
    return std::string(tag.substr(start, tag.find('"', start) - start));
}

std::string unescaped(std::string_view text) {
    std::string plain;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '&') {
            plain += text[at];
            continue;
        }
        const std::size_t end = text.find(';', at);
        const std::string_view entity = text.substr(at + 1, end - at - 1);
        if (entity == "amp") plain += '&';
        else if (entity == "lt") plain += '<';
        else if (entity == "gt") plain += '>';
        else if (entity == "quot") plain += '"';
        else if (entity == "apos") plain += '\'';
        else plain += "&" + std::string(entity) + ";";  // never written for these texts: shows in a failure
        at = end;
    }
    return plain;
}

// A cell's paragraphs as text: spaces and tabs that the format keeps as
// elements put back, other markup dropped, paragraphs joined by a line break.
std::string shown_text(std::string_view content) {
    std::string text;
    bool first_paragraph = true;
    bool in_paragraph = false;  // the layout between the elements is no text
    for (std::size_t at = 0; at < content.size();) {
        if (content[at] != '<') {
            const std::size_t next = content.find('<', at);
            if (in_paragraph) text += unescaped(content.substr(at, next - at));
            at = next == std::string_view::npos ? content.size() : next;
            continue;
        }
        const std::size_t close = content.find('>', at);
        const std::string_view tag = content.substr(at, close + 1 - at);
        if (tag.starts_with("<text:p")) {
            if (!first_paragraph) text += '\n';
            first_paragraph = false;
            in_paragraph = !tag.ends_with("/>");
        } else if (tag.starts_with("</text:p")) {
            in_paragraph = false;
        } else if (tag.starts_with("<text:s")) {
            const std::string count = attribute(tag, "text:c");
            text += std::string(count.empty() ? 1 : std::stoul(count), ' ');
        } else if (tag.starts_with("<text:tab")) {
            text += '\t';
        } else if (tag.starts_with("<text:line-break")) {
            text += '\n';
        }
        at = close + 1;
    }
    return text;
}

// The first sheet of a flat OpenDocument spreadsheet, row by row, empty cells
// at the end of a row and empty rows left out.
std::vector<std::vector<Cell>> sheet_of(const std::string& document) {
    std::vector<std::vector<Cell>> rows;
    const std::size_t table = document.find("<table:table ");
    const std::size_t table_end = document.find("</table:table>", table);
    std::size_t at = table;
    while ((at = document.find("<table:table-row", at)) < table_end) {
        const std::size_t row_end = document.find("</table:table-row>", at);
        const std::string_view row_text = std::string_view(document).substr(at, row_end - at);
        std::vector<Cell> row;
        for (std::size_t cell_at = 0; (cell_at = row_text.find("<table:table-cell", cell_at)) != std::string_view::npos;) {
            const std::size_t tag_end = row_text.find('>', cell_at);
            const std::string_view tag = row_text.substr(cell_at, tag_end + 1 - cell_at);
            Cell cell{.type = attribute(tag, "office:value-type"), .formula = !attribute(tag, "table:formula").empty()};
            cell.value = cell.type == "date" ? attribute(tag, "office:date-value") : attribute(tag, "office:value");
            std::size_t next = tag_end + 1;
            if (!tag.ends_with("/>")) {
                const std::size_t content_end = row_text.find("</table:table-cell>", next);
                cell.text = shown_text(row_text.substr(next, content_end - next));
                next = content_end;
            }
            const std::string repeated = attribute(tag, "table:number-columns-repeated");
            const std::size_t times = repeated.empty() ? 1 : std::min<std::size_t>(std::stoul(repeated), 64);
            for (std::size_t time = 0; time < times; ++time) row.push_back(cell);
            cell_at = next;
        }
        while (!row.empty() && row.back() == Cell{}) row.pop_back();
        if (!row.empty()) rows.push_back(row);
        at = row_end;
    }
    return rows;
}

JournalEntry entry(std::string port) {
    return JournalEntry{.time = {.local = "2026-12-16T10:11:12", .utc_offset = "UTC+01:00"},
                        .port = std::move(port),
                        .model = "ESP32-D0WD-V3",
                        .revision = "v3.1",
                        .flash_size = "4 Mio",
                        .flash_maker = "GigaDevice",
                        .plan = "Seulement le firmware",
                        .result = JournalResult::succeeded};
}

const std::string MD5 = "41c1b73aceddb4a9b026c4da4d396082";
const std::string DIGITS_MD5 = "0123456789012345678901234567890a";

// The boards of the journal: the hard cases a spreadsheet may split, convert or evaluate.
std::vector<JournalEntry> boards() {
    JournalEntry plain = entry("/dev/ttyUSB0");
    plain.mac = "24:0a:c4:12:34:01";
    plain.files[2] = {.md5 = MD5, .project = "café-lumière", .version = "1.0.0"};

    JournalEntry failed = entry("COM3");
    failed.mac = "10:20:30:40:50:59";  // digits and colons only: not a time
    failed.result = JournalResult::failed;
    failed.files[2] = {.md5 = DIGITS_MD5, .project = "=HYPERLINK(\"http://exemple.fr\";\"clic\")", .version = "1.10"};
    std::string message =
        "La carte ne répond pas sur « COM3 », ni à 115200 bauds : maintenez le bouton BOOT; appuyez sur \"EN\", "
        "puis relancez. L'écriture a échoué à 0x28400.";
    while (message.size() < 700) message += " Ensuite, vérifiez le câble, l'alimentation et le pilote.";
    failed.message = message;

    JournalEntry full = entry("/dev/serial/by-id/usb-Silicon_Labs_CP2102,_port 0");
    full.mac = "94:b9:7e:5a:6e:58";
    full.plan = "Bootloader + Partitions + Firmware";
    full.files = {JournalFile{.md5 = "00e1b73aceddb4a9b026c4da4d396082"}, JournalFile{.md5 = "2f0e5c3a9b8d7e6f5a4b3c2d1e0f9a8b"},
                  JournalFile{.md5 = MD5, .project = "-compteur +1 @maison", .version = "2.5"}};
    full.result = JournalResult::interrupted;
    full.message = "Téléversement interrompu. La mémoire de la carte a été réécrite en partie : rebranchez-la.";
    return {plain, failed, full};
}

// What a board's row holds, cell by cell, when every text field is read as
// text; `version` is the cell of its firmware's version.
std::vector<Cell> expected_row(const JournalEntry& board, const Cell& version) {
    std::vector<Cell> row = {Cell{.type = "date", .value = "2026-12-16T10:11:12", .text = "2026-12-16T10:11:12"}};
    for (const std::string& text : {board.time.utc_offset, board.port, board.mac, board.model, board.revision, board.flash_size,
                                    board.flash_maker, board.plan, board.files[0].md5, board.files[1].md5, board.files[2].md5}) {
        row.push_back(text_cell(text));
    }
    const std::string project = board.files[2].project;
    row.push_back(text_cell(project.empty() || std::string_view("=+-@").find(project.front()) == std::string_view::npos
                                ? project
                                : "'" + project));  // the journal's guard against formulas, shown as it is
    row.push_back(version);
    row.push_back(text_cell(board.result == JournalResult::succeeded ? "réussi"
                            : board.result == JournalResult::failed  ? "échec"
                                                                     : "interrompu"));
    row.push_back(text_cell(board.message));
    while (!row.empty() && row.back() == Cell{}) row.pop_back();
    return row;
}

// The version's cell: text, or the number a version of one dot reads as
// where the decimal sign is a dot.
Cell version_cell(const std::string& version, bool as_numbers) {
    if (as_numbers && version == "1.10") return {.type = "float", .value = "1.1", .text = "1.1"};
    if (as_numbers && version == "2.5") return {.type = "float", .value = "2.5", .text = "2.5"};
    return text_cell(version);
}

struct Import {
    std::string name;
    std::string language;           // the import's language, as LibreOffice's number
    bool quoted_as_text = false;    // "Format quoted field as text" ticked
    bool versions_as_numbers = false;  // whether "1.10" and "2.5" become numbers
};

void PrintTo(const Import& import, std::ostream* out) { *out << import.name; }

class Spreadsheet : public ::testing::TestWithParam<Import> {};

TEST_P(Spreadsheet, TheJournalOpensAsOneRowPerBoardWithEveryFieldUnderItsTitle) {
    const std::optional<fs::path> program = soffice();
    if (!program) GTEST_SKIP() << "LibreOffice Calc (soffice) is not installed: scripts/install-dependencies.sh --all installs it";
    const Import& import = GetParam();

    testsupport::TempDir dir;
    const fs::path csv = dir.path() / "flash-station-journal.csv";
    {
        Journal journal(csv.string());
        for (const JournalEntry& board : boards()) ASSERT_TRUE(journal.append(board));
    }
    // Separators comma, semicolon and tab; text in double quotes; UTF-8;
    // from the first line; the language; then the two options left unticked.
    const std::string filter = "CSV:44/59/9,34,76,1,," + import.language + "," + (import.quoted_as_text ? "true" : "false") + ",false";
    const auto result = testsupport::run_process(
        {.argv = {program->string(), "-env:UserInstallation=file://" + (dir.path() / "profile").string(), "--headless",
                  "--infilter=" + filter, "--convert-to", "fods", "--outdir", (dir.path() / "out").string(), csv.string()},
         .env = {{"HOME", dir.path().string()}},
         .timeout = std::chrono::seconds(180)});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const fs::path sheet_file = dir.path() / "out" / "flash-station-journal.fods";
    ASSERT_TRUE(fs::exists(sheet_file)) << result.out << result.err;
    const std::vector<std::vector<Cell>> sheet = sheet_of(testsupport::read_file(sheet_file));

    std::vector<Cell> titles;
    for (const char* title : {"Date", "Décalage UTC", "Port", "Adresse MAC", "Puce", "Révision", "Mémoire flash",
                                     "Fabricant de la flash", "Plan", "MD5 de bootloader.bin", "MD5 de partitions.bin",
                                     "MD5 de firmware.bin", "Projet de firmware.bin", "Version de firmware.bin", "Résultat",
                                     "Message"}) {
        titles.push_back(text_cell(title));
    }
    ASSERT_EQ(sheet.size(), 1 + boards().size()) << "one row for the titles, one per board";
    EXPECT_EQ(sheet[0], titles);
    const std::vector<JournalEntry> written = boards();
    for (std::size_t board = 0; board < written.size(); ++board) {
        SCOPED_TRACE(written[board].port);
        const std::vector<Cell>& row = sheet[board + 1];
        EXPECT_EQ(row, expected_row(written[board], version_cell(written[board].files[2].version, import.versions_as_numbers)));
        for (const Cell& cell : row) EXPECT_FALSE(cell.formula) << cell;
    }
}

INSTANTIATE_TEST_SUITE_P(
    DefaultImport, Spreadsheet,
    ::testing::Values(
        // A French LibreOffice: the decimal sign is a comma, so 1.10 is no number.
        Import{.name = "French", .language = "1036"},
        // An English one reads 1.10 as the number 1.1 unless quoted fields are text.
        Import{.name = "English", .language = "1033", .versions_as_numbers = true},
        Import{.name = "EnglishQuotedFieldsAsText", .language = "1033", .quoted_as_text = true}),
    [](const ::testing::TestParamInfo<Import>& info) { return info.param.name; });

}  // namespace
