#include "executable_dir.hpp"

#include "flasher/text/wide_text_windows.hpp"

#include <windows.h>

namespace {

constexpr DWORD FIRST_BUFFER_SIZE = MAX_PATH;
// Longer than any path Windows can give (32767 wide characters).
constexpr DWORD LARGEST_BUFFER_SIZE = 65536;

// The full path of the running executable; empty when the system cannot tell.
std::wstring executable_path() {
    for (DWORD size = FIRST_BUFFER_SIZE; size <= LARGEST_BUFFER_SIZE; size *= 2) {
        std::wstring path(size, L'\0');
        const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), size);
        if (length == 0) return {};
        // A path that fills the buffer may have been cut short: ask again with more room.
        if (length < size) {
            path.resize(length);
            return path;
        }
    }
    return {};
}

}  // namespace

std::optional<std::string> executable_dir() {
    const std::wstring path = executable_path();
    const std::size_t separator = path.find_last_of(L"\\/");
    if (separator == std::wstring::npos || separator == 0) return std::nullopt;
    return esprom::from_wide(std::wstring_view(path).substr(0, separator));
}
