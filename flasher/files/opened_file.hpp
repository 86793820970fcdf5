// A file opened once for reading, shared by every session that writes it:
// the bytes checked, hashed and written all come from this one open file,
// whatever happens to the name meanwhile (a copy still arriving, a build
// finishing, an operator swapping versions).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace esprom {

class OpenedFile {
public:
    // Opens the regular file at `utf8_path` for reading (links followed).
    // A FIFO or a device is never opened: it is refused by its kind first
    // (path_kind.hpp). Throws FlashError naming the file.
    explicit OpenedFile(const std::string& utf8_path);
    ~OpenedFile();
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;

    std::uint64_t size() const { return size_; }

    // Reads exactly buffer.size() bytes from `position`; false when the file
    // no longer gives them. Several threads may read at once.
    bool read_at(std::uint64_t position, std::span<std::uint8_t> buffer) const;

    // Whether the file's size and modification time are still those it had
    // when it was opened.
    bool unchanged() const;

    // Whether `utf8_path` names this very file (same device and file number).
    bool is_file_at(const std::string& utf8_path) const;

private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
    std::uint64_t size_ = 0;
};

}  // namespace esprom
