// The opened image file on Windows: one handle shared for reading, writing
// and deleting (so that another program may still replace the name, as on
// Linux), read at a position so that the sessions of several boards read it
// at once.
#include "flasher/files/opened_file.hpp"

#include "flasher/files/path_kind.hpp"
#include "flasher/flash_error.hpp"
#include "flasher/text/wide_text_windows.hpp"

#include <windows.h>

namespace esprom {

// Sole owner of the Win32 handle: a copy would close it twice. opened_as holds what the file was
// when opened, the reference for unchanged() and is_file_at().
struct OpenedFile::Handle {
    explicit Handle(HANDLE opened) : file(opened) {}
    ~Handle() { ::CloseHandle(file); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE file;
    BY_HANDLE_FILE_INFORMATION opened_as{};
};

namespace {

// ReadFile takes a 32-bit count, so read_at asks for at most 1 GiB a time and loops for the rest.
constexpr DWORD LARGEST_READ = 1u << 30;

bool same_content_marks(const BY_HANDLE_FILE_INFORMATION& before, const BY_HANDLE_FILE_INFORMATION& now) {
    return before.nFileSizeHigh == now.nFileSizeHigh && before.nFileSizeLow == now.nFileSizeLow &&
           before.ftLastWriteTime.dwHighDateTime == now.ftLastWriteTime.dwHighDateTime &&
           before.ftLastWriteTime.dwLowDateTime == now.ftLastWriteTime.dwLowDateTime;
}

}  // namespace

OpenedFile::OpenedFile(const std::string& utf8_path) {
    // Looked at before opening, so that a name already known not to be a regular file is refused
    // unopened.
    const PathKind kind = path_kind(utf8_path);
    if (kind == PathKind::missing) throw FlashError("Fichier introuvable : " + in_quotes(utf8_path) + ".");
    if (kind != PathKind::regular) throw FlashError(not_a_file_message(utf8_path, kind));
    const HANDLE file = ::CreateFileW(to_wide(utf8_path).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) throw FlashError("Impossible d'ouvrir " + in_quotes(utf8_path) + " en lecture.");
    // Owned from here on: if a check below throws, the member's destructor closes the handle.
    handle_ = std::make_unique<Handle>(file);
    // Asks the handle itself, as the name may have come to mean something else since path_kind
    // looked.
    if (::GetFileType(file) != FILE_TYPE_DISK) throw FlashError(not_a_file_message(utf8_path, PathKind::device));
    if (!::GetFileInformationByHandle(file, &handle_->opened_as)) {
        throw FlashError("Impossible de lire " + in_quotes(utf8_path) + ".");
    }
    if (handle_->opened_as.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        throw FlashError(not_a_file_message(utf8_path, PathKind::directory));
    }
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined. High 1 and low 0
    // make 4294967296 bytes.
    size_ = (static_cast<std::uint64_t>(handle_->opened_as.nFileSizeHigh) << 32) | handle_->opened_as.nFileSizeLow;
}

// Defined here because unique_ptr needs the complete Handle to delete it.
OpenedFile::~OpenedFile() = default;

bool OpenedFile::read_at(std::uint64_t position, std::span<std::uint8_t> buffer) const {
    while (!buffer.empty()) {
        // Each call carries its own position, so threads sharing the handle do not depend on a
        // common file pointer.
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(position);
        at.OffsetHigh = static_cast<DWORD>(position >> 32);
        const DWORD wanted = buffer.size() < LARGEST_READ ? static_cast<DWORD>(buffer.size()) : LARGEST_READ;
        DWORD count = 0;
        // Reaching the end of the file with buffer left to fill is a failure too; a short read
        // just goes round again.
        if (!::ReadFile(handle_->file, buffer.data(), wanted, &count, &at) || count == 0) return false;
        buffer = buffer.subspan(count);
        position += count;
    }
    return true;
}

// Queries the open handle, not the name, so replacing the name is no change. A failed query counts
// as changed.
bool OpenedFile::unchanged() const {
    BY_HANDLE_FILE_INFORMATION now{};
    return ::GetFileInformationByHandle(handle_->file, &now) && same_content_marks(handle_->opened_as, now);
}

bool OpenedFile::is_file_at(const std::string& utf8_path) const {
    // Asks for attributes only; the backup flag lets a directory be opened as well, so it compares
    // as different instead of failing to open.
    const HANDLE other = ::CreateFileW(to_wide(utf8_path).c_str(), FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (other == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    // Kept in a variable so that the handle is closed before returning, whatever the result.
    const bool known = ::GetFileInformationByHandle(other, &info) != 0;
    ::CloseHandle(other);
    // A file index is unique only within its volume, hence the serial number. Two hard links to
    // one file compare equal.
    return known && info.dwVolumeSerialNumber == handle_->opened_as.dwVolumeSerialNumber &&
           info.nFileIndexHigh == handle_->opened_as.nFileIndexHigh &&
           info.nFileIndexLow == handle_->opened_as.nFileIndexLow;
}

}  // namespace esprom
