#include "executable_dir.hpp"

#include <filesystem>
#include <system_error>

std::optional<std::string> executable_dir() {
    // The kernel's link to the running executable, with every link on the way resolved.
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || executable.empty() || !executable.has_parent_path()) return std::nullopt;
    return executable.parent_path().string();
}
