// The opened image file on Linux: one descriptor, read with pread so that
// the sessions of several boards read it at once.
#include "flasher/files/opened_file.hpp"

#include "flasher/files/path_kind.hpp"
#include "flasher/flash_error.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace esprom {

struct OpenedFile::Handle {
    explicit Handle(int opened) : fd(opened) {}
    ~Handle() { ::close(fd); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    int fd;
    struct stat opened_as {};
};

namespace {

bool same_content_marks(const struct stat& before, const struct stat& now) {
    return before.st_size == now.st_size && before.st_mtim.tv_sec == now.st_mtim.tv_sec &&
           before.st_mtim.tv_nsec == now.st_mtim.tv_nsec;
}

}  // namespace

OpenedFile::OpenedFile(const std::string& utf8_path) {
    // The kind first: opening a FIFO or a serial device has effects of its own
    // (a blocked open, a board reset by DTR).
    const PathKind kind = path_kind(utf8_path);
    if (kind == PathKind::missing) throw FlashError("Fichier introuvable : " + in_quotes(utf8_path) + ".");
    if (kind != PathKind::regular) throw FlashError(not_a_file_message(utf8_path, kind));
    const int fd = ::open(utf8_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw FlashError("Impossible d'ouvrir " + in_quotes(utf8_path) + " en lecture.");
    handle_ = std::make_unique<Handle>(fd);
    // The name may have changed between the look and the open: what was
    // opened is what counts.
    if (::fstat(fd, &handle_->opened_as) != 0) throw FlashError("Impossible de lire " + in_quotes(utf8_path) + ".");
    if (!S_ISREG(handle_->opened_as.st_mode)) {
        throw FlashError(not_a_file_message(utf8_path, S_ISDIR(handle_->opened_as.st_mode) ? PathKind::directory
                                                                                            : PathKind::other));
    }
    size_ = static_cast<std::uint64_t>(handle_->opened_as.st_size);
}

OpenedFile::~OpenedFile() = default;

bool OpenedFile::read_at(std::uint64_t position, std::span<std::uint8_t> buffer) const {
    while (!buffer.empty()) {
        const ssize_t count = ::pread(handle_->fd, buffer.data(), buffer.size(), static_cast<off_t>(position));
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        buffer = buffer.subspan(static_cast<std::size_t>(count));
        position += static_cast<std::uint64_t>(count);
    }
    return true;
}

bool OpenedFile::unchanged() const {
    struct stat now {};
    return ::fstat(handle_->fd, &now) == 0 && same_content_marks(handle_->opened_as, now);
}

bool OpenedFile::is_file_at(const std::string& utf8_path) const {
    struct stat other {};
    return ::stat(utf8_path.c_str(), &other) == 0 && other.st_dev == handle_->opened_as.st_dev &&
           other.st_ino == handle_->opened_as.st_ino;
}

}  // namespace esprom
