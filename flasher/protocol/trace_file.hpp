// The file a trace is written to: created, or an earlier trace replaced. A
// symbolic link is never followed, and a file that is not a trace of this
// program (its first line says so) is never emptied: a trace named like the
// station's journal or any other record is refused. One file per system.
#pragma once

#include "flasher/flash_error.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace esprom {

class TraceFile {
public:
    // Opens `path` (UTF-8) for a new trace whose first line is `first_line`.
    // Throws FlashError when the path is a link, a file other than an earlier
    // trace, or cannot be created.
    TraceFile(const std::string& path, std::string_view first_line);
    ~TraceFile();
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    // Writes every byte; false when the system refused them (a full disk, a size limit).
    bool write(std::string_view bytes);

    struct Handle;

private:
    std::unique_ptr<Handle> handle_;
};

// What the user is told, the same words on every system.
FlashError trace_is_a_link(const std::string& path);
FlashError trace_would_replace(const std::string& path);
FlashError trace_cannot_be_created(const std::string& path);

}  // namespace esprom
