// The trace's file on Linux: opened without following links, checked, then emptied.
#include "flasher/protocol/trace_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace esprom {

namespace {

constexpr mode_t CREATED_MODE = 0644;

}  // namespace

// Owns the descriptor and closes it; not copyable, since two owners would close it twice.
struct TraceFile::Handle {
    explicit Handle(int fd) : fd(fd) {}
    ~Handle() { ::close(fd); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    int fd;
};

TraceFile::TraceFile(const std::string& path, std::string_view first_line) {
    // No O_TRUNC, so an existing file keeps its content until the checks below have passed;
    // readable, so that its first line can be compared. O_NONBLOCK keeps a FIFO from stalling the
    // open.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, CREATED_MODE);
    if (fd < 0) {
        if (errno == ELOOP) throw trace_is_a_link(path);
        throw trace_cannot_be_created(path);
    }
    // Owned before the checks, so each throw below still closes the descriptor.
    handle_ = std::make_unique<Handle>(fd);
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) throw trace_cannot_be_created(path);
    if (opened.st_size > 0) {
        // The newline is compared too, and a shorter non-empty file is refused. pread leaves the
        // offset at 0, where writing will begin.
        std::string start(first_line.size() + 1, '\0');
        const ssize_t got = ::pread(fd, start.data(), start.size(), 0);
        if (got != static_cast<ssize_t>(start.size()) || start != std::string(first_line) + "\n") {
            throw trace_would_replace(path);
        }
    }
    if (::ftruncate(fd, 0) != 0) throw trace_cannot_be_created(path);
}

TraceFile::~TraceFile() = default;

bool TraceFile::write(std::string_view bytes) {
    // The system may take only part of the bytes: the rest is offered again.
    while (!bytes.empty()) {
        const ssize_t written = ::write(handle_->fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace esprom
