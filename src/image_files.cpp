/*
 * Locates the program's data files beside its executable and stops the run when they cannot be
 * used. check_files makes two passes: missing_files first gathers the absent names so that they
 * are reported together, then each path must be a regular file, the first that is not ending the
 * process. Returning from check_files therefore means that both passes succeeded.
 */
#include "image_files.hpp"

#include "console_io.hpp"
#include "platform/executable_dir.hpp"

#include "flasher/files/path_kind.hpp"

#include <filesystem>
#include <optional>
#include <system_error>

namespace {

constexpr std::string_view MISSING_FILES = "❌ Fichiers manquants :";
constexpr std::string_view NOT_A_FILE_SIGN = "❌ ";
constexpr std::string_view NAME_SEPARATOR = ", ";
constexpr std::string_view CLOSING_PROMPT = "Appuyez sur Entrée pour terminer...";
constexpr int MISSING_FILES_STATUS = 1;

constexpr char PREFERRED_SEPARATOR = static_cast<char>(std::filesystem::path::preferred_separator);

bool ends_with_separator(std::string_view directory) {
    // A slash is accepted beside the native separator, so on Windows C:/app/ gets no extra
    // backslash.
    return !directory.empty() && (directory.back() == '/' || directory.back() == PREFERRED_SEPARATOR);
}

[[noreturn]] void stop_with(std::string_view line) {
    write_empty_line();
    write_line(line);
    prompt(CLOSING_PROMPT);
    end_process(MISSING_FILES_STATUS);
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
    // Without a known directory the bare name is left, which resolves against the current
    // directory.
    return directory ? join_path(*directory, filename) : std::string(filename);
}

std::vector<std::string> missing_files(std::span<const std::string_view> files) {
    const std::optional<std::string> directory = executable_dir();
    std::vector<std::string> missing;
    for (const std::string_view name : files) {
        // Without a directory every name counts as missing, so a non-empty list stops the run
        // before the second pass of check_files dereferences the directory.
        if (!directory || esprom::path_kind(join_path(*directory, name)) == esprom::PathKind::missing) {
            missing.emplace_back(name);
        }
    }
    return missing;
}

void check_files(std::span<const std::string_view> files) {
    const std::vector<std::string> missing = missing_files(files);
    if (!missing.empty()) {
        std::string line(MISSING_FILES);
        for (std::size_t i = 0; i < missing.size(); ++i) {
            // Two names give " a.bin, b.bin" after the heading.
            line += i == 0 ? std::string_view(" ") : NAME_SEPARATOR;
            line += missing[i];
        }
        stop_with(line);
    }
    const std::optional<std::string> directory = executable_dir();
    for (const std::string_view name : files) {
        const esprom::PathKind kind = esprom::path_kind(join_path(*directory, name));
        if (kind != esprom::PathKind::regular) stop_with(std::string(NOT_A_FILE_SIGN) + esprom::not_a_file_message(name, kind));
    }
}
