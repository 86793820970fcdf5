#include "append_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

constexpr mode_t CREATED_MODE = 0644;

// An open descriptor, closed with its owner.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }

private:
    int fd_;
};

// The regular file at `path` opened for appending; closed (-1) when that
// cannot be. A FIFO or a device is refused before it is opened, and the open
// never waits: what was opened is checked again. A symbolic link is followed
// only when `follow_link`.
Descriptor open_for_append(const std::string& path, bool follow_link) {
    struct stat named {};
    if (::stat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) return Descriptor(-1);
    const int no_follow = follow_link ? 0 : O_NOFOLLOW;
    Descriptor fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | no_follow,
                         CREATED_MODE));
    if (!fd.is_open()) return fd;
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return Descriptor(-1);
    return fd;
}

// Whether `path` names a symbolic link itself.
bool is_link(const std::string& path) {
    struct stat named {};
    return ::lstat(path.c_str(), &named) == 0 && S_ISLNK(named.st_mode);
}

// Held while the header is written or a line appended: two programs appending
// to one journal never both find it empty and write its header twice. Taken
// within a bound: a lock that another program keeps is never waited for
// without end.
class FileLock {
public:
    FileLock(int fd, std::chrono::milliseconds wait) : fd_(fd) {
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
                locked_ = true;
                return;
            }
            if (errno == EINTR) continue;
            // Not a lock held elsewhere (a file system without locks): written unlocked, as before.
            if (errno != EWOULDBLOCK) {
                locked_ = true;
                unlock_ = false;
                return;
            }
            if (std::chrono::steady_clock::now() >= until) return;
            std::this_thread::sleep_for(LOCK_RETRY);
        }
    }
    ~FileLock() {
        if (locked_ && unlock_) ::flock(fd_, LOCK_UN);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool locked() const { return locked_; }

private:
    static constexpr std::chrono::milliseconds LOCK_RETRY{10};
    int fd_;
    bool locked_ = false;
    bool unlock_ = true;
};

bool is_empty(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && status.st_size == 0;
}

// O_APPEND: the system puts each write at the end of the file as it is then.
// On a short write, the part that went is cut off again.
bool append_whole(int fd, std::string_view bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            if (written > 0) {
                const off_t end = ::lseek(fd, 0, SEEK_CUR);
                if (end >= static_cast<off_t>(written)) {
                    [[maybe_unused]] const int cut = ::ftruncate(fd, end - static_cast<off_t>(written));
                }
            }
            return false;
        }
        written += static_cast<std::size_t>(count);
    }
    return true;
}

// The reason the system gave, as the user can act on it.
std::runtime_error refusal(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
        case EROFS: return std::runtime_error(std::string(READ_ONLY));
        case ENOSPC:
        case EDQUOT: return std::runtime_error(std::string(DISK_FULL));
        case EISDIR: return std::runtime_error(std::string(FOLDER_OF_THAT_NAME));
        case ELOOP: return std::runtime_error(std::string(NOT_A_FILE));
        default: return std::runtime_error(std::string(SYSTEM_REFUSAL) + std::strerror(error) + ".");
    }
}

}  // namespace

AppendFile::AppendFile(const std::string& utf8_path, std::string header)
    : path_(utf8_path), header_(std::move(header)), follow_link_(is_link(utf8_path)) {
    struct stat named {};
    if (::stat(path_.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) {
        throw std::runtime_error(std::string(S_ISDIR(named.st_mode) ? FOLDER_OF_THAT_NAME : NOT_A_FILE));
    }
    errno = 0;
    const Descriptor fd = open_for_append(path_, follow_link_);
    if (!fd.is_open()) throw errno == 0 ? std::runtime_error(std::string(NOT_A_FILE)) : refusal(errno);
    const FileLock lock(fd.get(), OPEN_LOCK_WAIT);
    if (!lock.locked()) return;
    errno = 0;
    if (is_empty(fd.get()) && !append_whole(fd.get(), header_)) throw refusal(errno == 0 ? ENOSPC : errno);
}

Appended AppendFile::append(std::string_view bytes, std::chrono::milliseconds lock_wait) {
    const Descriptor fd = open_for_append(path_, follow_link_);
    if (!fd.is_open()) return Appended::failed;
    const FileLock lock(fd.get(), lock_wait);
    if (!lock.locked()) return Appended::locked;
    const bool written =
        is_empty(fd.get()) ? append_whole(fd.get(), header_ + std::string(bytes)) : append_whole(fd.get(), bytes);
    return written ? Appended::written : Appended::failed;
}
