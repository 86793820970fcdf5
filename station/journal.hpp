// The production record: one line per board flashed, appended to
// flash-station-journal.csv beside the executable. Separator ";", every text
// field in double quotes, the date in ISO 8601, UTF-8 with a byte order mark:
// LibreOffice Calc's default import and a French Excel open it as columns.
#pragma once

#include "image_files.hpp"
#include "platform/append_file.hpp"
#include "timestamp.hpp"

#include "flasher/files/images.hpp"

#include "flasher/files/images.hpp"

#include <array>
#include <chrono>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

inline constexpr std::string_view JOURNAL_FILE = "flash-station-journal.csv";

// The files the journal keeps facts of, in the order of their columns; only
// the applications have a project name and a version.
struct JournalFileColumns {
    std::string_view name;
    bool described;  // its project name and version have columns
};
inline constexpr std::size_t JOURNAL_FILES = 3;
inline constexpr std::array<JournalFileColumns, JOURNAL_FILES> JOURNAL_FILE_COLUMNS = {{
    {BOOTLOADER, false},
    {PARTITIONS, false},
    {FIRMWARE, true},
}};

// What the journal keeps of a file of the plan, as the image checker read it;
// all empty when the plan does not write the file.
struct JournalFile {
    std::string md5;
    std::string project;  // the application's project name, when it describes itself
    std::string version;  // the application's version, when it describes itself
};

// The files' facts for the journal, in the order of JOURNAL_FILE_COLUMNS,
// taken from the checked images of the plan.
std::array<JournalFile, JOURNAL_FILES> journal_files(std::span<const esprom::Image> images);

enum class JournalResult { succeeded, failed, interrupted };

// One board's line. Its columns are listed once, in journal.cpp.
struct JournalEntry {
    JournalTime time;  // local, and its offset from UTC
    std::string port;
    std::string mac;   // empty when the chip was not reached
    // The chip's model and revision, the flash's size and maker: empty when unknown.
    std::string model;
    std::string revision;
    std::string flash_size;
    std::string flash_maker;
    std::string plan;  // as the menu names it
    std::array<JournalFile, JOURNAL_FILES> files;  // in the order of JOURNAL_FILE_COLUMNS
    JournalResult result = JournalResult::failed;
    std::string message;  // the flasher's message for a failure; the board's memory when interrupted
};

// The menu's name of plan "1" or "2".
std::string_view plan_name(std::string_view choice);

// A text field as CSV writes it: in double quotes, its own doubled; nothing
// when it is empty. Quoted, a text holding a comma or a tab stays in its
// column under a spreadsheet's default import, which splits at commas, tabs
// and semicolons alike, and the import can be told to read it as text.
std::string csv_field(std::string_view text);

// Text from outside (a port, a file or project name, a message) as the
// journal records it, so that a spreadsheet shows it as text: line breaks
// made spaces, control bytes and invalid UTF-8 replaced, a leading = + - @
// neutralised by a leading ', then quoted.
std::string journal_field(std::string_view text);

// The header line and an entry's line, each ended by CR LF.
std::string journal_header();
std::string journal_line(const JournalEntry& entry);

// The journal file. Sessions that finish at the same time append their lines
// one after the other, each whole, in one write.
class Journal {
public:
    // Checks that the file at `path` (UTF-8) can be written, creating it with
    // the byte order mark and the header when it is missing or empty. Throws
    // std::runtime_error when it cannot be written, or is not a regular file
    // (a directory, a FIFO, a device).
    explicit Journal(const std::string& path);

    // Appends the entry's line to the file at the journal's path now (a file
    // replaced or moved meanwhile is never written to again), whole or not at
    // all; false when it could not be written, or when another program held
    // the file's lock for all of APPEND_LOCK_WAIT.
    static constexpr std::chrono::milliseconds APPEND_LOCK_WAIT{5000};
    bool append(const JournalEntry& entry);

    // Appends a line made by journal_line(), waiting at most `lock_wait` for
    // the lock another program holds on the file.
    Appended append_line(std::string_view line, std::chrono::milliseconds lock_wait);

    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::mutex mutex_;
    AppendFile file_;
};
