// A file that only grows: each append lands whole at its end, even with other
// programs appending to it, and readers (a spreadsheet) may open it meanwhile.
#pragma once

#include <memory>
#include <string>
#include <string_view>

class AppendFile {
public:
    // Opens the file at `utf8_path` for appending, creating it when missing.
    // Throws std::runtime_error when it cannot be opened so.
    explicit AppendFile(const std::string& utf8_path);
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Whether the file held nothing when it was opened (just created, or emptied).
    bool was_empty() const { return was_empty_; }

    // Appends `bytes` in one write to the system; false when they could not
    // all be written.
    bool append(std::string_view bytes);

private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
    bool was_empty_ = false;
};
