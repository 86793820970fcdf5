#include "append_file.hpp"

#include "flasher/text/wide_text_windows.hpp"

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <windows.h>

namespace {

// An open handle, closed with its owner.
class FileHandle {
public:
    explicit FileHandle(HANDLE file) : file_(file) {}
    ~FileHandle() {
        if (file_ != INVALID_HANDLE_VALUE) ::CloseHandle(file_);
    }
    FileHandle(FileHandle&& other) noexcept : file_(std::exchange(other.file_, INVALID_HANDLE_VALUE)) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    HANDLE get() const { return file_; }
    bool is_open() const { return file_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE file_;
};

// The file at `path` opened for writing at its end; a directory, a pipe or
// a device is refused. Readers and other writers may share it.
FileHandle open_for_append(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesW(esprom::to_wide(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return FileHandle(INVALID_HANDLE_VALUE);
    }
    FileHandle file(::CreateFileW(esprom::to_wide(path).c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.is_open() || ::GetFileType(file.get()) != FILE_TYPE_DISK) return FileHandle(INVALID_HANDLE_VALUE);
    return file;
}

bool is_empty(HANDLE file) {
    LARGE_INTEGER size{};
    return ::GetFileSizeEx(file, &size) && size.QuadPart == 0;
}

// Each write at the end of the file as it is then (the offset 0xFFFFFFFF
// 0xFFFFFFFF); on a short write, the part that went is cut off again.
bool append_whole(HANDLE file, std::string_view bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        OVERLAPPED at_end{};
        at_end.Offset = 0xFFFFFFFF;
        at_end.OffsetHigh = 0xFFFFFFFF;
        DWORD count = 0;
        if (!::WriteFile(file, bytes.data() + written, static_cast<DWORD>(bytes.size() - written), &count, &at_end) ||
            count == 0) {
            LARGE_INTEGER size{};
            if (written > 0 && ::GetFileSizeEx(file, &size) && size.QuadPart >= static_cast<LONGLONG>(written)) {
                FILE_END_OF_FILE_INFO end{};
                end.EndOfFile.QuadPart = size.QuadPart - static_cast<LONGLONG>(written);
                ::SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end);
            }
            return false;
        }
        written += count;
    }
    return true;
}

// Held while the header is written or a line appended: two programs appending
// to one journal never both find it empty and write its header twice. The
// byte locked lies far past any journal's end, so that no write is refused.
// Taken within a bound: a lock that another program keeps is never waited
// for without end.
class FileLock {
public:
    FileLock(HANDLE file, std::chrono::milliseconds wait) : file_(file) {
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            OVERLAPPED at{};
            at.Offset = LOCKED_AT;
            at.OffsetHigh = LOCKED_AT;
            if (::LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0) {
                locked_ = true;
                return;
            }
            // Not a lock held elsewhere (a file system without locks): written unlocked, as before.
            if (::GetLastError() != ERROR_LOCK_VIOLATION && ::GetLastError() != ERROR_IO_PENDING) {
                written_unlocked_ = true;
                return;
            }
            if (std::chrono::steady_clock::now() >= until) return;
            ::Sleep(LOCK_RETRY_MS);
        }
    }
    bool locked() const { return locked_ || written_unlocked_; }
    ~FileLock() {
        if (!locked_) return;
        OVERLAPPED at{};
        at.Offset = LOCKED_AT;
        at.OffsetHigh = LOCKED_AT;
        ::UnlockFileEx(file_, 0, 1, 0, &at);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    static constexpr DWORD LOCKED_AT = 0x7FFFFFFF;
    static constexpr DWORD LOCK_RETRY_MS = 10;
    HANDLE file_;
    bool locked_ = false;
    bool written_unlocked_ = false;
};

// The reason the system gave, as the user can act on it: a file locked by a
// spreadsheet (Excel opens it for itself alone) is told apart from a folder
// that cannot be written.
std::runtime_error refusal(DWORD error) {
    switch (error) {
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: return std::runtime_error(std::string(OPEN_ELSEWHERE));
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT: return std::runtime_error(std::string(READ_ONLY));
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return std::runtime_error(std::string(DISK_FULL));
        default: return std::runtime_error(std::string(SYSTEM_REFUSAL) + "erreur " + std::to_string(error) + ".");
    }
}

}  // namespace

AppendFile::AppendFile(const std::string& utf8_path, std::string header) : path_(utf8_path), header_(std::move(header)) {
    const DWORD attributes = ::GetFileAttributesW(esprom::to_wide(path_).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        throw std::runtime_error(std::string(FOLDER_OF_THAT_NAME));
    }
    ::SetLastError(ERROR_SUCCESS);
    const FileHandle file = open_for_append(path_);
    if (!file.is_open()) {
        const DWORD error = ::GetLastError();
        throw error == ERROR_SUCCESS ? std::runtime_error(std::string(NOT_A_FILE)) : refusal(error);
    }
    const FileLock lock(file.get(), OPEN_LOCK_WAIT);
    if (!lock.locked()) return;
    ::SetLastError(ERROR_SUCCESS);
    if (is_empty(file.get()) && !append_whole(file.get(), header_)) {
        const DWORD error = ::GetLastError();
        throw refusal(error == ERROR_SUCCESS ? ERROR_DISK_FULL : error);
    }
}

Appended AppendFile::append(std::string_view bytes, std::chrono::milliseconds lock_wait) {
    const FileHandle file = open_for_append(path_);
    if (!file.is_open()) return Appended::failed;
    const FileLock lock(file.get(), lock_wait);
    if (!lock.locked()) return Appended::locked;
    const bool written =
        is_empty(file.get()) ? append_whole(file.get(), header_ + std::string(bytes)) : append_whole(file.get(), bytes);
    return written ? Appended::written : Appended::failed;
}
