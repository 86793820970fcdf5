#include "image_files.hpp"

#include "console_io.hpp"
#include "platform/executable_dir.hpp"

#include <filesystem>
#include <optional>
#include <system_error>

namespace {

constexpr std::string_view MISSING_FILES = "❌ Fichiers manquants :";
constexpr std::string_view NAME_SEPARATOR = ", ";
constexpr std::string_view CLOSING_PROMPT = "Appuyez sur Entrée pour terminer...";
constexpr int MISSING_FILES_STATUS = 1;

constexpr char PREFERRED_SEPARATOR = static_cast<char>(std::filesystem::path::preferred_separator);

bool ends_with_separator(std::string_view directory) {
    return !directory.empty() && (directory.back() == '/' || directory.back() == PREFERRED_SEPARATOR);
}

// Whether the UTF-8 path names a regular file, links followed. Anything that
// cannot be examined counts as no.
bool is_regular_file(std::string_view utf8_path) {
    const std::filesystem::path path(std::u8string(utf8_path.begin(), utf8_path.end()));
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

}  // namespace

std::string join_path(std::string_view directory, std::string_view filename) {
    std::string path(directory);
    if (!ends_with_separator(directory)) path += PREFERRED_SEPARATOR;
    path += filename;
    return path;
}

std::string resource_path(std::string_view filename) {
    const std::optional<std::string> directory = executable_dir();
    return directory ? join_path(*directory, filename) : std::string(filename);
}

std::vector<std::string> missing_files(std::span<const std::string_view> files) {
    const std::optional<std::string> directory = executable_dir();
    std::vector<std::string> missing;
    for (const std::string_view name : files) {
        if (!directory || !is_regular_file(join_path(*directory, name))) missing.emplace_back(name);
    }
    return missing;
}

void check_files(std::span<const std::string_view> files) {
    const std::vector<std::string> missing = missing_files(files);
    if (missing.empty()) return;
    std::string line(MISSING_FILES);
    for (std::size_t i = 0; i < missing.size(); ++i) {
        line += i == 0 ? std::string_view(" ") : NAME_SEPARATOR;
        line += missing[i];
    }
    write_empty_line();
    write_line(line);
    prompt(CLOSING_PROMPT);
    end_process(MISSING_FILES_STATUS);
}
