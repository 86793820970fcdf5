#include "append_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

struct AppendFile::Handle {
    explicit Handle(int opened) : fd(opened) {}
    ~Handle() { ::close(fd); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    int fd;
};

namespace {

constexpr mode_t CREATED_MODE = 0644;

}  // namespace

AppendFile::AppendFile(const std::string& utf8_path) {
    const int fd = ::open(utf8_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, CREATED_MODE);
    if (fd < 0) throw std::runtime_error("cannot open " + utf8_path + " for appending");
    handle_ = std::make_unique<Handle>(fd);
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        throw std::runtime_error(utf8_path + " is not a regular file");
    }
    was_empty_ = status.st_size == 0;
}

AppendFile::~AppendFile() = default;

bool AppendFile::append(std::string_view bytes) {
    // O_APPEND: the system puts each write at the end of the file as it is then.
    while (!bytes.empty()) {
        const ssize_t written = ::write(handle_->fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}
