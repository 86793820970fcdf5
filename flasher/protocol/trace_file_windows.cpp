// The trace's file on Windows: a link (a symbolic link or a junction) is
// refused, an existing file checked, then the file emptied.
#include "flasher/protocol/trace_file.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace esprom {

struct TraceFile::Handle {
    std::ofstream file;
};

TraceFile::TraceFile(const std::string& path, std::string_view first_line) : handle_(std::make_unique<Handle>()) {
    // Built from a u8string so that the bytes are read as UTF-8, not in the system's narrow code
    // page.
    const std::filesystem::path name(std::u8string(path.begin(), path.end()));
    std::error_code error;
    const auto status = std::filesystem::symlink_status(name, error);
    if (std::filesystem::is_symlink(status)) throw trace_is_a_link(path);
    if (std::filesystem::exists(status)) {
        if (!std::filesystem::is_regular_file(status)) throw trace_cannot_be_created(path);
        std::ifstream earlier(name, std::ios::binary);
        std::string start(first_line.size() + 1, '\0');
        // A file shorter than the first line fails here too: an empty one may be used, but other
        // content, or a size that cannot be read, is refused.
        if (!earlier.read(start.data(), static_cast<std::streamsize>(start.size())) ||
            start != std::string(first_line) + "\n") {
            if (std::filesystem::file_size(name, error) != 0 || error) throw trace_would_replace(path);
        }
    }
    // Creates the file or empties the checked one. Binary keeps the newline a single byte, as the
    // comparison above expects.
    handle_->file.open(name, std::ios::binary | std::ios::trunc);
    if (!handle_->file) throw trace_cannot_be_created(path);
}

TraceFile::~TraceFile() = default;

bool TraceFile::write(std::string_view bytes) {
    handle_->file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushed at each call, so a refused write shows in the stream's state now, not at a later
    // line.
    handle_->file.flush();
    return static_cast<bool>(handle_->file);
}

}  // namespace esprom
