#include "append_file.hpp"

#include "flasher/wide_text_windows.hpp"

#include <stdexcept>
#include <windows.h>

struct AppendFile::Handle {
    explicit Handle(HANDLE opened) : file(opened) {}
    ~Handle() { ::CloseHandle(file); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE file;
};

AppendFile::AppendFile(const std::string& utf8_path) {
    // Append access alone: the system puts each write at the end of the file
    // as it is then. Readers and other writers may share it.
    const HANDLE file = ::CreateFileW(esprom::to_wide(utf8_path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                      nullptr);
    if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + utf8_path + " for appending");
    handle_ = std::make_unique<Handle>(file);
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file, &size) || ::GetFileType(file) != FILE_TYPE_DISK) {
        throw std::runtime_error(utf8_path + " is not a regular file");
    }
    was_empty_ = size.QuadPart == 0;
}

AppendFile::~AppendFile() = default;

bool AppendFile::append(std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        if (!::WriteFile(handle_->file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
            written == 0) {
            return false;
        }
        bytes.remove_prefix(written);
    }
    return true;
}
